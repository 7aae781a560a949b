"""fwpack diff --json and fwpack inspect --json: the documents parsed by
Python's json and checked against the schema of docs/json.md
(json_schema.py), with the values a tree, a manifest or a package must give.
"""
import hashlib
import json
import os
import shutil
import sqlite3

import pytest

import json_schema
import pkgtools
import manifest as rootcheck_manifest
from test_fwpack import BOARDS, fwpack

CONTENT = b"#!/bin/sh\necho run\n"


def small_tree(root):
    (root / "opt/app").mkdir(parents=True)
    (root / "opt/app/run").write_bytes(CONTENT)
    os.chmod(root / "opt/app/run", 0o755)
    (root / "opt/app/conf").write_bytes(b"level=1\n")
    os.chmod(root / "opt/app/conf", 0o644)
    os.symlink("run", root / "opt/app/start")
    return root


def change_content(root):
    (root / "opt/app/run").write_bytes(CONTENT.replace(b"run", b"ran"))


def grow_file(root):
    (root / "opt/app/conf").write_bytes(b"level=1\nmore=2\n")


def change_mode(root):
    os.chmod(root / "opt/app/conf", 0o600)


def change_link(root):
    os.unlink(root / "opt/app/start")
    os.symlink("elsewhere", root / "opt/app/start")


def remove_file(root):
    os.unlink(root / "opt/app/conf")


def directory_for_file(root):
    os.unlink(root / "opt/app/conf")
    (root / "opt/app/conf").mkdir()


def add_setuid(root):
    os.chmod(root / "opt/app/run", 0o4755)


def change_owner(root):
    os.chown(root / "opt/app/conf", 1000, 1001)


def sha1(data):
    return hashlib.sha1(data).hexdigest()


# change -> (path, entry, aspect, expected, actual) of the manifest made of
# the unchanged tree (fwpack writes the root-filesystem extension)
DIFF_CASES = {
    "intact": (lambda root: None, []),
    "content": (change_content, [("/opt/app/run", "file", "content", sha1(CONTENT),
                                  sha1(CONTENT.replace(b"run", b"ran")))]),
    "grown": (grow_file, [("/opt/app/conf", "file", "content", sha1(b"level=1\n"),
                           sha1(b"level=1\nmore=2\n"))]),
    "mode": (change_mode, [("/opt/app/conf", "file", "mode", "0644", "0600")]),
    "link": (change_link, [("/opt/app/start", "link", "target", "run", "elsewhere")]),
    "missing": (remove_file, [("/opt/app/conf", "file", "missing", "file", None)]),
    "kind": (directory_for_file, [("/opt/app/conf", "file", "kind", "file", "directory")]),
    "setuid": (add_setuid, [("/opt/app/run", "file", "mode", "0755", "4755")]),
    "owner": (change_owner, [("/opt/app/conf", "file", "owner", "0:0", "1000:1001")]),
}


@pytest.mark.parametrize("case", sorted(DIFF_CASES))
def test_diff_json(tmp_path, case):
    change, expected = DIFF_CASES[case]
    root = small_tree(tmp_path / "rootfs")
    fwpack("manifest", root, "-o", tmp_path / "fs.db")
    change(root)
    text = fwpack("diff", root, tmp_path / "fs.db")
    r = fwpack("diff", root, tmp_path / "fs.db", "--json")
    assert r.stderr == b""
    doc = json.loads(r.stdout)
    json_schema.diff_report(doc)
    assert [(d["path"], d["entry"], d["aspect"], d["expected"], d["actual"])
            for d in doc["differences"]] == expected
    # the same changes as the text report counts
    assert text.stdout.decode().splitlines()[-1] == "%d changes" % len(expected)


def test_inspect_manifest_json(tmp_path):
    root = small_tree(tmp_path / "rootfs")
    add_setuid(root)
    images = tmp_path / "images"
    images.mkdir()
    for name in ("zImage", "vorn5.dtb", "u-boot.imx"):
        (images / name).write_bytes(name.encode() * 100)
    (tmp_path / "boards.txt").write_text(BOARDS)
    fwpack("manifest", root, "-o", tmp_path / "fs.db", "--boot", tmp_path / "boards.txt")
    doc = json.loads(fwpack("inspect", tmp_path / "fs.db", "--json").stdout)
    json_schema.manifest_report(doc)
    con = sqlite3.connect(str(tmp_path / "fs.db"))
    count = lambda table: con.execute("SELECT COUNT(*) FROM %s" % table).fetchone()[0]
    assert doc["summary"]["files"] == count("files") == 2
    assert doc["summary"]["links"] == count("links") == 1
    assert doc["summary"]["directories"] == count("dirs")
    assert doc["summary"]["fileBytes"] == con.execute("SELECT SUM(size) FROM files").fetchone()[0]
    assert doc["extension"]["setIdOrSticky"] == [{"path": "/opt/app/run", "mode": "4755"}]
    boards = [(b["mainboardId"], b["subboardId"], [(i["type"], i["name"], i["doNotChange"])
                                                   for i in b["images"]]) for b in doc["boards"]]
    assert boards == [
        (3, 7, [("kernel", "DoNotChange", True), ("fdt", "DoNotChange", True),
                ("bootloader", "DoNotChange", True), ("bootloader_env", "DoNotChange", True)]),
        (5, None, [("kernel", "zImage", False), ("fdt", "vorn5.dtb", False),
                   ("bootloader", "u-boot.imx", False), ("bootloader_env", "DoNotChange", True)]),
    ]
    zimage = doc["boards"][1]["images"][0]
    assert zimage["sha1sum"] == sha1(b"zImage" * 100) and zimage["size"] == 600


def test_inspect_base_manifest_json_has_no_extension(tmp_path):
    m = rootcheck_manifest.Manifest()
    m.dir("/opt", 0o755)
    m.file("/opt/x", b"x")
    m.write(str(tmp_path / "base.db"))
    doc = json.loads(fwpack("inspect", tmp_path / "base.db", "--json").stdout)
    json_schema.manifest_report(doc)
    assert doc["extension"] is None
    assert (doc["summary"]["directories"], doc["summary"]["files"]) == (1, 1)


@pytest.fixture
def package(tmp_path):
    root = small_tree(tmp_path / "rootfs")
    fwpack("manifest", root, "-o", tmp_path / "fs.db")
    fwpack("keygen", "-o", tmp_path / "key")
    (tmp_path / "keys").mkdir()
    shutil.copy(tmp_path / "key.pub.pem", tmp_path / "keys")
    fwpack("keygen", "-o", tmp_path / "other")
    (tmp_path / "otherkeys").mkdir()
    shutil.copy(tmp_path / "other.pub.pem", tmp_path / "otherkeys")
    (tmp_path / "validator").write_bytes(b"\x7fELF not really" * 10)
    fwpack("package", "--validator", tmp_path / "validator", "--manifest", tmp_path / "fs.db",
           "-o", tmp_path / "udpkg", "--sign", tmp_path / "key.pem",
           "--upgrade-name", "caf\xe9 release", "--release-name", "1.9.2.0")
    return tmp_path


# keys folder (None: no --keys), damage the package, exit status, state
PACKAGE_CASES = {
    "unchecked": (None, False, 0, "unchecked"),
    "valid": ("keys", False, 0, "valid"),
    "bad": ("otherkeys", False, 1, "bad"),
    "damaged": ("keys", True, 1, "not-parsed"),
}


@pytest.mark.parametrize("case", sorted(PACKAGE_CASES))
def test_inspect_package_json(package, case):
    keys, damage, status, state = PACKAGE_CASES[case]
    path = package / "udpkg"
    data = path.read_bytes()
    if damage:
        tail = len(data) - 200  # inside the manifest's content
        path.write_bytes(data[:tail] + bytes([data[tail] ^ 1]) + data[tail + 1:])
    args = ["inspect", path, "--json"] + (["--keys", package / keys] if keys else [])
    r = fwpack(*args, check=False)
    assert r.returncode == status, r.stderr
    doc = json.loads(r.stdout)
    json_schema.package_report(doc)
    assert doc["size"] == len(data)
    assert doc["header"]["upgradeName"] == "caf\xe9 release"
    assert doc["header"]["releaseName"] == "1.9.2.0"
    assert doc["signature"]["state"] == state
    assert doc["check"]["ok"] is not damage
    labels = [i["label"] for i in doc["innerFiles"]]
    if damage:
        assert len(labels) < 5 and doc["check"]["error"]
        return
    # judged by the test's own reader of the format
    parsed = pkgtools.parse_package(data)
    assert [(i["label"], i["size"], i["offset"]) for i in doc["innerFiles"]] == [
        (p.label.rstrip(b"\0").decode(), len(p.content), p.offset) for p in parsed.inners]
    for inner, p in zip(doc["innerFiles"], parsed.inners):
        header = data[p.header_start:p.header_start + 128]
        assert inner["md5"] == header[112:128].hex()
        assert inner["md5"] == hashlib.md5(header[:112] + p.content).hexdigest()
    assert parsed.inners[3].content == (package / "fs.db").read_bytes()
    assert doc["signature"]["innerFile"] == len(parsed.inners) - 1
    if state == "valid":
        assert doc["signature"]["keyFile"].endswith("key.pub.pem")
