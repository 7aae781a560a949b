"""The package format between independent implementations: packages written
by a Python writer are read by the device's reader (through fwpack inspect),
packages written by fwpack are read by a Python reader, and signatures hold
or fail as they must."""
import hashlib
import os
import sqlite3
import struct
import subprocess

import pytest

import pkgtools
import vornsim
from pkgtools import Inner


def fwpack(*args, check=True):
    r = subprocess.run([str(vornsim.find_program("fwpack"))] + [str(a) for a in args],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    if check and r.returncode != 0:
        raise AssertionError("fwpack %s failed (%d): %s" % (args, r.returncode, r.stderr.decode()))
    return r


def make_manifest(path):
    db = sqlite3.connect(path)
    db.execute("CREATE TABLE dirs (path TEXT, perm INTEGER)")
    db.execute("CREATE TABLE files (path TEXT, perm INTEGER, sha1sum TEXT, size INTEGER, file BLOB)")
    db.execute("CREATE TABLE links (path TEXT, target TEXT)")
    db.execute("INSERT INTO dirs VALUES ('/etc', 493)")
    db.commit()
    db.close()
    return path.read_bytes()


@pytest.fixture
def inputs(tmp_path):
    """Validator, manifest and two extra inner files, with their bytes."""
    files = {
        "validator": b"\x7fELF" + os.urandom(5000),
        "inner0": os.urandom(1500),
        "inner1": b"",
    }
    for name, data in files.items():
        (tmp_path / name).write_bytes(data)
    files["manifest"] = make_manifest(tmp_path / "manifest")
    return files


def package(tmp_path, out="udpkg", sign=None, extra=()):
    args = ["package", "--validator", tmp_path / "validator", "--manifest", tmp_path / "manifest",
            "--inner0", tmp_path / "inner0", "--inner1", tmp_path / "inner1", "-o", tmp_path / out,
            "--version", "513", "--upgrade-name", "vorn-2.0", "--release-name", "2.0.0.1",
            "--file-date", "20261220", "--upgrade-id", "70000", "--aux1", "a1", "--aux2", "a2",
            "--aux-word", "4000000000"] + list(extra)
    if sign:
        args += ["--sign", sign]
    fwpack(*args)
    return tmp_path / out


def test_python_reader_reads_what_fwpack_writes(tmp_path, inputs):
    pkg = pkgtools.read_package(package(tmp_path))
    assert (pkg.version, pkg.upgrade_name, pkg.release_name, pkg.file_date) == \
        (513, b"vorn-2.0", b"2.0.0.1", b"20261220")
    assert (pkg.upgrade_id, pkg.aux1, pkg.aux2, pkg.aux_word) == (70000, b"a1", b"a2", 4000000000)
    assert [i.content for i in pkg.inners] == [inputs["inner0"], inputs["inner1"],
                                               inputs["validator"], inputs["manifest"]]
    assert pkg.inners[0].offset == 256
    assert pkg.total == sum(len(i.content) for i in pkg.inners)
    assert pkg.signature() is None


def test_device_reader_parses_what_python_writes(tmp_path):
    contents = [os.urandom(10), b"", os.urandom(2500), os.urandom(7)]
    data = pkgtools.build_package(
        [Inner(b"zero", contents[0]), Inner(b"one", contents[1]),
         Inner(b"rootcheck", contents[2], word1=1, word2=2), Inner(b"filesystem.db", contents[3])],
        version=7, upgrade_name=b"N" * 32, release_name=b"\0hidden", file_date=b"20240305",
        upgrade_id=4294967295)
    (tmp_path / "ud1").write_bytes(data + b"trailing bytes are never read")
    out = fwpack("inspect", tmp_path / "ud1").stdout.decode()
    assert 'upgrade name       "%s"' % ("N" * 32) in out
    assert 'release name       ""' in out
    assert "upgrade ID         4294967295" in out
    assert "version            7" in out
    offsets = [256, 384 + 10, 512 + 10, 640 + 10 + 2500]
    for index, (size, offset) in enumerate(zip(map(len, contents), offsets)):
        assert "size %-10u at %-10u digest ok" % (size, offset) in out, out
    assert "signature: none" in out
    assert out.rstrip().endswith("check: ok")


def corrupt_table():
    base = [Inner(b"a", b"x" * 10), Inner(b"b", b""), Inner(b"rootcheck", b"r" * 2500),
            Inner(b"filesystem.db", b"d" * 7)]
    inner2 = 128 + 128 + 10 + 128

    def flip(at):
        def f(d):
            d[at] ^= 1
            return d
        return f

    def below_total(d):
        d[88:92] = struct.pack(">I", 5)
        return bytearray(pkgtools.reseal(bytes(d[:128 + 128 + 10])))

    # The base package is 3157 bytes: 128 + 4 x 128 + 10 + 0 + 2500 + 7. A package
    # that ends early is named with its length and the least length its
    # headers give (the device's reader says so after the reader error).
    return base, [
        ("short header", lambda d: d[:100], "Unable to read header bytes", (100, 128)),
        ("header identity", flip(0), "Unable to parse header", None),
        ("header digest", flip(30), "Unable to parse header", None),
        # inner file 2's header, then at least the 2507 content bytes not yet read
        ("inner header cut", lambda d: d[:inner2 + 50], "Unable to read inner file header",
         (inner2 + 50, inner2 + 128 + 2507)),
        ("inner identity", flip(inner2 + 1), "Unable to parse inner header", None),
        # inner file 2 ends at 3022, and inner file 3 must still follow
        ("content cut", lambda d: d[:inner2 + 128 + 100], "Unable to read bytes",
         (inner2 + 128 + 100, 3157)),
        ("content byte", flip(inner2 + 128 + 2000), "Inner header MD5 check failed", None),
        ("inner reserved byte", flip(inner2 + 60), "Inner header MD5 check failed", None),
        # a total of 5 is not met by inner file 0's 10 bytes: one more header is due
        ("total below first size", below_total, "Unable to read inner file header",
         (128 + 128 + 10, 128 + 128 + 10 + 128)),
    ]


@pytest.mark.parametrize("name,damage,error,lengths", corrupt_table()[1],
                         ids=[c[0] for c in corrupt_table()[1]])
def test_each_defect_gives_its_reader_error(tmp_path, name, damage, error, lengths):
    data = damage(bytearray(pkgtools.build_package(corrupt_table()[0])))
    (tmp_path / "udbad").write_bytes(bytes(data))
    with pytest.raises(pkgtools.PackageError) as raised:
        pkgtools.parse_package(bytes(data))
    assert str(raised.value) == error
    r = fwpack("inspect", tmp_path / "udbad", check=False)
    assert r.returncode == 1
    if lengths is not None:
        held, expected = lengths
        assert held == len(data)
        error += ": %s ends after %d bytes, where %s %d" % (
            tmp_path / "udbad", held,
            "a package header alone is" if name == "short header" else "its headers give at least",
            expected)
    assert ("check: FAILED: %s\n" % error).encode() in r.stdout, r.stdout


@pytest.fixture
def keys(tmp_path):
    folder = tmp_path / "keys"
    folder.mkdir()
    fwpack("keygen", "-o", tmp_path / "release")
    fwpack("keygen", "-o", tmp_path / "other")
    (folder / "release.pem").write_bytes((tmp_path / "release.pub.pem").read_bytes())
    return folder


def signature_state(path, keys):
    r = fwpack("inspect", path, "--keys", keys, check=False)
    line = [l for l in r.stdout.decode().splitlines() if l.startswith(("signature:", "check: FAILED"))]
    return r.returncode, line[0] if line else r.stdout.decode()


def test_signature_covers_every_byte_before_it(tmp_path, inputs, keys):
    signed = package(tmp_path, sign=tmp_path / "release.pem")
    data = signed.read_bytes()
    pkg = pkgtools.parse_package(data)
    assert len(pkg.inners) == 5 and pkg.inners[4].label.rstrip(b"\0") == pkgtools.SIGNATURE_LABEL
    assert pkg.total == sum(len(i.content) for i in pkg.inners)
    signed_length, signature = pkg.signature()
    assert len(signature) == 64

    # An independent verifier: the signature is Ed25519 over the SHA-512 of the bytes before it.
    (tmp_path / "digest").write_bytes(hashlib.sha512(data[:signed_length]).digest())
    (tmp_path / "sig").write_bytes(signature)
    ok = subprocess.run(["openssl", "pkeyutl", "-verify", "-pubin", "-inkey", tmp_path / "release.pub.pem",
                         "-rawin", "-in", tmp_path / "digest", "-sigfile", tmp_path / "sig"],
                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert ok.returncode == 0, ok.stdout + ok.stderr

    assert signature_state(signed, keys) == (0, "signature: valid (signature verified by %s/release.pem)" % keys)
    for at in (10, 100, 300, pkg.inners[2].offset + 17, pkg.inners[3].header_start + 50, signed_length - 1):
        bad = bytearray(data)
        bad[at] ^= 0x80
        (tmp_path / "udbad").write_bytes(pkgtools.reseal(bytes(bad)))
        code, line = signature_state(tmp_path / "udbad", keys)
        assert code == 1 and line.startswith("signature: bad signature"), (at, line)


def test_wrong_key_missing_signature_and_no_key(tmp_path, inputs, keys):
    wrong = package(tmp_path, out="udwrong", sign=tmp_path / "other.pem")
    assert signature_state(wrong, keys)[1].startswith("signature: bad signature")
    unsigned = package(tmp_path, out="udplain")
    assert signature_state(unsigned, keys) == (1, "signature: no signature (the package carries no signature)")
    empty = tmp_path / "nokeys"
    empty.mkdir()
    signed = package(tmp_path, out="udsigned", sign=tmp_path / "release.pem")
    assert signature_state(signed, empty)[1].startswith("signature: no key")
    # Without a key folder inspect only reports that a signature is there.
    out = fwpack("inspect", signed).stdout.decode()
    assert "signature: present in inner file 4, not checked" in out


def test_device_reader_verifies_a_signature_made_without_fwpack(tmp_path, keys):
    """The extension written independently: pkgtools lays out the package with
    the 64 bytes counted in the total, openssl signs the SHA-512 of every
    byte before the signature's inner file header."""
    inners = [Inner(b"a", b""), Inner(b"b", b""), Inner(b"rootcheck", os.urandom(3000)),
              Inner(b"filesystem.db", os.urandom(900))]
    total = sum(len(i.content) for i in inners) + 64
    signed_part = pkgtools.build_package(inners, total=total, upgrade_name=b"by-hand")
    (tmp_path / "digest").write_bytes(hashlib.sha512(signed_part).digest())
    sign = subprocess.run(["openssl", "pkeyutl", "-sign", "-inkey", tmp_path / "release.pem", "-rawin",
                           "-in", tmp_path / "digest", "-out", tmp_path / "sig"],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert sign.returncode == 0, sign.stderr
    signature = Inner(b"signature-by-hand", (tmp_path / "sig").read_bytes())
    (tmp_path / "udhand").write_bytes(signed_part + pkgtools.inner_header(signature) + signature.content)
    assert signature_state(tmp_path / "udhand", keys) == \
        (0, "signature: valid (signature verified by %s/release.pem)" % keys)
