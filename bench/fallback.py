"""Manifest and package writers in plain Python (sqlite3, lzma, struct, hashlib).

The benchmark builds its manifest and package with fwpack. These writers make
the same files when fwpack is not built, so that rootcheck and fwinstall can
still be measured (the fwpack row then reads "n/a"). They follow the manifest
schema and the package format that rootcheck and fwinstall read.
"""
import hashlib
import lzma
import multiprocessing
import os
import sqlite3
import stat
import struct
import subprocess

# Files above this size go to xz -T0 (several threads), smaller ones to a pool.
BIG_FILE = 8 << 20
BOOT_TYPES = ("kernel", "fdt", "bootloader", "bootloader_env")
DO_NOT_CHANGE = "DoNotChange"

SCHEMA = """
CREATE TABLE dirs (path TEXT NOT NULL, perm INTEGER);
CREATE TABLE files (path TEXT NOT NULL, perm INTEGER, sha1sum TEXT NOT NULL,
                    size INTEGER, file BLOB);
CREATE TABLE links (path TEXT NOT NULL, target TEXT NOT NULL);
CREATE TABLE system (name TEXT, sha1sum TEXT NOT NULL, size INTEGER, file BLOB);
CREATE TABLE systemFile (id INTEGER PRIMARY KEY, name TEXT NOT NULL,
                         sha1sum TEXT NOT NULL, file BLOB, size INTEGER);
CREATE TABLE fileType (id INTEGER PRIMARY KEY, type TEXT);
CREATE TABLE systemMap (systemFileID INTEGER, file_type INTEGER, mainboard_id INTEGER,
                        mainboard_rev INTEGER, mainboard_mod INTEGER, subboard_id INTEGER,
                        subboard_rev INTEGER, subboard_mod INTEGER);
CREATE INDEX dirs_path ON dirs(path);
CREATE INDEX files_path ON files(path);
CREATE INDEX links_path ON links(path);
"""


def walk(root):
    """(dirs, files, links) of a tree, as device paths, without following links."""
    dirs, files, links = [], [], []
    root = os.path.abspath(root)
    for top, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            host = os.path.join(top, name)
            device = "/" + os.path.relpath(host, root)
            st = os.lstat(host)
            if stat.S_ISLNK(st.st_mode):
                links.append((device, os.readlink(host)))
            elif stat.S_ISDIR(st.st_mode):
                dirs.append((device, stat.S_IMODE(st.st_mode) & 0o777))
            elif stat.S_ISREG(st.st_mode):
                files.append((device, stat.S_IMODE(st.st_mode) & 0o777, st.st_size))
    return sorted(dirs), sorted(files), sorted(links)


def _compress_small(host):
    with open(host, "rb") as f:
        data = f.read()
    return hashlib.sha1(data).hexdigest(), lzma.compress(data, format=lzma.FORMAT_XZ, preset=6)


def _compress_big(host):
    h = hashlib.sha1()
    with open(host, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    blob = subprocess.run(["xz", "-T0", "-6", "-c", "--", host], check=True,
                          stdout=subprocess.PIPE).stdout
    return h.hexdigest(), blob


def add_board(db, board):
    """DoNotChange for all four boot images of one board: the root filesystem
    is what is measured, the boot images stay as installed."""
    for type_id, name in enumerate(BOOT_TYPES, start=1):
        db.execute("INSERT OR IGNORE INTO fileType (id, type) VALUES (?, ?)", (type_id, name))
        db.execute("INSERT INTO systemFile (name, sha1sum, file, size) VALUES (?, ?, NULL, 0)",
                   (DO_NOT_CHANGE, "0" * 40))
        file_id = db.execute("SELECT last_insert_rowid()").fetchone()[0]
        db.execute("INSERT INTO systemMap (systemFileID, file_type, mainboard_id, subboard_id)"
                   " VALUES (?, ?, ?, ?)", (file_id, type_id, board["board"],
                                            board.get("sub_board") or 0))


def board_rows(db_path, board):
    """Number of systemMap rows that name this main board."""
    with sqlite3.connect(db_path) as db:
        try:
            return db.execute("SELECT COUNT(*) FROM systemMap WHERE mainboard_id = ?",
                              (board["board"],)).fetchone()[0]
        except sqlite3.Error:
            return 0


def ensure_board(db_path, board):
    """Adds the DoNotChange rows for the board when the manifest has none."""
    if board_rows(db_path, board):
        return False
    with sqlite3.connect(db_path) as db:
        add_board(db, board)
    return True


def write_manifest(root, out, board, jobs=None):
    dirs, files, links = walk(root)
    if os.path.exists(out):
        os.unlink(out)
    db = sqlite3.connect(out)
    db.executescript(SCHEMA)
    db.executemany("INSERT INTO dirs (path, perm) VALUES (?, ?)", dirs)
    db.executemany("INSERT INTO links (path, target) VALUES (?, ?)", links)
    hosts = [os.path.join(root, p.lstrip("/")) for p, _, _ in files]
    small = [h for h, (_, _, size) in zip(hosts, files) if size <= BIG_FILE]
    results = {}
    with multiprocessing.Pool(jobs or os.cpu_count()) as pool:
        for host, result in zip(small, pool.map(_compress_small, small, chunksize=16)):
            results[host] = result
    for host, (_, _, size) in zip(hosts, files):
        if size > BIG_FILE:
            results[host] = _compress_big(host)
    for host, (path, perm, size) in zip(hosts, files):
        digest, blob = results[host]
        db.execute("INSERT INTO files (path, perm, sha1sum, size, file) VALUES (?, ?, ?, ?, ?)",
                   (path, perm, digest, size, blob))
    add_board(db, board)
    db.commit()
    db.close()


# The package format: big-endian, a 128-byte header, then inner files of a
# 128-byte header each followed by their content.
PACKAGE_MAGIC = bytes.fromhex("55deadbeef55")
INNER_MAGIC = bytes.fromhex("f1e2d3c4")


def _text(value, width):
    return value.encode()[:width].ljust(width, b"\0")


def write_package(out, inner_paths, name="bench", release="bench", date="20261220",
                  upgrade_id=1):
    """Writes a package whose inner files are the given files, in order."""
    sizes = [os.path.getsize(p) for p in inner_paths]
    head = (PACKAGE_MAGIC + struct.pack(">H", 1) + _text(name, 32) + _text(release, 16) +
            _text(date, 8) + struct.pack(">I", upgrade_id) + _text("", 8) + _text("", 8) +
            struct.pack(">II", 0, sum(sizes)) + bytes(20))
    assert len(head) == 112
    with open(out, "wb") as f:
        f.write(head + hashlib.md5(head).digest())
        for index, (path, size) in enumerate(zip(inner_paths, sizes)):
            inner = (INNER_MAGIC + struct.pack(">III", 0, 0, size) +
                     _text("inner%d" % index, 32) + bytes(64))
            digest = hashlib.md5(inner)
            with open(path, "rb") as src:
                for block in iter(lambda: src.read(1 << 20), b""):
                    digest.update(block)
            f.write(inner + digest.digest())
            with open(path, "rb") as src:
                for block in iter(lambda: src.read(1 << 20), b""):
                    f.write(block)
