"""rootcheck on a simulated device: the root filesystem brought into line with
manifests that the tests build themselves (tests/system/manifest.py)."""
import os
import sqlite3
import stat

import pytest

from manifest import (DATABASE, ROOTCHECK, Manifest, compressed, inode, mode, multi_stream,
                      new_device, run, set_compressed, sha1, xz)

APP = "/opt/app"


def app_manifest():
    """A small tree under /opt/app: nested directories, files, links."""
    m = Manifest()
    m.dir("/opt", 0o755).dir(APP, 0o755).dir(APP + "/bin", 0o755).dir(APP + "/etc", 0o750)
    m.file(APP + "/bin/tool", b"#!/bin/sh\necho tool\n", 0o755)
    m.file(APP + "/etc/tool.conf", b"level=3\n" * 200, 0o640)
    m.file(APP + "/empty", b"", 0o644)
    m.link(APP + "/bin/sh", "/bin/busybox")
    m.link(APP + "/conf", "etc/tool.conf")
    return m


def assert_matches(dev, m):
    """Every row of the manifest holds on the device."""
    for path, perm in m.dirs:
        st = os.lstat(dev.path(path))
        assert stat.S_ISDIR(st.st_mode), path
        assert stat.S_IMODE(st.st_mode) == perm, path
        assert compressed(dev.path(path)), path
    for row in m.files:
        st = os.lstat(dev.path(row["path"]))
        assert stat.S_ISREG(st.st_mode), row["path"]
        assert stat.S_IMODE(st.st_mode) == row["perm"], row["path"]
        assert sha1(dev.read(row["path"])) == row["sha1sum"], row["path"]
        assert compressed(dev.path(row["path"])), row["path"]
    for path, target in m.links:
        assert os.readlink(dev.path(path)) == target, path


def assert_incomplete(r, remains):
    """The run ended with exit 1 and one line saying what is still wrong."""
    assert r.status == 1, r
    assert r.messages[-2:] == [remains, "IMX6 FSValidator incomplete"], r


def leftovers(dev, top="/opt"):
    """Temporary copies left anywhere below top."""
    found = []
    for dirpath, dirnames, filenames in os.walk(dev.path(top)):
        found += [os.path.join(dirpath, n) for n in dirnames + filenames
                  if n.endswith(".tmp") or n.endswith(".tmplink") or
                  n.endswith((".tmpdir", ".tmpnode", ".tmphard"))]
    return found


@pytest.fixture
def dev(device):
    return new_device(device)


# -- the program's entry and exit status ---------------------------------------

def test_without_argument_logs_the_program_name_and_exits_1(dev):
    r = run(dev, argv=[ROOTCHECK])
    assert r.status == 1
    assert r.messages == ["IMX6 FSValidator: V0.1.3: FS Validator started",
                          ROOTCHECK + ": No filesystem db specified"]


@pytest.mark.parametrize("argument, message", [
    ("", "FSValidator: No filesystem db specified"),
    ("/etc", "Unable to find database"),
    ("/tmp/none.db", "Unable to find database"),
])
def test_unusable_database_argument_ends_the_run(dev, argument, message):
    r = run(dev, argv=[ROOTCHECK, argument])
    assert r.status == 1
    assert r.messages == ["IMX6 FSValidator: V0.1.3: FS Validator started",
                          "FSUpg: V0.1.3: FS Upgrader started", message,
                          "IMX6 FSValidator incomplete"]


# -- whole runs ----------------------------------------------------------------

def test_fresh_install_into_an_empty_tree(dev):
    m = app_manifest()
    r = run(dev, m)
    assert r.status == 0, r
    assert_matches(dev, m)
    assert leftovers(dev) == []
    for a, b in [("Beginning filesystem validation", "Beginning filesystem update"),
                 ("Beginning filesystem update", "Updated directory structure"),
                 ("Updated directory structure", "Updated /lib/modules"),
                 ("Updated /lib/modules", "Extracted rootfs"),
                 ("Extracted rootfs", "Updated filesystem"),
                 ("Updated filesystem", "Repaired Links"),
                 ("Repaired Links", "Initial validation pass complete"),
                 ("Initial validation pass complete", "Revalidated the system"),
                 ("Revalidated the system", "Updated system"),
                 ("Updated system", "IMX6 FSValidator finished successfully")]:
        assert r.index(a) < r.index(b), (a, b)
    assert r.has("Extracted 3 of 3 updated files")
    assert r.messages[-1] == "IMX6 FSValidator finished successfully"
    # After the repairs nothing is left: the last report has its first line only.
    assert r.messages[-2].startswith("Checked ")
    assert " required updates. Extra space required was " in r.messages[-2]


def test_second_run_rewrites_nothing(dev):
    m = app_manifest()
    assert run(dev, m).status == 0
    before = {row["path"]: inode(dev, row["path"]) for row in m.files}
    before.update({path: inode(dev, path) for path, _ in m.links})
    r = run(dev, m)
    assert r.status == 0, r
    after = {path: inode(dev, path) for path in before}
    assert after == before
    assert r.starting("Attempting to write ") == []
    assert r.starting("Extracted ") == ["Extracted rootfs"]
    # The counters add the revalidation to the first pass: 9 rows twice.
    assert r.has("Checked 18 files, 0 required updates. Extra space required was 0")


def test_files_outside_the_manifest_are_left_alone(dev):
    dev.write(APP + "/local.data", b"mine", mode=0o600)
    dev.write("/etc/keep.conf", b"keep", mode=0o644)
    r = run(dev, app_manifest())
    assert r.status == 0, r
    assert dev.read(APP + "/local.data") == b"mine"
    assert stat.S_IMODE(mode(dev, APP + "/local.data")) == 0o600
    assert dev.read("/etc/keep.conf") == b"keep"


# -- differences in files ------------------------------------------------------

def plant_no_flag(dev, path, content, perm):
    dev.write(path, content, mode=perm)  # a new file carries no compression flag


def plant_flagged(dev, path, content, perm):
    dev.write(path, content, mode=perm)
    set_compressed(dev.path(path))


FILE_CASES = {
    # name: (planted content, planted mode, flag, replaced)
    "content": (b"#!/bin/sh\necho TOOL\n", 0o755, True, True),
    "size": (b"#!/bin/sh\necho tool and more\n", 0o755, True, True),
    "compression flag": (b"#!/bin/sh\necho tool\n", 0o755, False, True),
    "permission": (b"#!/bin/sh\necho tool\n", 0o700, True, False),
}


@pytest.mark.parametrize("case", sorted(FILE_CASES))
def test_file_difference_is_repaired(dev, case):
    content, perm, flag, replaced = FILE_CASES[case]
    m = app_manifest()
    for d in ("/opt", APP, APP + "/bin"):
        os.makedirs(dev.path(d), exist_ok=True)
    path = APP + "/bin/tool"
    (plant_flagged if flag else plant_no_flag)(dev, path, content, perm)
    assert compressed(dev.path(path)) == flag, "the sandbox keeps the flag as planted"
    old = inode(dev, path)
    r = run(dev, m)
    assert r.status == 0, r
    assert_matches(dev, m)
    # A permission difference is repaired in place; the others by a new copy.
    assert (inode(dev, path) != old) == replaced
    assert r.has("Attempting to write " + path)


# -- directories ---------------------------------------------------------------

def test_directories_missing_wrong_and_nested(dev):
    m = Manifest().dir("/opt", 0o755).dir("/opt/a", 0o700).dir("/opt/a/b", 0o755)
    m.dir("/opt/a/b/c", 0o750).dir("/srv", 0o711)
    os.makedirs(dev.path("/srv"))
    os.chmod(dev.path("/srv"), 0o755)
    r = run(dev, m)
    assert r.status == 0, r
    assert_matches(dev, m)
    assert r.has("Created /opt/a/b/c")
    assert r.has("Correctly repaired permissions on /srv")


def test_directory_without_parent_stays_unrepaired_and_the_run_ends_incomplete(dev):
    m = Manifest().dir("/nowhere/child", 0o755)
    r = run(dev, m)
    assert_incomplete(r, "Device differs from the manifest: 1 directories, 0 files, 0 links")
    assert r.count("ERROR: Unable to create /nowhere/child") == 2
    assert r.messages[-3] == "1 directories were not updated"
    assert not dev.exists("/nowhere")


def test_perm_511_under_umask_022_is_fixed_by_the_second_repairs(dev):
    m = Manifest().dir("/opt", 0o755).dir("/opt/open", 0o777)
    r = run(dev, m, umask=0o022)
    assert r.status == 0, r
    assert stat.S_IMODE(mode(dev, "/opt/open")) == 0o777
    assert r.index("Revalidated the system") < r.index("Correctly repaired permissions on /opt/open")
    assert r.has("Repaired directory structure")


# -- links ---------------------------------------------------------------------

def plant_nothing(dev, path):
    pass


def plant_other_link(dev, path):
    os.symlink("/bin/false", dev.path(path))


def plant_regular_file(dev, path):
    dev.write(path, b"#!/bin/sh\n", mode=0o755)


def plant_directory(dev, path):
    os.makedirs(dev.path(path))


LINK_CASES = [
    ("missing", plant_nothing, "/bin/busybox", True),
    ("pointing elsewhere", plant_other_link, "/bin/busybox", True),
    ("regular file in place", plant_regular_file, "/bin/busybox", True),
    ("relative target", plant_other_link, "../../bin/busybox", True),
    ("dangling target", plant_nothing, "/no/such/target", True),
    # A directory is an entry of another kind: exchanged for the link, then removed.
    ("directory in place", plant_directory, "/bin/busybox", True),
]


@pytest.mark.parametrize("name, plant, target, repaired", LINK_CASES,
                         ids=[c[0] for c in LINK_CASES])
def test_link_repair(dev, name, plant, target, repaired):
    m = Manifest().dir("/opt", 0o755).dir(APP, 0o755).link(APP + "/sh", target)
    os.makedirs(dev.path(APP), exist_ok=True)
    plant(dev, APP + "/sh")
    r = run(dev, m)
    if repaired:
        assert r.status == 0, r
        assert os.readlink(dev.path(APP + "/sh")) == target
        assert r.has("Successfully linked  %s/sh to %s" % (APP, target))
    else:
        assert_incomplete(r, "Device differs from the manifest: 0 directories, 0 files, 1 links")
        assert stat.S_ISDIR(mode(dev, APP + "/sh"))
        assert r.has("ERROR: Unable to create %s/sh" % APP)
        assert r.messages[-3] == "1 links were not updated"
    assert leftovers(dev) == []


def test_link_to_the_shell_is_replaced_in_place(dev):
    """/bin/sh pointing elsewhere is renamed over, and the shell still works."""
    os.unlink(dev.path("/bin/sh"))
    os.symlink("busybox", dev.path("/bin/sh"))
    m = Manifest().link("/bin/sh", "/bin/busybox")
    r = run(dev, m)
    assert r.status == 0, r
    assert os.readlink(dev.path("/bin/sh")) == "/bin/busybox"
    assert dev.sh("echo still here").stdout == b"still here\n"


# -- unusual names and contents ------------------------------------------------

def test_names_with_spaces_and_quotes(dev):
    odd = APP + "/it's a \"dir\""
    m = Manifest().dir("/opt", 0o755).dir(APP, 0o755).dir(odd, 0o755)
    m.file(odd + "/file; rm -rf $HOME `x`", b"quoted\n", 0o644)
    m.link(odd + "/link 'one'", "file; rm -rf $HOME `x`")
    r = run(dev, m)
    assert r.status == 0, r
    assert_matches(dev, m)


def test_multi_stream_blob_decodes_to_the_concatenation(dev):
    parts = [b"first stream\n", os.urandom(70000), b"", b"last stream\n"]
    whole = b"".join(parts)
    m = Manifest().dir("/opt", 0o755).file("/opt/joined", whole, blob=multi_stream(parts))
    r = run(dev, m)
    assert r.status == 0, r
    assert dev.read("/opt/joined") == whole


BAD_BLOBS = [
    # name, blob, decoder code in "ERROR Code: "
    ("over the decoder memory limit", xz(b"needs a big dictionary\n", dict_size=32 << 20), 6),
    ("corrupt", (lambda b: b[:40] + bytes([b[40] ^ 0x55]) + b[41:])(xz(b"\x01" * 5000)), 9),
    ("not xz at all", b"plain bytes, no stream", 7),
    ("empty", b"", 10),
]


@pytest.mark.parametrize("name, blob, code", BAD_BLOBS, ids=[b[0] for b in BAD_BLOBS])
def test_undecodable_blob_fails_that_file_only(dev, name, blob, code):
    content = b"needs a big dictionary\n"
    m = Manifest().dir("/opt", 0o755)
    # A size above what any of these blobs decodes to, so the decoder's own
    # error is what stops it (the size limit has its own tests).
    m.file("/opt/bad", content, blob=blob, size=1 << 20)
    m.file("/opt/good", b"good\n")
    r = run(dev, m, timeout=120)
    assert not r.timed_out
    assert_incomplete(r, "Device differs from the manifest: 0 directories, 1 files, 0 links")
    assert r.has("ERROR Code: %d" % code), r
    assert r.has("Failed to write /opt/bad")
    assert not dev.exists("/opt/bad")
    assert dev.read("/opt/good") == b"good\n"
    assert r.has("File repairs stopped without progress: 1 entries left")
    assert r.messages[-3] == "1 files were not updated"
    assert leftovers(dev) == []


def test_blob_with_wrong_digest_is_never_installed(dev):
    dev.write("/opt/x", b"old\n", mode=0o644)
    m = Manifest().dir("/opt", 0o755).file("/opt/x", b"new\n", sha1sum="0" * 40)
    r = run(dev, m)
    assert_incomplete(r, "Device differs from the manifest: 0 directories, 1 files, 0 links")
    assert r.has("Failed to verify /opt/x")
    assert dev.read("/opt/x") == b"old\n"
    assert leftovers(dev) == []


def test_null_perm_and_size_are_read_as_zero(dev):
    """A stored manifest may leave perm and size NULL: the format reads them
    as 0 (mode 0000, an empty file), and the run brings the device to that."""
    m = Manifest().dir("/opt", 0o755).dir("/opt/closed", 0o755)
    m.file("/opt/empty", b"", 0o644).file("/opt/secret", b"secret\n", 0o600)
    db = m.write(str(dev.path(DATABASE)))
    con = sqlite3.connect(db)
    con.execute("UPDATE dirs SET perm = NULL WHERE path = '/opt/closed'")
    con.execute("UPDATE files SET perm = NULL WHERE path = '/opt/secret'")
    con.execute("UPDATE files SET size = NULL WHERE path = '/opt/empty'")
    con.commit()
    con.close()
    dev.write("/opt/empty", b"not empty\n", mode=0o644)
    for _ in range(2):  # the second run finds the device as the first left it
        r = run(dev)
        assert r.status == 0, r
        closed = os.lstat(dev.path("/opt/closed"))
        assert stat.S_ISDIR(closed.st_mode) and stat.S_IMODE(closed.st_mode) == 0
        secret = os.lstat(dev.path("/opt/secret"))
        assert stat.S_IMODE(secret.st_mode) == 0 and dev.read("/opt/secret") == b"secret\n"
        assert os.path.isfile(dev.path("/opt/empty")) and dev.read("/opt/empty") == b""
        assert leftovers(dev) == []
    assert r.has("Checked 4 files, 0 required updates. Extra space required was 0"), r
    # the read-only check reads the rows the same way
    completed = dev.run([ROOTCHECK, "--verify", DATABASE], timeout=120)
    assert completed.returncode == 0, completed.stdout.decode()


# -- space ---------------------------------------------------------------------

def test_too_little_space_to_update_ends_the_run(dev):
    m = Manifest().dir("/opt", 0o755).file("/opt/huge", b"x", size=900 << 20)
    r = run(dev, m)
    assert r.status == 1, r
    i = r.index("Not enough free space to update file system")
    assert r.messages[i + 1].startswith("Space Free: ")
    assert r.messages[i + 2] == "Space Required: %d" % (900 << 20)
    assert r.messages[-1] == "IMX6 FSValidator incomplete"
    assert not r.has("Beginning filesystem update")


def free_bytes(dev):
    st = os.statvfs(dev.path("/"))
    return st.f_bavail * st.f_frsize


@pytest.mark.parametrize("share, fits", [(2.1, True), (1.9, False)], ids=["fits", "never fits"])
def test_too_little_space_for_extraction_only_warns_and_goes_on(dev, share, fits):
    """An old file as large as its replacement needs no extra space, but the
    new copy is written beside it: with the old file taking half of the room,
    the extraction figure exceeds the free space less its margin. The copy then
    fits (share 2.1) or never does (1.9); neither holds up the run."""
    os.makedirs(dev.path("/opt"))
    dev.write(DATABASE, b"")  # room for the manifest itself is taken first
    size = int(free_bytes(dev) / share)
    dev.write("/opt/big", b"\x00" * size, mode=0o644)
    set_compressed(dev.path("/opt/big"))
    m = Manifest().dir("/opt", 0o755).file("/opt/big", b"\x5a" * size)
    r = run(dev, m, timeout=300)
    if fits:
        assert r.status == 0, r
    else:
        assert_incomplete(r, "Device differs from the manifest: 0 directories, 1 files, 0 links")
    i = r.index("Not enough free space to extract the new file system")
    assert r.messages[i + 1].startswith("Space Free: ")
    assert r.messages[i + 2] == "Space Required for extraction: %d" % size
    assert r.index("Beginning filesystem update") > i
    content = dev.read("/opt/big")
    assert content == (b"\x5a" if fits else b"\x00") * size
    assert r.has("File repairs stopped without progress: 1 entries left") != fits
    assert leftovers(dev) == []


# -- progress lines and bounded repair loops -----------------------------------

@pytest.mark.parametrize("count, lines", [
    (999, ["Extracted 999 of 999 updated files"]),
    (1000, ["Extracted 1000 of 1000 updated files"]),
    (1001, ["Extracted 1000 of 1001 updated files", "Extracted 1001 of 1001 updated files"]),
])
def test_extraction_progress_lines_around_1000(dev, count, lines):
    m = Manifest().dir("/opt", 0o755).dir("/opt/many", 0o755)
    for i in range(count):
        m.file("/opt/many/f%04d" % i, b"%d\n" % i)
    r = run(dev, m, timeout=600)
    assert r.status == 0, r
    # Extracted once: the copies are put in place by the first repair loop.
    assert [l for l in r.starting("Extracted ") if l.endswith(" updated files")] == lines
    last = count - 1
    assert dev.read("/opt/many/f%04d" % last) == b"%d\n" % last


def test_kernel_modules_are_put_in_place_before_the_rest(dev):
    m = Manifest().dir("/lib", 0o755).dir("/lib/modules", 0o755).dir("/lib/modules/6.1", 0o755)
    m.file("/lib/modules/6.1/a.ko", b"module a\n").file("/lib/modules/6.1/b.ko", b"module b\n")
    m.dir("/opt", 0o755).file("/opt/tool", b"tool\n", 0o755)
    r = run(dev, m)
    assert r.status == 0, r
    assert_matches(dev, m)
    modules_done = r.index("Updated /lib/modules")
    assert r.index("Attempting to write /lib/modules/6.1/a.ko") < modules_done
    assert r.index("Extracted 2 of 3 updated files") < modules_done
    assert r.index("Attempting to write /opt/tool") > modules_done
    assert r.index("Extracted 1 of 1 updated files") > modules_done


def test_files_table_without_rowids_is_read_too(dev):
    m = app_manifest()
    m.files_without_rowid = True
    r = run(dev, m)
    assert r.status == 0, r
    assert_matches(dev, m)


@pytest.mark.parametrize("table", ["dirs", "files", "links"])
def test_manifest_table_missing_ends_the_run_before_any_change(dev, table):
    app_manifest().write(str(dev.path(DATABASE)))
    con = sqlite3.connect(str(dev.path(DATABASE)))
    con.execute("DROP TABLE %s" % table)
    con.commit()
    con.close()
    r = run(dev)
    assert r.status == 1, r
    assert r.messages[-2:] == [
        "Manifest rejected before any change: cannot read table %s: no such table: %s" % (table, table),
        "IMX6 FSValidator incomplete"]
    assert not dev.exists(APP)


def test_files_table_without_its_content_column_ends_the_run(dev):
    """The content is read apart from its row; the table must still have it."""
    app_manifest().write(str(dev.path(DATABASE)))
    con = sqlite3.connect(str(dev.path(DATABASE)))
    con.executescript("ALTER TABLE files RENAME TO full;"
                      "CREATE TABLE files AS SELECT path, perm, sha1sum, size FROM full;"
                      "DROP TABLE full;")
    con.close()
    r = run(dev)
    assert r.status == 1, r
    assert r.messages[-2:] == [
        "Manifest rejected before any change: cannot read table files: no such column: file",
        "IMX6 FSValidator incomplete"]
    assert not dev.exists(APP)


def test_file_that_is_no_database_ends_the_run_at_the_manifest_check(dev):
    dev.write(DATABASE, b"this is not an SQLite database\n" * 40)
    r = run(dev)
    assert r.status == 1, r
    assert r.messages[-2:] == [
        'Manifest rejected before any change: "/tmp/filesystem.db" is not an SQLite database',
        "IMX6 FSValidator incomplete"]


@pytest.mark.parametrize("marks", ["1.8.8.9", "both"])
def test_from_1889_legacy_files_go_after_the_bootloader_and_the_tree_is_repaired(device, marks):
    """Both origin marks follow the 1.8.8.9 steps: no early mount, the boot
    volume rebuilt from the images, the release-1.8 files removed."""
    import flash_fixtures
    dev = flash_fixtures.flash_device(device, origin="1.8.8.9")
    dev.write("/etc/inetd.conf", b"legacy\n", mode=0o644)
    app = app_manifest()
    m = flash_fixtures.images_manifest()
    m.dirs, m.files, m.links = app.dirs, app.files, app.links
    r = flash_fixtures.run_as(dev, marks, m)
    assert r.status == 0, r
    assert not r.starting("Mount Boot")
    assert r.index("CreateUBIFS: Created UBIFS Volume") < r.index("Removed V1.8 files")
    assert r.index("Extracted rootfs") < r.index("Removed V1.8 files") < r.index("Updated filesystem")
    assert not dev.exists("/etc/inetd.conf")
    assert_matches(dev, app)
