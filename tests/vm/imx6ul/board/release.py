#!/usr/bin/python3
"""The inputs of the board's whole signed upgrade (upgrade.sh), made on the
host:  release.py DIR BUILD ARMHF_DIST

DIR/old.tar          the older tree, laid over the board's UBIFS root
DIR/ud-vorn-2.0.0.0  the signed package (fwpack, BUILD's host tool) with the
                     armhf validator of ARMHF_DIST inside
DIR/release.pem      the public key for the board's trusted key folder
DIR/filesystem.db    the package's manifest (for rootcheck --verify)
DIR/config.bin       an intact configuration sector
DIR/images/{old,new}/{kernel,fdt,bootloader,bootloader_env}
DIR/paths            every path of either tree, one a line (what the board reports on)
DIR/expected.json    the newer tree as the host's own lstat, readlink and hashlib see it
DIR/need             the bytes of the newer tree's files
DIR/small/           the same for a release of many small files, boot images kept
                     (filesystem.db, paths, expected.json, need, required: the
                     bytes the validator's space check asks for, and the signed
                     package ud-vorn-2.0.0.0): on UBIFS each file costs far more
                     than its bytes; six larger files follow them. old.tar
                     holds older versions of the last small ones and of the
                     larger ones, old.json those as the host sees them, so that
                     a run cut short by a full root shows whether any file was
                     half replaced
"""
import hashlib
import json
import os
import pathlib
import random
import struct
import subprocess
import sys
import tarfile
import zlib

out, build, dist = (pathlib.Path(a).resolve() for a in sys.argv[1:4])
FWPACK = build / "tools" / "fwpack"
rand = random.Random(24)
# The release of many small files: how many, and how many of them (the last
# ones) replace older versions on the device; after them, larger files of
# 40 KiB that replace older versions of the same size
SMALL_FILES, SMALL_REPLACED, SMALL_LARGE = 600, 100, 6


def data(n):
    return bytes(rand.getrandbits(8) for _ in range(n))


OLD_IMAGES = {"kernel": b"old kernel " * 30000, "fdt": b"old device tree " * 2000,
              "bootloader": b"old bootloader " * 2000, "bootloader_env": b"bootcmd=old\0" + b"\0" * 500}
NEW_IMAGES = {"kernel": data(3 << 20), "fdt": data(40000),
              "bootloader": b"new bootloader " * 2500, "bootloader_env": b"bootcmd=new\0" + b"\0" * 700}
NAMES = {"kernel": "zImage", "fdt": "imx6ull-board.dtb", "bootloader": "u-boot.imx",
         "bootloader_env": "u-boot-env.bin"}


def write(root, rel, content, mode=0o644, owner=(0, 0)):
    p = root / rel
    p.parent.mkdir(parents=True, exist_ok=True)
    p.write_bytes(content)
    os.chown(p, *owner)
    os.chmod(p, mode)


def old_tree(root):
    for i in range(20):
        write(root, "opt/data/old%02d.bin" % i, data(20000))
    write(root, "etc/app/app.conf", b"level=1\n")
    write(root, "etc/app/service", b"was a file\n")
    write(root, "etc/app/cache/entry", b"was a directory\n")
    write(root, "usr/lib/app/part00.so", data(50000))
    os.symlink("part09.so", root / "usr/lib/app/libpart.so")
    (root / "var/lib/app").mkdir(parents=True)


def new_tree(root):
    """New and changed content, kind changes, and the attributes real trees carry."""
    for i in range(30):
        write(root, "opt/data/new%02d.bin" % i, data(30000 + 997 * i))
    for i in range(10):
        write(root, "usr/lib/app/part%02d.so" % i, data(50000))
    write(root, "usr/lib/app/big.img", data(2 << 20))
    write(root, "usr/lib/app/text.txt", b"compressible line of text\n" * 20000)
    write(root, "etc/app/app.conf", b"level=2\n")
    write(root, "etc/app/service/unit", b"now a directory\n")
    write(root, "etc/app/cache", b"now a file\n")
    write(root, "usr/bin/tool", b"#!/bin/sh\necho tool\n", 0o4755)
    write(root, "etc/app/secret", b"s3cret\n", 0o640, (0, 42))
    (root / "var/lib/app").mkdir(parents=True)
    (root / "var/tmp").mkdir(parents=True)
    os.chmod(root / "var/tmp", 0o1777)
    os.link(root / "usr/lib/app/part00.so", root / "usr/lib/app/part00.so.1")
    os.symlink("part01.so", root / "usr/lib/app/libpart.so")


def describe(root):
    """path -> record, as upgrade.sh's records give them on the board."""
    found = {}
    inodes = {}
    for dirpath, dirs, files in os.walk(root):
        for name in dirs + files:
            p = pathlib.Path(dirpath) / name
            rel = "/" + str(p.relative_to(root))
            st = os.lstat(p)
            rec = {"mode": "%o" % (st.st_mode & 0o7777), "uid": st.st_uid, "gid": st.st_gid}
            if os.path.islink(p):
                rec.update(kind="link", target=os.readlink(p))
            elif p.is_dir():
                rec.update(kind="dir")
            else:
                rec.update(kind="file", sha1=hashlib.sha1(p.read_bytes()).hexdigest(), size=st.st_size)
                inodes.setdefault(st.st_ino, []).append(rel)
            found[rel] = rec
    links = [sorted(group) for group in inodes.values() if len(group) > 1]
    return found, links


def fwpack(*args):
    subprocess.run([str(FWPACK)] + [str(a) for a in args], check=True, stdout=subprocess.DEVNULL)


def config_sector(payload=b"serial=VX1234;mac=00:11:22:33:44:55\0"):
    body = b"\x01\x00" + struct.pack("<H", 4 + len(payload)) + payload
    return body + struct.pack("<I", zlib.crc32(body))


def main():
    work = out / "work"
    old, new = work / "old", work / "new"
    old.mkdir(parents=True)
    new.mkdir(parents=True)
    old_tree(old)
    new_tree(new)
    with tarfile.open(out / "old.tar", "w") as t:
        for name in sorted(os.listdir(old)):
            t.add(old / name, arcname=name)
    for label, images in (("old", OLD_IMAGES), ("new", NEW_IMAGES)):
        (out / "images" / label).mkdir(parents=True)
        for kind, content in images.items():
            (out / "images" / label / kind).write_bytes(content)
    (work / "images").mkdir()
    boards = "board 3 sub=7\n"
    for kind, name in NAMES.items():
        (work / "images" / name).write_bytes(NEW_IMAGES[kind])
        boards += "%s %s images/%s\n" % (kind, name, name)
    (work / "boards.txt").write_text(boards)
    fwpack("manifest", new, "-o", out / "filesystem.db", "--boot", work / "boards.txt")
    fwpack("keygen", "-o", work / "release")
    os.rename(work / "release.pub.pem", out / "release.pem")
    with open(work / "payload", "wb") as f:
        f.truncate(26 << 20)     # a package is larger than 25 MiB
    fwpack("package", "--validator", dist / "rootcheck", "--manifest", out / "filesystem.db",
           "--inner0", work / "payload", "--sign", work / "release.pem", "--release-name", "2.0.0.0",
           "--upgrade-name", "board upgrade", "--file-date", "20270101", "--upgrade-id", "2",
           "-o", out / "ud-vorn-2.0.0.0")
    (out / "config.bin").write_bytes(config_sector())
    expected, links = describe(new)
    older, _ = describe(old)
    (out / "paths").write_text("".join(p + "\n" for p in sorted(set(expected) | set(older))))
    (out / "need").write_text("%d\n" % sum(r.get("size", 0) for r in expected.values()))
    (out / "expected.json").write_text(json.dumps({"tree": expected, "hard_links": links}, indent=1))
    small = out / "small"
    small.mkdir()
    tree = work / "small-tree"
    for i in range(SMALL_FILES):
        write(tree, "opt/small/d%02d/f%04d" % (i // 100, i), data(64))
    for i in range(SMALL_LARGE):
        write(tree, "opt/small/d%02d/large-%d.bin" % (SMALL_FILES // 100 - 1, i), data(40 << 10))
    (work / "boards-kept.txt").write_text("board 3 sub=7\n" + "".join(
        "%s DoNotChange\n" % kind for kind in NAMES))
    fwpack("manifest", tree, "-o", small / "filesystem.db", "--boot", work / "boards-kept.txt")
    expected, links = describe(tree)
    (small / "paths").write_text("".join(p + "\n" for p in sorted(expected)))
    (small / "need").write_text("%d\n" % sum(r.get("size", 0) for r in expected.values()))
    (small / "expected.json").write_text(json.dumps({"tree": expected, "hard_links": links}, indent=1))
    # Older versions of the files that are extracted last, of the same sizes:
    # their copies are the ones a full root refuses.
    older_small = work / "small-old"
    for i in range(SMALL_FILES - SMALL_REPLACED, SMALL_FILES):
        write(older_small, "opt/small/d%02d/f%04d" % (i // 100, i), data(64))
    for i in range(SMALL_LARGE):
        write(older_small, "opt/small/d%02d/large-%d.bin" % (SMALL_FILES // 100 - 1, i), data(40 << 10))
    with tarfile.open(small / "old.tar", "w") as t:
        t.add(older_small / "opt", arcname="opt")
    older, _ = describe(older_small)
    (small / "old.json").write_text(json.dumps({"tree": older}, indent=1))
    # What the validator's space check asks for, 1.2 times of it: the bytes
    # of the files that are missing or grow (the replaced ones keep their sizes)
    required = sum(r["size"] - older.get(p, {}).get("size", 0)
                   for p, r in expected.items() if r["kind"] == "file")
    (small / "required").write_text("%d\n" % required)
    fwpack("package", "--validator", dist / "rootcheck", "--manifest", small / "filesystem.db",
           "--inner0", work / "payload", "--sign", work / "release.pem", "--release-name", "2.0.0.0",
           "--upgrade-name", "board upgrade", "--file-date", "20270101", "--upgrade-id", "2",
           "-o", small / "ud-vorn-2.0.0.0")
    subprocess.run(["rm", "-rf", str(work)], check=True)


main()
