"""Real root filesystems: a device holding a Debian minbase tree is upgraded
through fwinstall to a larger Debian tree (set-id programs, a file
capability, hard links, device nodes, group-owned files, sticky
directories), and rsync, which shares no code with the programs, finds no
difference between the device and the new tree. A second run changes
nothing; then each way of damaging the upgraded device is repaired.

The trees come from scripts/debian-trees (built once per machine)."""
import json
import os
import stat
import subprocess

import pytest

import manifest
import vornsim
from conftest import REPO
from treecompare import MOUNT_POINTS, manifest_differences, rsync_differences, staging_entries
from upgrade_fixtures import (FWINSTALL, WATCHDOG, Devices, digests, fwinstall_device, no_difference,
                              plant_device_data, plant_package, tree_paths)
from vornsim import standins

# fwinstall takes only packages above 25 MiB; inner file 0 pads a small one.
PAD = 26 << 20
# The package waits in /tmp beside both trees' worth of files while the
# validator extracts: room for all of it and the cleanup's 150 MiB.
SPARE_MIB = 900
RUN_TIMEOUT = 1200
BOARDS = vornsim.BOARDS_UNCHANGED


def fwpack(*args):
    r = subprocess.run([str(vornsim.find_program("fwpack"))] + [str(a) for a in args],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=1800)
    assert r.returncode == 0, "fwpack %s: %s" % (args[0], r.stderr.decode(errors="replace"))
    return r


@pytest.fixture(scope="session")
def trees():
    r = subprocess.run([str(REPO / "scripts" / "debian-trees")], stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=3600)
    assert r.returncode == 0, "scripts/debian-trees: " + r.stderr.decode(errors="replace")
    found = dict(line.split("=", 1) for line in r.stdout.decode().splitlines())
    return {name: found[name] for name in ("old", "new")}


def make_release(tree, d, previous=()):
    """The tree's manifest (recording what the releases of the manifests in
    previous had and it has not) and an unsigned package carrying it, in
    folder d."""
    (d / "boards.txt").write_text(BOARDS)
    made = fwpack("manifest", tree, "-o", d / "fs.db", "--boot", d / "boards.txt",
                  *[w for db in previous for w in ("--previous", db)])
    with open(d / "pad", "wb") as f:
        f.truncate(PAD)
    fwpack("package", "--validator", vornsim.find_program("rootcheck"), "--manifest", d / "fs.db",
           "--inner0", d / "pad", "-o", d / "udpackage")
    return {"db": d / "fs.db", "package": d / "udpackage", "made": made.stdout.decode()}


@pytest.fixture(scope="module")
def old_manifest(trees, tmp_path_factory):
    d = tmp_path_factory.mktemp("old-manifest")
    (d / "boards.txt").write_text(BOARDS)
    fwpack("manifest", trees["old"], "-o", d / "old.db", "--boot", d / "boards.txt")
    return d / "old.db"


@pytest.fixture(scope="module")
def release(trees, old_manifest, tmp_path_factory):
    return make_release(trees["new"], tmp_path_factory.mktemp("release"), previous=(old_manifest,))


# The device's own data, in no release: planted before each upgrade, and
# byte-identical after it.
DEVICE_DATA = {
    "/var/lib/vorn-field/state.db": b"rows the device wrote\n" * 200,
    "/home/operator/notes.txt": b"a user's own file\n",
}


# Written by the upgrade itself and kept on the device between upgrades.
UPGRADE_LOG = "/var/log/upgrade_log"


def device_data_digests(dev):
    return digests(dev, DEVICE_DATA)


def outside_device_data(tree, dev, edited=()):
    """rsync --delete from the tree, with the device data, the edited files,
    the upgrade log and the sandbox's own entries excluded (and the
    directories that hold them)."""
    return no_difference(tree, dev, tuple(DEVICE_DATA) + tuple(edited) + dev.sandbox_own + (UPGRADE_LOG,))


def upgrade(dev, release):
    """One whole upgrade through fwinstall, as the device's own software starts
    it. Returns the upgrade log's messages of this run."""
    plant_package(dev, release["package"])
    if dev.exists("/var/log/upgrade_log"):
        os.unlink(dev.resolve("/var/log/upgrade_log"))
    r = standins.session(dev, [FWINSTALL, WATCHDOG], timeout=RUN_TIMEOUT)
    assert not r.timed_out, "fwinstall timed out"
    return [manifest.STAMP.sub("", line)
            for line in dev.read("/var/log/upgrade_log").decode(errors="replace").split("\n")[:-1]]


def differences(trees, dev):
    return rsync_differences(trees["new"], dev.root)


def related(messages, found, limit=40):
    """The log messages that name a path rsync found different."""
    paths = {"/" + line.split(None, 1)[1].split(" ")[0].rstrip("/") for line in found if " " in line}
    return [m for m in messages if any(p in m for p in paths)][:limit]


def shown(lines, limit=60):
    return "%d differences:\n%s" % (len(lines), "\n".join(lines[:limit]))


@pytest.fixture(scope="module")
def upgraded(trees, release, tmp_path_factory):
    """A device that held the old tree, after one upgrade: (device, log)."""
    devices = Devices(tmp_path_factory.mktemp("real-tree-device"))
    try:
        dev = fwinstall_device(devices, trees["old"], SPARE_MIB)
        dev.device_data = plant_device_data(dev, trees["old"], DEVICE_DATA)
        yield dev, upgrade(dev, release)
    finally:
        devices.close()


def test_upgrade_to_the_new_tree_leaves_no_difference_and_a_second_run_changes_nothing(
        upgraded, trees, release):
    dev, log = upgraded
    assert "Successful firmware upgrade" in log, "\n".join(log[-40:])
    found = differences(trees, dev)
    assert found == [], shown(found)
    assert manifest_differences(release["db"], dev.root) == []
    assert staging_entries(dev.root) == []

    again = upgrade(dev, release)
    assert "Successful firmware upgrade" in again, "\n".join(again[-40:])
    assert [m for m in again if m.startswith("Attempting to write ")] == []
    assert [m for m in again if m.startswith("Extracted ")] == ["Extracted rootfs"]
    checked = [m for m in again if m.startswith("Checked ")]
    assert checked and all(" 0 required updates" in m for m in checked), checked
    found = differences(trees, dev)
    assert found == [], shown(found)


def test_the_upgrade_leaves_nothing_else_and_the_device_data_as_it_was(upgraded, trees, release):
    """rsync --delete: the upgraded device is the new tree, apart from the
    device's own data, which is byte for byte what it was."""
    dev, log = upgraded
    assert "Successful firmware upgrade" in log, "\n".join(log[-40:])
    found = outside_device_data(trees["new"], dev)
    assert found == [], shown(found)
    assert device_data_digests(dev) == dev.device_data
    dev.install(release["db"], manifest.DATABASE)
    dev.install_program("rootcheck", manifest.ROOTCHECK)
    verify = dev.run([manifest.ROOTCHECK, "--verify", manifest.DATABASE], timeout=RUN_TIMEOUT)
    assert verify.returncode == 0, verify.stdout.decode()[-3000:]


def test_the_way_back_to_the_old_tree_leaves_no_difference(trees, tmp_path_factory):
    """The other direction: a device holding the new tree goes back to the old
    one. What only the new tree had may stay (nothing the manifest does not
    name is removed); everything the old tree names comes out as it is there."""
    old_release = make_release(trees["old"], tmp_path_factory.mktemp("old-release"))
    devices = Devices(tmp_path_factory.mktemp("way-back-device"))
    try:
        dev = fwinstall_device(devices, trees["new"], SPARE_MIB)
        log = upgrade(dev, old_release)
        assert "Successful firmware upgrade" in log, "\n".join(log[-40:])
        found = rsync_differences(trees["old"], dev.root)
        assert found == [], shown(found)
        assert manifest_differences(old_release["db"], dev.root) == []
        assert staging_entries(dev.root) == []
        # A manifest made without --previous leaves what it does not name.
        left = [p for p in tree_paths(trees["new"]) - tree_paths(trees["old"])
                if not os.path.lexists(dev.path(p))]
        assert left == [] and not [m for m in log if m.startswith("Removing what the release dropped")]
    finally:
        devices.close()


# Shipped by the new tree only, and edited on the device: the way back keeps it.
EDITED = "/etc/sudoers"


def test_the_way_back_with_previous_removes_what_only_the_new_tree_had(trees, release, tmp_path_factory):
    """A device holding the new tree, with its own data and an edited
    /etc/sudoers, goes back to the old tree, whose manifest was made with
    --previous the new tree's: rsync --delete then finds nothing outside the
    device data, which is untouched; the edited file is kept and logged; a
    second run removes nothing; verify finds the device intact."""
    old_release = make_release(trees["old"], tmp_path_factory.mktemp("old-release-previous"),
                               previous=(release["db"],))
    devices = Devices(tmp_path_factory.mktemp("way-back-previous-device"))
    try:
        dev = fwinstall_device(devices, trees["new"], SPARE_MIB)
        data = plant_device_data(dev, trees["new"], DEVICE_DATA)
        with open(dev.path(EDITED), "ab") as f:
            f.write(b"operator ALL=(ALL) NOPASSWD: /usr/bin/true\n")
        edited = dev.read(EDITED)

        log = upgrade(dev, old_release)
        assert "Successful firmware upgrade" in log, "\n".join(log[-40:])
        assert "Kept %s: changed since a release shipped it" % EDITED in log
        summary = [m for m in log if m.startswith("Removed what the release dropped: ")]
        removed = [m for m in log if m.startswith("Removed /")]
        kept = [m for m in log if m.startswith("Kept /")]
        found = outside_device_data(trees["old"], dev, edited=(EDITED,))
        print("\nway back with --previous: %s; %s; %d removed, %d kept (%s); rsync --delete: %d differences"
              % (old_release["made"].splitlines()[-1], summary, len(removed), len(kept), "; ".join(kept),
                 len(found)))
        assert found == [], shown(found)
        assert device_data_digests(dev) == data and dev.read(EDITED) == edited
        assert manifest_differences(old_release["db"], dev.root) == []
        assert staging_entries(dev.root) == []
        for name in ("/usr/bin/sudo", "/usr/bin/ping"):
            assert not os.path.lexists(dev.path(name)) or name in tree_paths(trees["old"]), name

        again = upgrade(dev, old_release)
        assert "Successful firmware upgrade" in again, "\n".join(again[-40:])
        assert [m for m in again if m.startswith("Removed /")] == []
        checked = [m for m in again if m.startswith("Checked ")]
        assert checked and all(" 0 required updates" in m for m in checked), checked
        assert outside_device_data(trees["old"], dev, edited=(EDITED,)) == []

        dev.install(old_release["db"], manifest.DATABASE)
        dev.install_program("rootcheck", manifest.ROOTCHECK)
        verify = dev.run([manifest.ROOTCHECK, "--verify", "--json", manifest.DATABASE], timeout=RUN_TIMEOUT)
        report = json.loads(verify.stdout)
        assert verify.returncode == 0, [d for d in report["differences"]][:20]
        assert {"path": EDITED, "entry": "file", "detail": "changed since a release shipped it"} in report["kept"]
    finally:
        devices.close()


def _sh(dev, text):
    r = dev.sh(text)
    assert r.returncode == 0, r.stderr.decode(errors="replace")


def plant_setuid_on_cat(dev, tree):
    os.chmod(dev.path("/usr/bin/cat"), 0o4755)


def change_shadow_owner(dev, tree):
    os.chown(dev.path("/etc/shadow"), 0, 0)


def remove_ping_capability(dev, tree):
    os.removexattr(dev.path("/usr/bin/ping"), "security.capability")


def break_a_hard_link(dev, tree):
    """The second name of the new tree's first hard-link pair becomes a copy."""
    pairs = hard_link_pairs(tree)
    assert pairs, "the new tree has no hard-link pair"
    name = dev.path("/" + os.path.relpath(pairs[0][1], tree))
    data = open(name, "rb").read()
    st = os.lstat(name)
    os.unlink(name)
    with open(name, "wb") as f:
        f.write(data)
    os.chown(name, st.st_uid, st.st_gid)
    os.chmod(name, st.st_mode & 0o7777)


def hard_link_pairs(root):
    seen, pairs = {}, []
    for base, dirs, files in os.walk(root):
        for n in sorted(files):
            p = os.path.join(base, n)
            st = os.lstat(p)
            if stat.S_ISREG(st.st_mode) and st.st_nlink > 1:
                if st.st_ino in seen:
                    pairs.append((seen[st.st_ino], p))
                else:
                    seen[st.st_ino] = p
    return sorted(pairs)


def turn_etc_ssl_into_a_file(dev, tree):
    _sh(dev, "rm -rf /etc/ssl && echo not a directory > /etc/ssl")


def turn_a_file_into_a_directory(dev, tree):
    _sh(dev, "rm /etc/ssl/openssl.cnf && mkdir -p /etc/ssl/openssl.cnf/inside && "
             "echo planted > /etc/ssl/openssl.cnf/inside/file")


def link_zoneinfo_elsewhere(dev, tree):
    # The old place holds a partial, changed copy: a write through the link
    # would fill it in or put the content back.
    _sh(dev, "mkdir -p /opt && mv /usr/share/zoneinfo /opt/zoneinfo-old && "
             "rm -rf /opt/zoneinfo-old/Europe && echo changed > /opt/zoneinfo-old/UTC && "
             "ln -s /opt/zoneinfo-old /usr/share/zoneinfo")


def populate_bin_as_a_directory(dev, tree):
    # A merged /bin split again: a directory holding its own programs.
    _sh(dev, "rm /bin && mkdir /usr/bin-split && cp -a /usr/bin/dash /usr/bin/ls /usr/bin/cat "
             "/usr/bin-split/ && ln -s dash /usr/bin-split/sh && mv /usr/bin-split /bin")


def snapshot(path):
    listing = subprocess.run(["find", str(path), "-printf", "%P %y %s %m\\n"], stdout=subprocess.PIPE,
                             check=True).stdout
    sums = subprocess.run(["sh", "-c", "cd '%s' && find . -type f -exec sha1sum {} + | sort" % path],
                          stdout=subprocess.PIPE, check=True).stdout
    return sorted(listing.splitlines()), sums


TAMPERS = [
    ("set-uid bit planted on /usr/bin/cat", plant_setuid_on_cat),
    ("owner of /etc/shadow changed", change_shadow_owner),
    ("capability removed from ping", remove_ping_capability),
    ("hard link broken", break_a_hard_link),
    ("/etc/ssl turned into a file", turn_etc_ssl_into_a_file),
    ("a file under /etc/ssl turned into a directory", turn_a_file_into_a_directory),
    ("/usr/share/zoneinfo a link to /opt/zoneinfo-old", link_zoneinfo_elsewhere),
    ("merged /bin turned into a populated directory", populate_bin_as_a_directory),
]


def restore(dev, tree):
    """Puts the new tree back with rsync alone, so that each case starts from
    an upgraded device whatever the case before it left."""
    subprocess.run(["rm", "-rf", str(dev.path("/opt/zoneinfo-old"))], check=True)
    args = ["rsync", "-aHAXS", "--numeric-ids", "--force"]
    for m in MOUNT_POINTS:
        args += ["--exclude", m + "/*"]
    subprocess.run(args + [tree + "/", str(dev.root) + "/"], check=True,
                   stdout=subprocess.DEVNULL)
    assert rsync_differences(tree, dev.root) == []


@pytest.mark.parametrize("tamper", [t[1] for t in TAMPERS], ids=[t[0] for t in TAMPERS])
def test_damage_to_the_upgraded_device_is_repaired(upgraded, trees, release, tamper):
    dev, _ = upgraded
    restore(dev, trees["new"])
    tamper(dev, trees["new"])
    assert differences(trees, dev) != [], "the damage is not visible to rsync"
    outside = snapshot(dev.path("/opt/zoneinfo-old")) if dev.exists("/opt/zoneinfo-old") else None
    dev.install(release["db"], manifest.DATABASE)
    dev.install_program("rootcheck", manifest.ROOTCHECK)
    r = manifest.run(dev, timeout=RUN_TIMEOUT)
    assert r.status == 0, "\n".join(r.messages[-40:])
    found = differences(trees, dev)
    assert found == [], shown(found) + "\nwhat the run logged of them:\n" + "\n".join(
        related(r.messages, found))
    assert staging_entries(dev.root) == []
    if outside is not None:
        assert snapshot(dev.path("/opt/zoneinfo-old")) == outside, "written through the link"
    assert dev.sh("echo still").stdout == b"still\n"
