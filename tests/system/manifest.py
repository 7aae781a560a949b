"""Builds manifest databases for rootcheck with the standard library alone.

    m = Manifest()
    m.dir("/opt/app", 0o755)
    m.file("/opt/app/run", b"#!/bin/sh\n", 0o755)          # digest, size, .xz blob made here
    m.file("/opt/app/big", data, blob=multi_stream([a, b]))  # any blob, digest of data
    m.link("/opt/app/sh", "/bin/busybox")
    m.boot_image("kernel", "zImage", kernel_bytes)           # default: "DoNotChange" for all four
    m.write(path_of_db)

Independent of the project's own packaging code: the tests judge rootcheck
against this second, plain reading of the database format.

At the end: new_device() and run() put the static rootcheck on a simulated
device, run it on a manifest and return its status with the upgrade log.
"""
import fcntl
import hashlib
import lzma
import os
import re
import sqlite3
import stat
import struct

SCHEMA = """
CREATE TABLE dirs(path TEXT NOT NULL, perm INTEGER);
CREATE TABLE files(path TEXT NOT NULL, perm INTEGER, sha1sum TEXT NOT NULL, size INTEGER,
                   file BLOB);
CREATE TABLE links(path TEXT NOT NULL, target TEXT NOT NULL);
CREATE TABLE system(name TEXT, sha1sum TEXT NOT NULL, size INTEGER, file BLOB);
CREATE TABLE systemFile(id INTEGER PRIMARY KEY, name TEXT NOT NULL, sha1sum TEXT NOT NULL,
                        file BLOB, size INTEGER);
CREATE TABLE fileType(id INTEGER PRIMARY KEY, type TEXT);
CREATE TABLE systemMap(systemFileID INTEGER, file_type INTEGER, mainboard_id INTEGER,
                       mainboard_rev INTEGER, mainboard_mod INTEGER, subboard_id INTEGER,
                       subboard_rev INTEGER, subboard_mod INTEGER);
"""

# The root-filesystem extension (names as in manifest/schema.h): in effect
# only with the marker row manifestInfo('rootfs', '1').
EXTENSION_SCHEMA = """
CREATE TABLE manifestInfo(name TEXT PRIMARY KEY, value TEXT);
ALTER TABLE dirs ADD COLUMN mode INTEGER;
ALTER TABLE dirs ADD COLUMN uid INTEGER;
ALTER TABLE dirs ADD COLUMN gid INTEGER;
ALTER TABLE files ADD COLUMN mode INTEGER;
ALTER TABLE files ADD COLUMN uid INTEGER;
ALTER TABLE files ADD COLUMN gid INTEGER;
ALTER TABLE links ADD COLUMN uid INTEGER;
ALTER TABLE links ADD COLUMN gid INTEGER;
CREATE TABLE nodes(path TEXT NOT NULL, kind TEXT NOT NULL, major INTEGER, minor INTEGER,
                   mode INTEGER, uid INTEGER, gid INTEGER);
CREATE TABLE hardlinks(path TEXT NOT NULL, target TEXT NOT NULL);
CREATE TABLE xattrs(path TEXT NOT NULL, name TEXT NOT NULL, value BLOB);
CREATE TABLE mountPoints(path TEXT NOT NULL);
"""

BOOT_TYPES = ("kernel", "fdt", "bootloader", "bootloader_env")
DO_NOT_CHANGE = "DoNotChange"

# The sandbox's default board: main board 3 with sub-board 7 (see
# sim/vornsim/profiles.py). None in a column matches any value.
DEFAULT_BOARD_ROW = {"mainboard_id": 3, "mainboard_rev": None, "mainboard_mod": None,
                     "subboard_id": 7, "subboard_rev": None, "subboard_mod": None}


def sha1(data):
    return hashlib.sha1(data).hexdigest()


def xz(data, dict_size=None):
    """One .xz stream of data; dict_size sets the LZMA2 dictionary (and with it
    the decoder memory the stream needs)."""
    if dict_size is None:
        return lzma.compress(data, format=lzma.FORMAT_XZ, check=lzma.CHECK_CRC64)
    filters = [{"id": lzma.FILTER_LZMA2, "preset": 0, "dict_size": dict_size}]
    return lzma.compress(data, format=lzma.FORMAT_XZ, check=lzma.CHECK_CRC64, filters=filters)


def multi_stream(parts):
    """Several .xz streams one after the other: decodes to b"".join(parts)."""
    return b"".join(xz(p) for p in parts)


class Manifest:
    """rootfs=True writes the root-filesystem extension: the marker, the whole
    mode and owner of every row (None: not carried), nodes, hard links,
    xattrs and mount points."""
    def __init__(self, rootfs=False):
        self.rootfs = rootfs
        self.owner_mode = {}   # path -> (mode, uid, gid) of dirs/files/links rows
        self.nodes = []
        self.hardlinks = []
        self.xattr_rows = []
        self.mount_points = []
        self.dirs = []
        self.files = []
        self.links = []
        self.system = []
        self.boot = {t: None for t in BOOT_TYPES}
        self.board_rows = [dict(DEFAULT_BOARD_ROW)]
        # A files table without rowids (a form SQLite allows for the table).
        self.files_without_rowid = False

    def dir(self, path, perm=0o755, mode=None, uid=0, gid=0):
        """mode (with set-id and sticky bits) gives perm as well."""
        if mode is not None:
            perm = mode & 0o777
        self.dirs.append((path, perm))
        self.owner_mode[path] = (perm if mode is None else mode, uid, gid)
        return self

    def file(self, path, content=b"", perm=0o644, blob=None, sha1sum=None, size=None, mode=None,
             uid=0, gid=0):
        """A file row for content. blob, sha1sum and size override what is
        derived from content (to build wrong or unusual rows)."""
        if mode is not None:
            perm = mode & 0o777
        self.owner_mode[path] = (perm if mode is None else mode, uid, gid)
        self.files.append({
            "path": path, "perm": perm,
            "sha1sum": sha1(content) if sha1sum is None else sha1sum,
            "size": len(content) if size is None else size,
            "file": xz(content) if blob is None else blob,
        })
        return self

    def link(self, path, target, uid=0, gid=0):
        self.links.append((path, target))
        self.owner_mode[path] = (None, uid, gid)
        return self

    def node(self, path, kind, major=0, minor=0, mode=0o600, uid=0, gid=0):
        """kind: "char", "block" or "fifo"."""
        self.nodes.append((path, kind, major, minor, mode, uid, gid))
        return self

    def hardlink(self, path, target):
        self.hardlinks.append((path, target))
        return self

    def xattr(self, path, name, value):
        self.xattr_rows.append((path, name, value))
        return self

    def mount_point(self, path):
        self.mount_points.append(path)
        return self

    def _write_extension(self, con):
        con.executescript(EXTENSION_SCHEMA)
        con.execute("INSERT INTO manifestInfo(name, value) VALUES('rootfs', '1')")
        for table in ("dirs", "files", "links"):
            cols = "uid = ?, gid = ?" if table == "links" else "mode = ?, uid = ?, gid = ?"
            for (path,) in con.execute("SELECT path FROM %s" % table).fetchall():
                mode, uid, gid = self.owner_mode.get(path, (None, None, None))
                values = (uid, gid) if table == "links" else (mode, uid, gid)
                con.execute("UPDATE %s SET %s WHERE path = ?" % (table, cols), values + (path,))
        con.executemany("INSERT INTO nodes VALUES(?, ?, ?, ?, ?, ?, ?)", self.nodes)
        con.executemany("INSERT INTO hardlinks VALUES(?, ?)", self.hardlinks)
        con.executemany("INSERT INTO xattrs VALUES(?, ?, ?)", self.xattr_rows)
        con.executemany("INSERT INTO mountPoints VALUES(?)", [(p,) for p in self.mount_points])

    def boot_image(self, kind, name, content=None, size=None):
        """The image of one boot type for the board rows: a real image (name,
        content) or, with content None, the row as given (e.g. DoNotChange)."""
        if kind not in BOOT_TYPES:
            raise ValueError("unknown boot image type %r" % kind)
        self.boot[kind] = (name, content, size)
        return self

    def boards(self, rows):
        """systemMap rows (dicts of the six board columns) that every boot
        image is mapped to."""
        self.board_rows = [dict(DEFAULT_BOARD_ROW, **r) for r in rows]
        return self

    def write(self, db_path):
        if os.path.exists(db_path):
            os.unlink(db_path)
        con = sqlite3.connect(str(db_path))
        try:
            schema = SCHEMA
            if self.files_without_rowid:
                schema = schema.replace(
                    "CREATE TABLE files(path TEXT NOT NULL,",
                    "CREATE TABLE files(path TEXT PRIMARY KEY NOT NULL,").replace(
                    "file BLOB);\nCREATE TABLE links", "file BLOB) WITHOUT ROWID;\nCREATE TABLE links")
                assert "WITHOUT ROWID" in schema
            con.executescript(schema)
            con.executemany("INSERT INTO dirs(path, perm) VALUES(?, ?)", self.dirs)
            con.executemany(
                "INSERT INTO files(path, perm, sha1sum, size, file) "
                "VALUES(:path, :perm, :sha1sum, :size, :file)", self.files)
            con.executemany("INSERT INTO links(path, target) VALUES(?, ?)", self.links)
            con.executemany("INSERT INTO system(name, sha1sum, size, file) VALUES(?, ?, ?, ?)",
                            self.system)
            for type_id, kind in enumerate(BOOT_TYPES, start=1):
                con.execute("INSERT INTO fileType(id, type) VALUES(?, ?)", (type_id, kind))
                name, content, size = self.boot[kind] or (DO_NOT_CHANGE, None, 0)
                if content is None:
                    row = (name, "", None, 0 if size is None else size)
                else:
                    row = (name, sha1(content), xz(content),
                           len(content) if size is None else size)
                cur = con.execute(
                    "INSERT INTO systemFile(name, sha1sum, file, size) VALUES(?, ?, ?, ?)", row)
                for board in self.board_rows:
                    con.execute(
                        "INSERT INTO systemMap(systemFileID, file_type, mainboard_id, "
                        "mainboard_rev, mainboard_mod, subboard_id, subboard_rev, subboard_mod) "
                        "VALUES(?, ?, ?, ?, ?, ?, ?, ?)",
                        (cur.lastrowid, type_id, board["mainboard_id"], board["mainboard_rev"],
                         board["mainboard_mod"], board["subboard_id"], board["subboard_rev"],
                         board["subboard_mod"]))
            self._write_extra_boot_rows(con)
            if self.rootfs:
                self._write_extension(con)
            con.commit()
        finally:
            con.close()
        return db_path

    # -- boot image rows of every kind, for the board selection tests --------

    def boot_row(self, type_word, name, content=None, board=None, size=None, sha1sum=None,
                 blob=None):
        """One more systemFile row mapped by one systemMap row (board: the six
        board columns over DEFAULT_BOARD_ROW). type_word may be any fileType
        word ("rootfs" as well); content None gives a row without image."""
        if not hasattr(self, "extra_boot_rows"):
            self.extra_boot_rows = []
        self.extra_boot_rows.append({
            "type": type_word, "name": name,
            "sha1sum": sha1sum if sha1sum is not None else (sha1(content) if content is not None
                                                           else ""),
            "file": blob if blob is not None else (xz(content) if content is not None else None),
            "size": size if size is not None else (len(content) if content is not None else 0),
            "board": dict(DEFAULT_BOARD_ROW, **(board or {})),
        })
        return self

    def system_image(self, name, content, sha1sum=None, size=None):
        """A row of table system: a raw partition image, written byte for byte."""
        self.system.append((name, sha1(content) if sha1sum is None else sha1sum,
                            len(content) if size is None else size, content))
        return self

    def _write_extra_boot_rows(self, con):
        for row in getattr(self, "extra_boot_rows", []):
            found = con.execute("SELECT id FROM fileType WHERE type = ?", (row["type"],)).fetchone()
            type_id = found[0] if found else con.execute(
                "INSERT INTO fileType(type) VALUES(?)", (row["type"],)).lastrowid
            file_id = con.execute(
                "INSERT INTO systemFile(name, sha1sum, file, size) VALUES(?, ?, ?, ?)",
                (row["name"], row["sha1sum"], row["file"], row["size"])).lastrowid
            b = row["board"]
            con.execute(
                "INSERT INTO systemMap(systemFileID, file_type, mainboard_id, mainboard_rev, "
                "mainboard_mod, subboard_id, subboard_rev, subboard_mod) "
                "VALUES(?, ?, ?, ?, ?, ?, ?, ?)",
                (file_id, type_id, b["mainboard_id"], b["mainboard_rev"], b["mainboard_mod"],
                 b["subboard_id"], b["subboard_rev"], b["subboard_mod"]))


def from_tree(host_root, device_root="/", manifest=None):
    """A manifest of everything below host_root, as if it lay at device_root:
    directories, regular files and symbolic links with their modes."""
    m = manifest or Manifest()
    host_root = os.path.abspath(host_root)
    for dirpath, dirnames, filenames in os.walk(host_root):
        dirnames.sort()
        rel = os.path.relpath(dirpath, host_root)
        base = device_root if rel == "." else os.path.join(device_root, rel)
        if rel != ".":
            m.dir(base, stat.S_IMODE(os.lstat(dirpath).st_mode))
        for name in sorted(dirnames + filenames):
            host = os.path.join(dirpath, name)
            device = os.path.join(base, name)
            st = os.lstat(host)
            if stat.S_ISLNK(st.st_mode):
                m.link(device, os.readlink(host))
            elif stat.S_ISREG(st.st_mode):
                with open(host, "rb") as f:
                    m.file(device, f.read(), stat.S_IMODE(st.st_mode))
    return m


# -- running rootcheck on a simulated device ----------------------------------


ROOTCHECK = "/tmp/rootcheck"
DATABASE = "/tmp/filesystem.db"
LOG = "/tmp/upgrade_log"

STAMP = re.compile(r"^\d{5,8} \d\d:\d\d:\d\d - ")

FS_IOC_GETFLAGS = 0x80086601  # _IOR('f', 1, long) on a 64-bit host
FS_IOC_SETFLAGS = 0x40086602  # _IOW('f', 2, long)
FS_COMPR_FL = 0x4

def new_device(device, **kw):
    """A device ready for rootcheck (device: the conftest factory or any
    callable taking Device's keyword arguments): the static program at
    /tmp/rootcheck, flash partitions with the installed boot images, the boot
    volume and an intact configuration sector (tests/system/flash_fixtures.py).
    With the manifest's default "DoNotChange" boot images the run leaves the
    flash as it is and deals with the root filesystem."""
    import flash_fixtures
    return flash_fixtures.flash_device(device, **kw)


class Run:
    def __init__(self, completed, log):
        self.status = completed.returncode
        self.timed_out = getattr(completed, "timed_out", False)
        self.stderr = completed.stderr
        self.log = log
        self.messages = [STAMP.sub("", line) for line in log.split("\n")[:-1]]

    def has(self, message):
        return message in self.messages

    def count(self, message):
        return self.messages.count(message)

    def starting(self, prefix):
        return [m for m in self.messages if m.startswith(prefix)]

    def index(self, message):
        return self.messages.index(message)

    def __repr__(self):
        return "status %s\n%s" % (self.status, self.log)


def run(dev, manifest=None, timeout=180, umask=0o022, argv=None):
    """Writes the manifest to /tmp/filesystem.db, runs rootcheck on it and
    returns its status and the upgrade log it wrote (the log is then removed,
    so that every run is read alone)."""
    if manifest is not None:
        manifest.write(str(dev.path(DATABASE)))
    completed = dev.run(argv or [ROOTCHECK, DATABASE], timeout=timeout, umask=umask)
    log = b""
    if dev.exists(LOG):
        log = dev.read(LOG)
        dev.path(LOG).unlink()
    return Run(completed, log.decode("utf-8", "surrogateescape"))


def compressed(host_path):
    """The inode compression flag of a host path."""
    fd = os.open(str(host_path), os.O_RDONLY | os.O_NOFOLLOW)
    try:
        word = fcntl.ioctl(fd, FS_IOC_GETFLAGS, struct.pack("q", 0))
    finally:
        os.close(fd)
    return bool(struct.unpack("q", word)[0] & FS_COMPR_FL)


def set_compressed(host_path):
    """Sets the inode compression flag of a host path, as rootcheck leaves it."""
    fd = os.open(str(host_path), os.O_RDONLY | os.O_NOFOLLOW)
    try:
        word = struct.unpack("q", fcntl.ioctl(fd, FS_IOC_GETFLAGS, struct.pack("q", 0)))[0]
        fcntl.ioctl(fd, FS_IOC_SETFLAGS, struct.pack("q", word | FS_COMPR_FL))
    finally:
        os.close(fd)


def mode(dev, path):
    return os.lstat(dev.path(path)).st_mode


def inode(dev, path):
    return os.lstat(dev.path(path)).st_ino
