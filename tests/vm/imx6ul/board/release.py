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

release.py --bench DIR BUILD ARMHF_DIST [SCALE]: the board benchmark's inputs
(bench_flash.sh), boot images kept: bench/generate.py's tree at SCALE
(default 0.05), one release of it, and an older state of that tree in which a
tenth of the regular files differ:
DIR/filesystem.db    the release's manifest (fresh install, then the no-op run)
DIR/older.tar        the changed files as the older release had them (laid over
                     the installed tree, the next run is the 10 %-changed upgrade)
DIR/changed.tar      the same files as the release has them (what a plain copy
                     of the change writes)
DIR/sums             sha1sum -c input for every regular file of the release
DIR/blobs/N.xz       the manifest's compressed contents, for the xz -dc baseline
DIR/tree.tar         the release's tree, for the baseline that writes it to UBIFS
DIR/figures          files, bytes, changed files and their bytes
DIR/config.bin       an intact configuration sector
DIR/ud-vorn-bench    the release as an unsigned package (a whole no-op upgrade)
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

BENCH_MODE = sys.argv[1:2] == ["--bench"]
if BENCH_MODE:
    sys.argv.pop(1)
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


BENCH_CHANGED_SHARE = 0.10


def bench_releases(scale):
    """The board benchmark's release and its older state (see the header)."""
    import sqlite3
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[4] / "bench"))
    import generate
    work = out / "work"
    tree = work / "tree"
    work.mkdir(parents=True)
    generate.generate(str(tree), scale, 20261220)
    (work / "boards-kept.txt").write_text("board 3 sub=7\n" + "".join(
        "%s DoNotChange\n" % kind for kind in NAMES))
    fwpack("manifest", tree, "-o", out / "filesystem.db", "--boot", work / "boards-kept.txt")
    files = sorted(str(p.relative_to(tree)) for p in tree.rglob("*")
                   if p.is_file() and not p.is_symlink())
    # a tenth of the files, spread over the tree; the older release had other
    # content of the same size in them
    pick = random.Random(27)
    changed = sorted(pick.sample(files, max(1, round(len(files) * BENCH_CHANGED_SHARE))))
    with tarfile.open(out / "changed.tar", "w") as t:
        for rel in changed:
            t.add(tree / rel, arcname=rel)
    for rel in changed:
        p = tree / rel
        content = bytearray(p.read_bytes())
        for i in range(0, len(content), 4096):
            content[i] ^= 0xFF
        content += b"older"
        st = p.stat()
        p.write_bytes(bytes(content))
        os.utime(p, (st.st_atime, st.st_mtime))
    with tarfile.open(out / "older.tar", "w") as t:
        for rel in changed:
            t.add(tree / rel, arcname=rel)
    with tarfile.open(out / "changed.tar") as t:
        t.extractall(tree)
    with tarfile.open(out / "tree.tar", "w") as t:
        for name in sorted(os.listdir(tree)):
            t.add(tree / name, arcname=name)
    (out / "sums").write_text("".join("%s  /%s\n" % (hashlib.sha1((tree / rel).read_bytes()).hexdigest(), rel)
                                     for rel in files))
    blobs = out / "blobs"
    blobs.mkdir()
    db = sqlite3.connect("file:%s?mode=ro" % (out / "filesystem.db"), uri=True)
    for i, (blob,) in enumerate(db.execute("SELECT file FROM files ORDER BY path")):
        (blobs / ("%05d.xz" % i)).write_bytes(blob)
    db.close()
    total = sum((tree / rel).stat().st_size for rel in files)
    changed_bytes = sum((tree / rel).stat().st_size for rel in changed)
    (out / "config.bin").write_bytes(config_sector())
    with open(work / "payload", "wb") as f:
        f.truncate(26 << 20)     # a package is larger than 25 MiB
    fwpack("package", "--validator", dist / "rootcheck", "--manifest", out / "filesystem.db",
           "--inner0", work / "payload", "--release-name", "2.0.0.0", "--upgrade-name", "board bench",
           "--file-date", "20270101", "--upgrade-id", "2", "-o", out / "ud-vorn-bench")
    (out / "figures").write_text("files %d\nbytes %d\nchanged_files %d\nchanged_bytes %d\n" % (
        len(files), total, len(changed), changed_bytes))
    subprocess.run(["rm", "-rf", str(work)], check=True)


if BENCH_MODE:
    bench_releases(float(sys.argv[4]) if len(sys.argv) > 4 else 0.05)
else:
    main()
