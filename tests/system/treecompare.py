"""Judges of a device's root filesystem that share no code with the programs:
rsync against a source tree, and plain Python (sqlite3, hashlib, lstat,
readlink, getxattr) against a manifest database.

Both leave out what is not the tree's: the contents of the mount points
(a device mounts other filesystems there) and the sandbox's own files.
"""
import hashlib
import os
import sqlite3
import stat
import subprocess

MOUNT_POINTS = ("/dev", "/proc", "/sys", "/run", "/tmp", "/boot")
SANDBOX_OWN = ("/.vornsim", "/.flashsim")
# Names the programs give an entry while they put it in place.
STAGING_SUFFIXES = (".tmp", ".tmplink", ".tmpdir", ".tmpnode", ".tmphard", ".new")
CARRIED_XATTR_PREFIXES = ("security.", "user.")


def rsync_differences(source, dest, mount_points=MOUNT_POINTS, exclude=(), delete=False):
    """What rsync would change to make dest look like source: one itemized
    line per entry that differs in kind, content (by checksum), permissions
    with set-id and sticky bits, numeric owner and group, device numbers,
    hard links, ACLs or extended attributes. Entries only dest has are not
    differences unless delete is set (rsync --delete: "*deleting PATH"); the
    excluded paths are then neither compared nor deleted. [] when the two
    agree."""
    # --force: an entry of another kind where a non-empty directory stands is
    # itemized like any other difference rather than refused.
    args = ["rsync", "-rlpgoDHAXc", "--dry-run", "--itemize-changes", "--numeric-ids", "--force"]
    if delete:
        args.append("--delete")
    for m in mount_points:
        args += ["--exclude", m.rstrip("/") + "/*"]
    for e in SANDBOX_OWN + tuple(exclude):
        args += ["--exclude", e]
    args += [str(source).rstrip("/") + "/", str(dest).rstrip("/") + "/"]
    r = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if r.returncode != 0:
        raise AssertionError("rsync failed (%d): %s" % (r.returncode,
                                                       r.stderr.decode(errors="replace")))
    return [line for line in r.stdout.decode(errors="surrogateescape").splitlines()
            if line.strip()]


def staging_entries(root, skip=SANDBOX_OWN):
    """Device paths below root whose names end like a staging entry."""
    found = []
    root = str(root)
    for base, dirs, files in os.walk(root):
        rel = "/" + os.path.relpath(base, root)
        if rel == "/.":
            rel = "/"
            dirs[:] = [d for d in dirs if "/" + d not in skip]
        for name in dirs + files:
            if name.endswith(STAGING_SUFFIXES):
                found.append(os.path.join(rel, name))
    return sorted(found)


def _columns(con, table):
    return {row[1] for row in con.execute("PRAGMA table_info(%s)" % table)}


def _table(con, table):
    return con.execute("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?",
                       (table,)).fetchone() is not None


def _rows(con, table, wanted):
    have = _columns(con, table)
    cols = [c for c in wanted if c in have]
    for row in con.execute("SELECT %s FROM %s" % (", ".join(cols), table)):
        yield dict(zip(cols, row))


def _sha1(path):
    h = hashlib.sha1()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


class _Judge:
    def __init__(self, root, con):
        self.root = str(root)
        self.con = con
        self.problems = []
        extension = _table(con, "manifestInfo") and con.execute(
            "SELECT value FROM manifestInfo WHERE name='rootfs'").fetchone() == ("1",)
        self.extension = bool(extension)
        self.mount_points = set()
        if self.extension and _table(con, "mountPoints"):
            self.mount_points = {r[0] for r in con.execute("SELECT path FROM mountPoints")}

    def host(self, path):
        return os.path.join(self.root, path.lstrip("/"))

    def below_mount_point(self, path):
        return any(path.startswith(m.rstrip("/") + "/") for m in self.mount_points)

    def lstat(self, path, kind_test, kind):
        # Every directory on the way must be one: a link there leads elsewhere.
        parts = path.strip("/").split("/")
        for i in range(1, len(parts)):
            sub = "/" + "/".join(parts[:i])
            try:
                if not stat.S_ISDIR(os.lstat(self.host(sub)).st_mode):
                    self.problems.append("%s: %s on its way is not a directory" % (path, sub))
                    return None
            except FileNotFoundError:
                self.problems.append("%s: missing" % path)
                return None
        try:
            st = os.lstat(self.host(path))
        except FileNotFoundError:
            self.problems.append("%s: missing" % path)
            return None
        if not kind_test(st.st_mode):
            self.problems.append("%s: not a %s (mode %o)" % (path, kind, st.st_mode))
            return None
        return st

    def attributes(self, path, st, row):
        if "perm" in row and row["perm"] is not None and stat.S_IMODE(st.st_mode) & 0o777 != row["perm"]:
            self.problems.append("%s: permissions %o, manifest %o" % (path, st.st_mode & 0o777, row["perm"]))
        if not self.extension:
            return
        if row.get("mode") is not None and stat.S_IMODE(st.st_mode) != row["mode"]:
            self.problems.append("%s: mode %04o, manifest %04o" % (path, stat.S_IMODE(st.st_mode), row["mode"]))
        for key, value in (("uid", st.st_uid), ("gid", st.st_gid)):
            if row.get(key) is not None and value != row[key]:
                self.problems.append("%s: %s %d, manifest %d" % (path, key, value, row[key]))

    def judge(self):
        for row in _rows(self.con, "dirs", ("path", "perm", "mode", "uid", "gid")):
            st = self.lstat(row["path"], stat.S_ISDIR, "directory")
            if st is not None and row["path"] not in self.mount_points:
                self.attributes(row["path"], st, row)
        for row in _rows(self.con, "files", ("path", "perm", "sha1sum", "mode", "uid", "gid")):
            st = self.lstat(row["path"], stat.S_ISREG, "regular file")
            if st is None:
                continue
            self.attributes(row["path"], st, row)
            if _sha1(self.host(row["path"])) != row["sha1sum"]:
                self.problems.append("%s: content differs" % row["path"])
        for row in _rows(self.con, "links", ("path", "target", "uid", "gid")):
            st = self.lstat(row["path"], stat.S_ISLNK, "symbolic link")
            if st is None:
                continue
            if os.readlink(self.host(row["path"])) != row["target"]:
                self.problems.append("%s: link to %s, manifest %s" % (
                    row["path"], os.readlink(self.host(row["path"])), row["target"]))
            self.attributes(row["path"], st, row)
        if not self.extension:
            return self.problems
        if _table(self.con, "hardlinks"):
            for path, target in self.con.execute("SELECT path, target FROM hardlinks"):
                st = self.lstat(path, stat.S_ISREG, "regular file")
                other = self.lstat(target, stat.S_ISREG, "regular file")
                if st is not None and other is not None and (st.st_dev, st.st_ino) != (other.st_dev, other.st_ino):
                    self.problems.append("%s: not a hard link of %s" % (path, target))
        if _table(self.con, "nodes"):
            kinds = {"char": stat.S_ISCHR, "block": stat.S_ISBLK, "fifo": stat.S_ISFIFO}
            for row in _rows(self.con, "nodes", ("path", "kind", "major", "minor", "mode", "uid", "gid")):
                if self.below_mount_point(row["path"]):
                    continue
                st = self.lstat(row["path"], kinds[row["kind"]], row["kind"] + " node")
                if st is None:
                    continue
                self.attributes(row["path"], st, row)
                if row["kind"] != "fifo" and (os.major(st.st_rdev), os.minor(st.st_rdev)) != (row["major"], row["minor"]):
                    self.problems.append("%s: device %d:%d, manifest %d:%d" % (
                        row["path"], os.major(st.st_rdev), os.minor(st.st_rdev), row["major"], row["minor"]))
        if _table(self.con, "xattrs"):
            self.judge_xattrs()
        return self.problems

    def judge_xattrs(self):
        wanted = {}
        for path, name, value in self.con.execute("SELECT path, name, value FROM xattrs"):
            wanted.setdefault(path, {})[name] = bytes(value)
        carriers = [r[0] for r in self.con.execute("SELECT path FROM files UNION SELECT path FROM dirs")]
        if _table(self.con, "nodes"):
            carriers += [r[0] for r in self.con.execute("SELECT path FROM nodes")]
        for path in carriers:
            if path in self.mount_points or self.below_mount_point(path):
                continue
            host = self.host(path)
            try:
                names = os.listxattr(host, follow_symlinks=False)
            except OSError:
                continue  # missing or of the wrong kind: reported above
            have = {n: os.getxattr(host, n, follow_symlinks=False) for n in names
                    if n.startswith(CARRIED_XATTR_PREFIXES)}
            if have != wanted.get(path, {}):
                self.problems.append("%s: xattrs %r, manifest %r" % (path, sorted(have),
                                                                     sorted(wanted.get(path, {}))))


def manifest_differences(db_path, root):
    """What of the manifest at db_path the tree at root does not hold: a list
    of texts, [] when every row is matched. Reads the base tables, and with
    the root-filesystem marker also modes, owners, hard links, nodes and
    extended attributes. Mount points are checked for existence only."""
    con = sqlite3.connect("file:%s?mode=ro" % db_path, uri=True)
    try:
        return _Judge(root, con).judge()
    finally:
        con.close()
