"""What a release dropped: fwpack manifest --previous records each entry an
earlier release had and the new tree has not, and rootcheck removes it while
it is still what that release shipped. What belongs to the device (its data,
a configuration file edited in the field, a directory holding its files)
stays. Judged by rsync --delete against the new tree, by hashlib on the
device data, and by sqlite3 on the manifest."""
import hashlib
import json
import os
import sqlite3
import stat
import subprocess

import pytest

import json_schema
import manifest as rootcheck_run
import vornsim
from treecompare import MOUNT_POINTS, rsync_differences
from upgrade_fixtures import digests, merged_usr_base, no_difference, plant_device_data, tree_paths

VERIFY = [rootcheck_run.ROOTCHECK, "--verify", rootcheck_run.DATABASE]
BOARDS = vornsim.BOARDS_UNCHANGED

EDITED = "/etc/app/app.conf"          # the old release shipped it, the device edited it, the new one drops it
HOLDER = "/var/lib/old"               # dropped directory that the device put a file in
DEVICE_DATA = {
    "/var/lib/app/data.db": b"rows of the device\n" * 50,
    "/home/user/notes.txt": b"a user's own file\n",
    HOLDER + "/state": b"device state\n",
}
DEVICE_OWN = (EDITED,) + tuple(DEVICE_DATA)


def fwpack(*args, check=True):
    r = subprocess.run([str(vornsim.find_program("fwpack"))] + [str(a) for a in args],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
    if check:
        assert r.returncode == 0, "fwpack %s: %s" % (args[0], r.stderr.decode(errors="replace"))
    return r


def put(root, path, data, mode=0o644):
    host = root / path.lstrip("/")
    host.parent.mkdir(parents=True, exist_ok=True)
    host.write_bytes(data)
    os.chmod(host, mode)


def base(root, *dirs):
    """A merged-/usr tree with its own shell and the mount points."""
    merged_usr_base(root, tuple(m.lstrip("/") for m in MOUNT_POINTS) + ("etc", "var/lib/app", "home/user")
                    + dirs)
    put(root, "/etc/keep.conf", b"kept\n")
    return root


def release_one(root, large=0):
    """The older release: everything the newer one drops, of every kind (and
    large further files that take a while to digest, for the cuts)."""
    base(root, "usr/lib/old/sub", HOLDER.lstrip("/"), "opt/vendor/empty")
    for i in range(large):
        put(root, "/usr/lib/old/large%02d.so" % i, os.urandom(3 << 20))
    put(root, EDITED, b"level=1\n")
    put(root, "/etc/app/plain.conf", b"plain\n")
    put(root, "/usr/bin/tool", b"tool, first release\n", 0o755)
    put(root, "/usr/bin/oldtool", b"a set-uid program dropped for a fault\n", 0o4755)
    os.link(root / "usr/bin/oldtool", root / "usr/bin/oldtool-alias")
    os.symlink("oldtool", root / "usr/bin/oldlink")
    put(root, "/usr/lib/old/a.so", b"\x7fELF library a" * 100)
    put(root, "/usr/lib/old/sub/b.so", b"\x7fELF library b" * 100)
    os.mkfifo(root / "usr/lib/old/sub/pipe")
    put(root, "/opt/vendor/readme", b"vendor\n")
    return root


def release_two(root):
    base(root)
    put(root, "/usr/bin/tool", b"tool, second release\n", 0o755)
    put(root, "/usr/bin/newtool", b"new\n", 0o755)
    return root


def below_mount_point(path):
    return any(path.startswith(m + "/") for m in MOUNT_POINTS)


@pytest.fixture(scope="module")
def releases(tmp_path_factory):
    d = tmp_path_factory.mktemp("dropped")
    (d / "boards.txt").write_text(BOARDS)
    one, two = release_one(d / "one"), release_two(d / "two")
    fwpack("manifest", one, "-o", d / "one.db", "--boot", d / "boards.txt")
    made = fwpack("manifest", two, "-o", d / "two.db", "--boot", d / "boards.txt", "--previous", d / "one.db")
    fwpack("manifest", two, "-o", d / "plain.db", "--boot", d / "boards.txt")
    return {"one": one, "two": two, "one.db": d / "one.db", "two.db": d / "two.db",
            "plain.db": d / "plain.db", "dir": d, "boards": d / "boards.txt", "made": made.stdout.decode()}


def dropped_rows(db):
    con = sqlite3.connect(str(db))
    try:
        return sorted(con.execute("SELECT path, kind, sha1sum, target FROM dropped"))
    finally:
        con.close()


def device_at(device, tree):
    dev = rootcheck_run.new_device(device, tree=tree)
    plant_device_data(dev, tree, DEVICE_DATA)
    if dev.exists(EDITED):
        dev.write(EDITED, b"level=7 (set in the field)\n", mode=0o644)
    return dev


def run_with(dev, db):
    dev.install(db, rootcheck_run.DATABASE, mode=0o644)
    return rootcheck_run.run(dev)


def assert_no_difference(releases, dev):
    found = no_difference(releases["two"], dev, DEVICE_OWN + tuple(dev.sandbox_own))
    assert found == [], "\n".join(found)


# -- what fwpack records -------------------------------------------------------


def test_manifest_records_each_entry_the_earlier_release_had_and_the_tree_has_not(releases):
    one, two = releases["one"], releases["two"]
    rows = dropped_rows(releases["two.db"])
    want = {p for p in tree_paths(one) - tree_paths(two) if not below_mount_point(p)}
    assert {r[0] for r in rows} == want
    for path, kind, sha1sum, target in rows:
        host = one / path.lstrip("/")
        st = os.lstat(host)
        if stat.S_ISREG(st.st_mode):
            assert (kind, sha1sum, target) == ("file", hashlib.sha1(host.read_bytes()).hexdigest(), None), path
        elif stat.S_ISLNK(st.st_mode):
            assert (kind, sha1sum, target) == ("link", None, os.readlink(host)), path
        elif stat.S_ISDIR(st.st_mode):
            assert (kind, sha1sum, target) == ("directory", None, None), path
        else:
            assert stat.S_ISFIFO(st.st_mode) and (kind, sha1sum, target) == ("fifo", None, None), path
    assert "recorded %d entries that 1 earlier manifests have" % len(want) in releases["made"]
    # Without --previous the manifest has no such table at all.
    con = sqlite3.connect(str(releases["plain.db"]))
    assert con.execute("SELECT count(*) FROM sqlite_master WHERE name = 'dropped'").fetchone() == (0,)
    con.close()


def test_entries_below_mount_points_are_never_recorded_and_a_tarball_records_the_same(releases, tmp_path):
    (releases["one"] / "run/old.pid").write_text("1\n")
    try:
        fwpack("manifest", releases["one"], "-o", tmp_path / "all.db", "--boot", releases["boards"],
               "--mount-points", "")
    finally:
        os.unlink(releases["one"] / "run/old.pid")
    con = sqlite3.connect(str(tmp_path / "all.db"))
    assert con.execute("SELECT count(*) FROM files WHERE path = '/run/old.pid'").fetchone() == (1,)
    con.close()
    tarball = tmp_path / "two.tar.gz"
    subprocess.run(["tar", "--numeric-owner", "-czf", str(tarball), "-C", str(releases["two"]), "."], check=True)
    fwpack("manifest", tarball, "-o", tmp_path / "two.db", "--boot", releases["boards"],
           "--previous", tmp_path / "all.db", "--previous", releases["one.db"])
    rows = dropped_rows(tmp_path / "two.db")
    assert not [r for r in rows if r[0].startswith("/run/")]
    assert rows == dropped_rows(releases["two.db"])


@pytest.mark.parametrize("row, rule", [
    (("/proc/old", "file", "0" * 40, None), "belongs to the running system"),
    (("/usr/bin/tool", "file", "0" * 40, None), "path is also a files row"),
    (("/tmp/left", "file", "0" * 40, None), "below the mount point"),
    (("/usr/bin", "directory", None, None), "below the dropped row"),
    (("/usr/x/../y", "file", "0" * 40, None), "not absolute and normalised"),
    (("/usr/bin/x", "socket", None, None), "kind is not one of"),
    (("/usr/bin/x", "file", "abc", None), "sha1sum is not 40"),
    (("/usr/bin/x", "link", None, ""), "target is empty"),
    (("/usr/bin/tool/x", "file", "0" * 40, None), "below the files row"),
])
def test_rootcheck_refuses_a_dropped_row_it_could_not_remove_safely(releases, device, tmp_path, row, rule):
    db = tmp_path / "bad.db"
    db.write_bytes(releases["two.db"].read_bytes())
    con = sqlite3.connect(str(db))
    # A directory dropped while the manifest still has entries in it.
    con.execute("DELETE FROM dirs WHERE path = ?", (row[0],))
    con.execute("INSERT INTO dropped VALUES (?, ?, ?, ?)", row)
    con.commit()
    con.close()
    dev = rootcheck_run.new_device(device, tree=releases["one"])
    r = run_with(dev, db)
    assert r.status == 1
    rejected = r.starting("Manifest rejected before any change: ")
    assert len(rejected) == 1 and rule in rejected[0], r
    assert dev.exists("/usr/bin/oldtool")


# -- what the upgrade does -----------------------------------------------------


def test_the_upgrade_removes_what_the_release_dropped_and_keeps_the_devices_own(releases, device):
    dev = device_at(device, releases["one"])
    data = digests(dev, DEVICE_DATA)
    dev.install(releases["two.db"], rootcheck_run.DATABASE, mode=0o644)
    before = dev.run(VERIFY + ["--json"], timeout=120)
    assert before.returncode == 1
    report = json.loads(before.stdout)
    json_schema.verify_report(report)
    dropped = {r[0] for r in dropped_rows(releases["two.db"])}
    extra = {d["path"] for d in report["differences"] if d["aspect"] == "extra"}
    assert extra == dropped - {EDITED, "/etc/app", HOLDER}
    assert {(k["path"], k["detail"]) for k in report["kept"]} == {
        (EDITED, "changed since a release shipped it"),
        ("/etc/app", "a directory that holds entries that stay"),
        (HOLDER, "a directory that holds entries that stay")}

    r = run_with(dev, releases["two.db"])
    assert r.status == 0, r
    assert r.has("Kept %s: changed since a release shipped it" % EDITED), r
    assert r.has("Kept %s: a directory that holds entries that stay" % HOLDER), r
    assert r.has("Removed /usr/bin/oldtool, which the release dropped"), r
    summary = "Removed what the release dropped: %d removed, 3 kept, 0 not removed" % (len(dropped) - 3)
    assert r.has(summary), r
    # The removals come after the new entries are in place, before the second validation.
    assert r.index("Repaired Links") < r.index(summary) < r.index("Revalidated the system")
    assert_no_difference(releases, dev)
    assert digests(dev, DEVICE_DATA) == data
    assert dev.read(EDITED) == b"level=7 (set in the field)\n"

    again = rootcheck_run.run(dev)
    assert again.status == 0, again
    assert [m for m in again.messages if m.startswith("Removed /")] == []
    assert again.has("Removed what the release dropped: 0 removed, 3 kept, 0 not removed"), again
    assert_no_difference(releases, dev)

    after = dev.run(VERIFY, timeout=120)
    assert after.returncode == 0, after.stdout.decode()
    text = after.stdout.decode()
    assert "kept file %s: changed since a release shipped it\n" % EDITED in text
    assert text.splitlines()[-1].startswith("Device matches the manifest: ")

    diff = fwpack("diff", dev.root, releases["two.db"]).stdout.decode()
    assert "removed by the upgrade" not in diff and diff.endswith("\n0 changes\n"), diff
    assert "  %s (changed since a release shipped it)\n" % EDITED in diff
    assert "  /var/lib/app/data.db\n" in diff


def test_fwpack_diff_names_what_the_upgrade_removes_and_what_it_keeps(releases, tmp_path):
    changed = tmp_path / "device"
    subprocess.run(["cp", "-a", str(releases["one"]), str(changed)], check=True)
    (changed / EDITED.lstrip("/")).write_bytes(b"edited\n")
    (changed / "var/lib/app/data.db").write_bytes(b"data\n")
    dropped = {r[0] for r in dropped_rows(releases["two.db"])}
    text = fwpack("diff", changed, releases["two.db"]).stdout.decode()
    removed = sorted(dropped - {EDITED, "/etc/app"})
    assert ("removed by the upgrade (%d)\n" % len(removed)) in text
    assert "  /usr/bin/oldtool (file)\n  /usr/bin/oldtool-alias (file)\n" in text
    assert ("kept: not in the manifest (3)\n  /etc/app (a directory that holds entries that stay)\n"
            "  %s (changed since a release shipped it)\n  /var/lib/app/data.db\n" % EDITED) in text
    report = json.loads(fwpack("diff", changed, releases["two.db"], "--json").stdout)
    json_schema.diff_report(report)
    assert sorted(d["path"] for d in report["differences"] if d["aspect"] == "extra") == removed
    assert report["kept"] == [{"path": "/etc/app", "entry": "directory",
                               "detail": "a directory that holds entries that stay"},
                              {"path": EDITED, "entry": "file", "detail": "changed since a release shipped it"},
                              {"path": "/var/lib/app/data.db", "entry": "file", "detail": "not in the manifest"}]
    assert report["changes"] == len(report["differences"]) and text.endswith("\n%d changes\n" % report["changes"])


def test_a_device_at_a_third_release_loses_only_what_matches_a_release_listed(releases, device, tmp_path):
    """The device runs a release neither --previous names: only entries whose
    digest (or target) matches what a listed release shipped go."""
    third = release_one(tmp_path / "third")
    (third / "usr/bin/oldtool").write_bytes(b"a build of the third release\n")   # other content
    (third / "usr/lib/old/sub/b.so").write_bytes(b"another library\n")
    os.unlink(third / "usr/bin/oldlink")
    os.symlink("elsewhere", third / "usr/bin/oldlink")                         # other target
    dev = device_at(device, third)
    r = run_with(dev, releases["two.db"])
    assert r.status == 0, r
    for path in ("/usr/bin/oldtool", "/usr/bin/oldtool-alias", "/usr/lib/old/sub/b.so", "/usr/bin/oldlink"):
        assert r.has("Kept %s: changed since a release shipped it" % path), r
        assert os.path.lexists(dev.path(path)), path
    # The hard link shared the changed content; the directories holding kept entries stay.
    assert dev.exists("/usr/lib/old/sub") and not dev.exists("/usr/lib/old/a.so")
    assert not os.path.lexists(dev.path("/usr/lib/old/sub/pipe")) and not dev.exists("/opt")
    assert not dev.exists("/etc/app/plain.conf")


def test_a_manifest_without_previous_leaves_everything_outside_it(releases, device):
    dev = device_at(device, releases["one"])
    dev.install(releases["plain.db"], rootcheck_run.DATABASE, mode=0o644)
    before = {p for p in tree_paths(dev.root) if not p.startswith("/tmp/")}
    r = rootcheck_run.run(dev)
    assert r.status == 0, r
    assert r.starting("Removing what the release dropped") == [] and r.starting("Kept ") == []
    assert tree_paths(dev.root) >= before
    for path in {r[0] for r in dropped_rows(releases["two.db"])}:
        assert os.path.lexists(dev.path(path)), path
    assert rsync_differences(releases["two"], dev.root) == []
    verify = dev.run(VERIFY, timeout=120)
    assert verify.returncode == 0
    assert [line for line in verify.stdout.decode().splitlines() if line.startswith("kept ")] == []


def test_a_removal_that_fails_leaves_the_run_incomplete_and_the_next_run_finishes(releases, device):
    dev = device_at(device, releases["one"])
    subprocess.run(["chattr", "+i", str(dev.path("/etc/app/plain.conf"))], check=True)
    try:
        r = run_with(dev, releases["two.db"])
    finally:
        subprocess.run(["chattr", "-i", str(dev.path("/etc/app/plain.conf"))], check=True)
    assert r.status == 1, r
    assert r.has("Unable to remove /etc/app/plain.conf, which the release dropped: Operation not permitted"), r
    assert [m for m in r.messages if "1 entries the release dropped not removed" in m], r
    assert r.has("IMX6 FSValidator incomplete")
    assert dev.exists("/etc/app") and not dev.exists("/usr/bin/oldtool")
    again = rootcheck_run.run(dev)
    assert again.status == 0, again
    assert again.has("Removed /etc/app/plain.conf, which the release dropped"), again
    assert_no_difference(releases, dev)


def test_nothing_across_a_mount_point_is_touched(releases, device):
    dev = device_at(device, releases["one"])
    dev.mount_second_filesystem("/opt/vendor/empty")
    r = run_with(dev, releases["two.db"])
    assert r.status == 0, r
    assert r.has("Kept /opt/vendor/empty: lies on another file system than /"), r
    assert r.has("Kept /opt/vendor: a directory that holds entries that stay"), r
    assert os.path.ismount(dev.path("/opt/vendor/empty"))
    assert not dev.exists("/opt/vendor/readme")
