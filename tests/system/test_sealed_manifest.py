"""The sealed read of the manifest: nothing beside the file (a planted rollback
journal, a -wal file), no computed rows (views, virtual tables, triggers,
rows that appear late) and no oversized value decides what rootcheck does.
Each case is judged from a listing of the whole device root before and
after: refused with one line before any change, or exactly what the manifest
says (sqlite3 and hashlib, through treecompare)."""
import hashlib
import os
import shutil
import sqlite3
import stat
import struct
import subprocess
import sys

import pytest

import manifest
import pkgtools
import vornsim
from manifest import DATABASE, LOG, ROOTCHECK, STAMP, Manifest, new_device
from test_hostile_manifest import listing
from treecompare import manifest_differences
from vornsim import standins

REJECTED = "Manifest rejected before any change: "
JOURNAL = DATABASE + "-journal"
WAL = DATABASE + "-wal"
SHM = DATABASE + "-shm"
FWINSTALL = "/usr/bin/fwinstall"
WATCHDOG = standins.DEFAULT_WATCHDOG_PROGRAM
KEY_DIR = vornsim.KEY_DIR
MIB = 1 << 20
BIG = 224
PAGE = 4096
# What the simulated flash and kernel record of the boot volume's attachment.
SIMULATED = ("/.flashsim/", "/sys/", "/dev/ubi")


def signed_rows():
    """What the signed package means the device to get."""
    m = Manifest().dir("/opt", 0o755).dir("/opt/app", 0o755)
    m.file("/opt/app/run", b"#!/bin/sh\necho the package's own\n", 0o755)
    m.link("/opt/app/sh", "/bin/busybox")
    return m


def other_rows():
    """What a planted side file would make of it: a directory open to all,
    and the package's own file never installed."""
    m = Manifest().dir("/opt", 0o755).dir("/opt/app", 0o755).dir("/opt/evil", 0o777)
    m.link("/opt/app/sh", "/bin/busybox")
    return m


def write_db(m, path, page_size=PAGE):
    m.write(str(path))
    con = sqlite3.connect(str(path))
    con.execute("PRAGMA page_size = %d" % page_size)
    con.execute("VACUUM")
    con.close()
    return path


def rollback_journal(other_db):
    """A hot rollback journal that holds every page of other_db: SQLite
    replaying it over any database of that page size leaves other_db."""
    data = open(other_db, "rb").read()
    pages = len(data) // PAGE
    nonce = 0
    header = struct.pack(">8sIIIII", bytes.fromhex("d9d505f920a163d7"), pages, nonce, pages, 512, PAGE)
    out = bytearray(header.ljust(512, b"\0"))
    for number in range(1, pages + 1):
        page = data[(number - 1) * PAGE:number * PAGE]
        checksum = nonce
        i = PAGE - 200
        while i > 0:
            checksum = (checksum + page[i]) & 0xFFFFFFFF
            i -= 200
        out += struct.pack(">I", number) + page + struct.pack(">I", checksum)
    return bytes(out)


def wal_mode(db):
    con = sqlite3.connect(str(db))
    assert con.execute("PRAGMA journal_mode = WAL").fetchone()[0] == "wal"
    con.close()
    return db


def planted_wal(wal_db, other, tmp_path):
    """A -wal file whose committed frames turn (a copy of) wal_db into other's
    rows: written by a process that ends without a checkpoint."""
    work = tmp_path / "wal-work.db"
    shutil.copyfile(wal_db, work)
    source = write_db(other, tmp_path / "wal-other.db")
    code = """
import os, sqlite3, sys
con = sqlite3.connect(sys.argv[1], isolation_level=None)
con.execute("PRAGMA wal_autocheckpoint = 0")
con.execute("ATTACH ? AS other", (sys.argv[2],))
con.execute("BEGIN")
for table in ("dirs", "files", "links"):
    con.execute("DELETE FROM main.%s" % table)
    con.execute("INSERT INTO main.%s SELECT * FROM other.%s" % (table, table))
con.execute("COMMIT")
os._exit(0)
"""
    subprocess.run([sys.executable, "-c", code, str(work), str(source)], check=True)
    return (tmp_path / "wal-work.db-wal").read_bytes()


def messages_of(text):
    return [STAMP.sub("", line) for line in text.split("\n")[:-1]]


@pytest.fixture
def dev(device):
    return new_device(device)


EARLIER = b"20261220 10:00:00 - line of an earlier upgrade\n"


def run_rootcheck(dev):
    """rootcheck's status and the lines it logged (the log is there before,
    so that its directory does not change)."""
    dev.write(LOG, EARLIER)
    completed = dev.run([ROOTCHECK, DATABASE], timeout=120)
    log = dev.read(LOG)
    assert log.startswith(EARLIER)
    return completed.returncode, messages_of(log[len(EARLIER):].decode("utf-8", "surrogateescape"))


def assert_refused_unchanged(dev, line, planted=()):
    dev.write(LOG, EARLIER)
    before = listing(dev.root)
    status, messages = run_rootcheck(dev)
    assert status == 1, messages
    assert messages[-2:] == [line, "IMX6 FSValidator incomplete"], messages
    assert listing(dev.root) == before
    for side in (JOURNAL, WAL, SHM):
        assert not dev.exists(side) or side in planted, side


# -- side files, through rootcheck alone ----------------------------------------

def test_planted_journal_is_never_replayed(dev, tmp_path):
    """A hot journal beside the manifest holds the pages of another one:
    rootcheck carries out the manifest file itself."""
    good = write_db(signed_rows(), tmp_path / "good.db")
    other = write_db(other_rows(), tmp_path / "other.db")
    dev.install(good, DATABASE, mode=0o644)
    dev.write(JOURNAL, rollback_journal(other))
    dev.write(LOG, EARLIER)
    before = listing(dev.root)

    status, messages = run_rootcheck(dev)

    assert status == 0, messages
    assert manifest_differences(good, dev.root) == []
    assert not dev.exists("/opt/evil")
    assert dev.read(DATABASE) == good.read_bytes()
    after = listing(dev.root)
    assert sorted(p for p in set(after) - set(before) if not p.startswith(SIMULATED)) == ["/opt", "/opt/app", "/opt/app/run", "/opt/app/sh"]


def test_planted_journal_really_replays_into_the_other_manifest(tmp_path):
    """The journal of the case above is hot: SQLite itself, opening the
    database for writing, rolls it back into the other manifest."""
    good = write_db(signed_rows(), tmp_path / "good.db")
    other = write_db(other_rows(), tmp_path / "other.db")
    (tmp_path / "good.db-journal").write_bytes(rollback_journal(other))
    con = sqlite3.connect(str(good))
    assert [r[0] for r in con.execute("SELECT path FROM dirs ORDER BY path")] == [
        "/opt", "/opt/app", "/opt/evil"]
    con.close()


def test_wal_mode_manifest_with_planted_wal_is_refused(dev, tmp_path):
    good = wal_mode(write_db(signed_rows(), tmp_path / "good.db"))
    wal = planted_wal(good, other_rows(), tmp_path)
    dev.install(good, DATABASE, mode=0o644)
    dev.write(WAL, wal)
    assert_refused_unchanged(dev, REJECTED + '"/tmp/filesystem.db" is not in rollback-journal mode (WAL)', (WAL,))
    assert dev.read(WAL) == wal


def fwpack_run(*args):
    return subprocess.run([str(vornsim.find_program("fwpack"))] + [str(a) for a in args],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)


def truncated(path):
    with open(path, "wb") as f:
        f.write(b"SQLite format 3\0" + bytes(40))


@pytest.mark.parametrize("make, inspect_line, rootcheck_line", [
    (os.mkfifo, "fwpack: error: {} is not a regular file", "Unable to find database"),
    (os.mkdir, "fwpack: error: {} is not a regular file", "Unable to find database"),
    (truncated, "fwpack: error: " + REJECTED + '"{}" is not an SQLite database',
     REJECTED + '"/tmp/filesystem.db" is not an SQLite database'),
], ids=["fifo", "directory", "truncated"])
def test_manifest_that_is_not_a_plain_database_file_is_refused(dev, make, inspect_line, rootcheck_line):
    """Neither rootcheck nor fwpack inspect waits on a FIFO or reads what is
    not a whole database file."""
    path = dev.path(DATABASE)
    make(path)
    r = fwpack_run("inspect", path)
    assert r.returncode == 1
    assert r.stderr.decode().splitlines() == [inspect_line.format(path)]
    assert_refused_unchanged(dev, rootcheck_line)


# -- computed rows ----------------------------------------------------------------

TABLES = ("dirs", "files", "links", "system", "systemFile", "fileType", "systemMap")


def replace_table(db, table, how):
    con = sqlite3.connect(str(db))
    con.execute('ALTER TABLE "%s" RENAME TO "stored_%s"' % (table, table))
    columns = [r[1] for r in con.execute('PRAGMA table_info("stored_%s")' % table)]
    if how == "view":
        con.execute('CREATE VIEW "%s" AS SELECT * FROM "stored_%s"' % (table, table))
    else:
        con.execute('CREATE VIRTUAL TABLE "%s" USING fts4(%s)' % (table, ", ".join(columns)))
        con.execute('INSERT INTO "%s" SELECT * FROM "stored_%s"' % (table, table))
    con.commit()
    con.close()


@pytest.mark.parametrize("table", TABLES)
@pytest.mark.parametrize("how", ["view", "virtual"])
def test_computed_table_in_place_of_a_table_is_refused(dev, table, how):
    db = dev.path(DATABASE)
    write_db(signed_rows(), db)
    replace_table(db, table, how)
    if how == "view":
        line = 'schema object "%s" is a view: only plain tables are read' % table
    else:
        line = 'table "%s" is a virtual table: only plain tables are read' % table
    assert_refused_unchanged(dev, REJECTED + line)


@pytest.mark.parametrize("table", TABLES)
def test_trigger_on_a_table_is_refused(dev, table):
    db = dev.path(DATABASE)
    write_db(signed_rows(), db)
    con = sqlite3.connect(str(db))
    con.execute('CREATE TRIGGER "on_%s" AFTER DELETE ON "%s" BEGIN SELECT 1; END' % (table, table))
    con.commit()
    con.close()
    assert_refused_unchanged(dev, REJECTED + 'schema object "on_%s" is a trigger: only plain tables are read' % table)


def test_generated_column_is_refused(dev):
    db = dev.path(DATABASE)
    write_db(signed_rows(), db)
    con = sqlite3.connect(str(db))
    con.executescript("""
        ALTER TABLE links RENAME TO stored_links;
        CREATE TABLE links(stored TEXT, path TEXT GENERATED ALWAYS AS (stored) VIRTUAL, target TEXT);
        INSERT INTO links(stored, target) SELECT path, target FROM stored_links;
    """)
    con.close()
    assert_refused_unchanged(dev, REJECTED + 'column "path" of table "links" is generated: only stored values are read')


def test_rows_that_appear_after_the_check_are_refused(dev):
    """A view whose rows depend on the time: the whole-manifest check would
    see the harmless ones, later passes a directory in /dev and a link where
    the upgrade marker stands."""
    db = dev.path(DATABASE)
    write_db(signed_rows(), db)
    con = sqlite3.connect(str(db))
    con.executescript("""
        ALTER TABLE dirs RENAME TO stored_dirs;
        ALTER TABLE links RENAME TO stored_links;
        CREATE VIEW dirs AS SELECT * FROM stored_dirs UNION ALL
            SELECT '/dev/late', 511 WHERE julianday('now') > julianday('2000-01-01');
        CREATE VIEW links AS SELECT * FROM stored_links UNION ALL
            SELECT '/etc/upgrade_started', '/tmp/rootcheck' WHERE random() % 2 = 0;
    """)
    con.close()
    assert_refused_unchanged(dev, REJECTED + 'schema object "dirs" is a view: only plain tables are read')


# -- long and huge values -----------------------------------------------------------

def insert(db, sql, params):
    con = sqlite3.connect(str(db))
    con.execute(sql, params)
    con.commit()
    con.close()


DIGEST = "0123456789abcdef0123456789abcdef01234567"
HUGE = 3 * MIB


@pytest.mark.parametrize("sql, params, line", [
    ("INSERT INTO links(path, target) VALUES(?, ?)", ("/opt/app/long", "a/" * 2048),
     'links row "/opt/app/long": target is longer than 4095 bytes'),
    ("INSERT INTO links(path, target) VALUES(?, ?)", ("/opt/app/huge", "a" * HUGE),
     "links row 2: a value is longer than 65536 bytes"),
    ("INSERT INTO files(path, perm, sha1sum, size, file) VALUES(?, 420, ?, 1, x'00')",
     ("/opt/" + "p/" * 40000 + "x", DIGEST), "files row 2: a value is longer than 65536 bytes"),
    ("INSERT INTO files(path, perm, sha1sum, size, file) VALUES(?, 420, ?, 1, x'00')",
     ("/opt/app/digest", "0" * HUGE), "files row 2: a value is longer than 65536 bytes"),
    ("UPDATE systemFile SET sha1sum = ? WHERE id = ?", ("f" * HUGE, 2),
     "systemFile row 2: a value is longer than 65536 bytes"),
    ("INSERT INTO dirs(path, perm) VALUES(?, ?)", ("/opt/" + "d" * HUGE, 0o755),
     "dirs row 3: a value is longer than 65536 bytes"),
], ids=["target-4096", "target-huge", "path-over-64k", "digest-huge", "boot-digest-huge", "dir-huge"])
def test_oversized_value_is_refused_with_one_line(dev, sql, params, line):
    db = dev.path(DATABASE)
    write_db(signed_rows(), db)
    insert(db, sql, params)
    assert_refused_unchanged(dev, REJECTED + line)


def open_below(root, path):
    """The directory of path under root, opened component by component
    without following links (a path may be longer than the host's PATH_MAX),
    and its last component."""
    parts = path.strip("/").split("/")
    fd = os.open(str(root), os.O_RDONLY | os.O_DIRECTORY)
    for part in parts[:-1]:
        next_fd = os.open(part, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=fd)
        os.close(fd)
        fd = next_fd
    return fd, parts[-1]


def test_paths_longer_than_path_max_still_install(dev):
    """The value bound is far above PATH_MAX: a file 4,300 bytes deep and a
    link target of 4,000 bytes install as their rows say."""
    m = signed_rows()
    path = "/opt"
    while len(path) < 4300:
        path += "/" + "d" * 200
        m.dir(path, 0o750)
    content = b"deep content\n"
    m.file(path + "/deep", content, 0o640)
    target = "../" * 3 + "x" * 3991
    m.link(path + "/deeplink", target)
    write_db(m, dev.path(DATABASE))
    status, messages = run_rootcheck(dev)
    assert status == 0, messages
    fd, leaf = open_below(dev.root, path + "/deep")
    try:
        st = os.stat(leaf, dir_fd=fd, follow_symlinks=False)
        assert stat.S_ISREG(st.st_mode) and stat.S_IMODE(st.st_mode) == 0o640
        file_fd = os.open(leaf, os.O_RDONLY | os.O_NOFOLLOW, dir_fd=fd)
        with os.fdopen(file_fd, "rb") as f:
            assert hashlib.sha1(f.read()).hexdigest() == hashlib.sha1(content).hexdigest()
        assert os.readlink("deeplink", dir_fd=fd) == target
    finally:
        os.close(fd)


# -- side files, through fwinstall ------------------------------------------------------

def fwpack(*args):
    r = subprocess.run([str(vornsim.find_program("fwpack"))] + [str(a) for a in args],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
    assert r.returncode == 0, (args, r.stderr.decode())


def package_bytes(db_bytes, tmp_path, key):
    """An upgrade package of the real validator and db_bytes as its manifest,
    written by the independent writer (pkgtools), signed with key when given."""
    contents = [bytes(26 * MIB), b"inner file one", vornsim.find_program("rootcheck").read_bytes(), db_bytes]
    total = sum(len(c) for c in contents) + (64 if key else 0)
    data = pkgtools.build_package([pkgtools.Inner(b"", c) for c in contents], total=total, version=3,
                                  upgrade_name=b"vorn-upgrade", release_name=b"2.0.0.0",
                                  file_date=b"20261220", upgrade_id=4711)
    if key:
        digest = tmp_path / "digest.bin"
        digest.write_bytes(hashlib.sha512(data).digest())
        signature = subprocess.run(["openssl", "pkeyutl", "-sign", "-inkey", str(key), "-rawin", "-in",
                                    str(digest)], check=True, stdout=subprocess.PIPE).stdout
        inner = pkgtools.Inner(pkgtools.SIGNATURE_LABEL, signature)
        data += pkgtools.inner_header(inner) + inner.content
    return data


def key_pair(tmp_path):
    private, public = tmp_path / "k.key", tmp_path / "k.pem"
    subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", str(private)], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["openssl", "pkey", "-in", str(private), "-pubout", "-out", str(public)], check=True,
                   stdout=subprocess.DEVNULL)
    return private, public


def fwinstall_device(device, db, tmp_path, signed):
    """A device with fwinstall and the stand-ins, and on its RAM disk a
    package carrying the manifest db: signed by a key the device trusts, or
    unsigned with no key installed."""
    dev = manifest.new_device(device, size_mib=BIG)
    dev.install_program("fwinstall", FWINSTALL)
    standins.install(dev, watchdog_program=WATCHDOG)
    os.makedirs(dev.path("/tmp/ramdisk"), exist_ok=True)
    key = None
    if signed:
        key, public = key_pair(tmp_path)
        dev.install(public, KEY_DIR + "/release.pem", mode=0o644)
    dev.write("/tmp/ramdisk/udpackage", package_bytes(db.read_bytes(), tmp_path, key))
    return dev


def fwinstall_log(dev):
    r = standins.session(dev, [FWINSTALL, WATCHDOG], timeout=300)
    assert not r.timed_out
    return messages_of(dev.read("/var/log/upgrade_log").decode("utf-8", "surrogateescape"))


@pytest.mark.parametrize("signed", [True, False], ids=["key installed", "no key"])
def test_planted_journal_through_fwinstall(device, tmp_path, signed):
    good = write_db(signed_rows(), tmp_path / "good.db")
    other = write_db(other_rows(), tmp_path / "other.db")
    dev = fwinstall_device(device, good, tmp_path, signed)
    dev.write(JOURNAL, rollback_journal(other))

    log = fwinstall_log(dev)

    assert ("Package signature verified with /etc/vorn/package-keys/release.pem" in log) == signed
    assert log[-2:] == ["Successful firmware upgrade", ""], log
    assert manifest_differences(good, dev.root) == []
    assert not dev.exists("/opt/evil")
    assert not dev.exists(JOURNAL)


@pytest.mark.parametrize("signed", [True, False], ids=["key installed", "no key"])
def test_wal_mode_manifest_through_fwinstall_is_refused(device, tmp_path, signed):
    good = wal_mode(write_db(signed_rows(), tmp_path / "good.db"))
    wal = planted_wal(good, other_rows(), tmp_path)
    dev = fwinstall_device(device, good, tmp_path, signed)
    dev.write(WAL, wal)
    before = {p: e for p, e in listing(dev.root).items() if p.startswith("/opt")}

    log = fwinstall_log(dev)

    assert REJECTED + '"/tmp/filesystem.db" is not in rollback-journal mode (WAL)' in log, log
    assert log[-2:] == ["Unsuccessful firmware upgrade", ""], log
    assert {p: e for p, e in listing(dev.root).items() if p.startswith("/opt")} == before == {}
    assert not dev.exists(WAL)
