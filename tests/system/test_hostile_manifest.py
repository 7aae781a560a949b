"""Hostile manifests: rootcheck judges the manifest as a whole before it changes
anything, ends the run with one line naming the first offending row, and
leaves the device exactly as it was; fwpack refuses to write such a manifest."""
import hashlib
import os
import sqlite3
import stat
import subprocess

import pytest

import vornsim
from manifest import DATABASE, LOG, ROOTCHECK, STAMP, Manifest, new_device

REJECTED = "Manifest rejected before any change: "
NOT_NORMALISED = ('path is not absolute and normalised (no empty, "." or ".." component, '
                  'no trailing slash)')
DIGEST = "0123456789abcdef0123456789abcdef01234567"
EARLIER = b"20261220 10:00:00 - line of an earlier upgrade\n"
FORGED = "IMX6 FSValidator finished successfully"


def sound_rows():
    """Rows that would change the device if rootcheck acted on any of them."""
    m = Manifest().dir("/opt", 0o755).dir("/opt/app", 0o755)
    m.file("/opt/app/run", b"#!/bin/sh\necho run\n", 0o755)
    m.link("/opt/app/sh", "/bin/busybox")
    return m


def file_row(path, perm=0o644, sha1sum=DIGEST, size=1, blob=b"\xfd7zXZ"):
    return ("INSERT INTO files(path, perm, sha1sum, size, file) VALUES(?, ?, ?, ?, ?)",
            (path, perm, sha1sum, size, blob))


# (id, SQL with its parameters added to the sound manifest, the rejection
# line after REJECTED)
CASES = [
    ("dotdot", file_row("/opt/app/../../tmp/escaped"),
     'files row "/opt/app/../../tmp/escaped": ' + NOT_NORMALISED),
    ("relative", file_row("opt/app/relative"), 'files row "opt/app/relative": ' + NOT_NORMALISED),
    ("empty", file_row(""), 'files row "": ' + NOT_NORMALISED),
    ("nul", ("INSERT INTO files(path, perm, sha1sum, size, file) "
             "VALUES('/opt/app/run' || char(0) || '.long', 420, ?, 1, x'00')", (DIGEST,)),
     'files row "/opt/app/run\\x00.long": path holds a NUL byte'),
    ("newline", file_row("/opt/x\n20261221 03:00:00 - " + FORGED),
     'files row "/opt/x\\n20261221 03:00:00 - ' + FORGED + '": path holds a control character'),
    ("upgrade-log", file_row("/tmp/upgrade_log"),
     'files row "/tmp/upgrade_log": path is /tmp/upgrade_log, which the upgrade itself uses'),
    ("flash-node", file_row("/dev/mtd0"),
     'files row "/dev/mtd0": path is below /dev, which belongs to the running system'),
    ("boot-volume", ("INSERT INTO links(path, target) VALUES(?, ?)", ("/boot/kernel", "/tmp/x")),
     'links row "/boot/kernel": path is below /boot, which belongs to the running system'),
    ("two-rows", file_row("/opt/app/run"), 'files row "/opt/app/run": path is also a files row'),
    ("dir-and-file", file_row("/opt/app"), 'files row "/opt/app": path is also a dirs row'),
    ("perm-text", file_row("/opt/app/p", perm="rw-r--r--"),
     'files row "/opt/app/p": perm is not an integer from 0 to 0777'),
    ("perm-set-uid", file_row("/opt/app/p", perm=0o4755),
     'files row "/opt/app/p": perm is not an integer from 0 to 0777'),
    ("digest-blob", file_row("/opt/app/h", sha1sum=DIGEST.encode()),
     'files row "/opt/app/h": sha1sum is not 40 lower-case hexadecimal characters as text'),
    ("below-link", ("INSERT INTO dirs(path, perm) VALUES(?, ?)", ("/opt/app/sh/x", 0o755)),
     'dirs row "/opt/app/sh/x": path is below the links row "/opt/app/sh"'),
    ("link-target-newline", ("INSERT INTO links(path, target) VALUES(?, ?)",
                             ("/opt/app/l", "a\n" + FORGED)),
     'links row "/opt/app/l": target holds a control character'),
]


def describe(path):
    st = os.lstat(path)
    entry = [stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid, st.st_size,
             st.st_mtime_ns, st.st_rdev]
    if stat.S_ISREG(st.st_mode):
        with open(path, "rb") as f:
            entry.append(hashlib.sha1(f.read()).hexdigest())
    elif stat.S_ISLNK(st.st_mode):
        entry.append(os.readlink(path))
    return entry


def listing(root):
    """Everything below the device root but the upgrade log: type, mode,
    owner, size, mtime, content digest, link target and device number."""
    found = {"/": describe(root)}
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = [d for d in dirnames if not os.path.ismount(os.path.join(dirpath, d))]
        for name in dirnames + filenames:
            full = os.path.join(dirpath, name)
            rel = "/" + os.path.relpath(full, root)
            if rel != LOG:
                found[rel] = describe(full)
    return found


@pytest.fixture
def dev(device):
    return new_device(device)


@pytest.mark.parametrize("sql, line", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_hostile_manifest_ends_the_run_before_any_change(dev, sql, line):
    db = str(dev.path(DATABASE))
    sound_rows().write(db)
    con = sqlite3.connect(db)
    con.execute(*sql)
    con.commit()
    con.close()
    dev.write(LOG, EARLIER)
    before = listing(dev.root)

    completed = dev.run([ROOTCHECK, DATABASE], timeout=120)
    log = dev.read(LOG)
    after = listing(dev.root)

    assert completed.returncode == 1
    assert log.startswith(EARLIER)
    messages = [STAMP.sub("", l) for l in log[len(EARLIER):].decode("utf-8", "surrogateescape")
                .split("\n")[:-1]]
    assert messages[-3:] == ["sleep before opening db to determine it is correct",
                             REJECTED + line, "IMX6 FSValidator incomplete"]
    assert FORGED not in [STAMP.sub("", l) for l in log.decode("utf-8", "surrogateescape").split("\n")]
    assert after == before


def fwpack(*args):
    return subprocess.run([str(vornsim.find_program("fwpack"))] + [str(a) for a in args],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)


def test_fwpack_manifest_refuses_a_tree_it_cannot_describe_soundly(tmp_path):
    root = tmp_path / "rootfs"
    (root / "opt").mkdir(parents=True)
    (root / "opt" / ("x\n" + FORGED)).write_bytes(b"forged\n")
    out = tmp_path / "filesystem.db"
    r = fwpack("manifest", root, "-o", out)
    assert r.returncode == 1
    assert (REJECTED + 'files row "/opt/x\\n' + FORGED + '": path holds a control character'
            in r.stderr.decode())
    assert not out.exists()
    assert sorted(os.listdir(tmp_path)) == ["rootfs"]


def test_fwpack_package_refuses_a_hostile_manifest(tmp_path):
    manifest = tmp_path / "filesystem.db"
    m = sound_rows()
    m.file("/tmp/rootcheck", b"not the validator\n")
    m.write(str(manifest))
    (tmp_path / "validator").write_bytes(b"\x7fELF" + bytes(100))
    out = tmp_path / "udpkg"
    r = fwpack("package", "--validator", tmp_path / "validator", "--manifest", manifest, "-o", out)
    assert r.returncode == 1
    assert (REJECTED + 'files row "/tmp/rootcheck": path is /tmp/rootcheck, which the upgrade '
            'itself uses' in r.stderr.decode())
    assert not out.exists()
