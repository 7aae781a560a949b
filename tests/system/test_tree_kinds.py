"""rootcheck against entries of another kind, links on the way, and the
root-filesystem extension's attributes (owner, whole mode, xattrs, nodes,
hard links). Every outcome is judged by a plain reading of the device with
os.lstat, os.readlink, os.listxattr and hashlib, never by rootcheck's own code."""
import hashlib
import os
import stat
import struct

import pytest

from flash_fixtures import NEW, OLD, commands, images_manifest
from manifest import DATABASE, ROOTCHECK, Manifest, new_device, run, set_compressed
from vornsim import flash

APP = "/opt/app"
ENTRY = APP + "/entry"
OUTSIDE = "/opt/outside"
STAGING_SUFFIXES = (".tmp", ".tmplink", ".tmpdir", ".tmpnode", ".tmphard")
CHANGE_LINE = "Replaced %d entries of another kind"
# vfs_cap_data revision 2, effective, permitted CAP_NET_RAW (13): what setcap
# writes for "cap_net_raw+ep".
NET_RAW_CAPABILITY = struct.pack("<IIIII", 0x02000001, 1 << 13, 0, 0, 0)
CARRIED_XATTRS = ("security.", "user.")


@pytest.fixture
def dev(device):
    d = new_device(device)
    os.makedirs(d.path(APP), exist_ok=True)
    os.makedirs(d.path(OUTSIDE + "/keep"), exist_ok=True)
    d.write(OUTSIDE + "/keep/file", b"outside\n", mode=0o644)
    return d


def outside_intact(dev):
    """What lies outside the tree is exactly as planted."""
    found = sorted(os.path.relpath(os.path.join(p, n), dev.path(OUTSIDE))
                   for p, ds, fs in os.walk(dev.path(OUTSIDE)) for n in ds + fs)
    return found == ["keep", "keep/file"] and dev.read(OUTSIDE + "/keep/file") == b"outside\n"


def staging_left(dev, top="/"):
    found = []
    for dirpath, dirnames, filenames in os.walk(dev.path(top)):
        if dirpath.startswith(str(dev.path("/proc"))):
            continue
        found += [os.path.join(dirpath, n) for n in dirnames + filenames
                  if n.endswith(STAGING_SUFFIXES)]
    return found


def carried_xattrs(host_path):
    names = os.listxattr(host_path, follow_symlinks=False)
    return {n: os.getxattr(host_path, n, follow_symlinks=False)
            for n in names if n.startswith(CARRIED_XATTRS)}


def differences(dev, m):
    """Every way the device differs from the manifest m (empty: it matches)."""
    diffs = []

    def owner_mode(path, st, with_mode=True):
        if not m.rootfs:
            return
        mode, uid, gid = m.owner_mode[path]
        if with_mode and mode is not None and stat.S_IMODE(st.st_mode) != mode:
            diffs.append("%s mode %o != %o" % (path, stat.S_IMODE(st.st_mode), mode))
        if (st.st_uid, st.st_gid) != (uid, gid):
            diffs.append("%s owner %d:%d != %d:%d" % (path, st.st_uid, st.st_gid, uid, gid))

    def xattrs(path):
        if not m.rootfs:
            return
        wanted = {n: v for p, n, v in m.xattr_rows if p == path}
        found = carried_xattrs(dev.path(path))
        if found != wanted:
            diffs.append("%s xattrs %r != %r" % (path, found, wanted))

    def lstat(path):
        try:
            return os.lstat(dev.path(path))
        except OSError as e:
            diffs.append("%s: %s" % (path, e))
            return None

    for path, perm in m.dirs:
        st = lstat(path)
        if st is None:
            continue
        if not stat.S_ISDIR(st.st_mode):
            diffs.append("%s not a directory" % path)
            continue
        if stat.S_IMODE(st.st_mode) & 0o777 != perm:
            diffs.append("%s perm %o" % (path, stat.S_IMODE(st.st_mode)))
        owner_mode(path, st)
        xattrs(path)
    for row in m.files:
        st = lstat(row["path"])
        if st is None:
            continue
        if not stat.S_ISREG(st.st_mode):
            diffs.append("%s not a regular file" % row["path"])
            continue
        with open(dev.path(row["path"]), "rb") as f:
            if hashlib.sha1(f.read()).hexdigest() != row["sha1sum"]:
                diffs.append("%s content" % row["path"])
        if stat.S_IMODE(st.st_mode) & 0o777 != row["perm"]:
            diffs.append("%s perm %o" % (row["path"], stat.S_IMODE(st.st_mode)))
        owner_mode(row["path"], st)
        xattrs(row["path"])
    for path, target in m.links:
        st = lstat(path)
        if st is None:
            continue
        if not stat.S_ISLNK(st.st_mode):
            diffs.append("%s not a link" % path)
        elif os.readlink(dev.path(path)) != target:
            diffs.append("%s target %s" % (path, os.readlink(dev.path(path))))
        else:
            owner_mode(path, st, with_mode=False)
    types = {"char": stat.S_IFCHR, "block": stat.S_IFBLK, "fifo": stat.S_IFIFO}
    for path, kind, major, minor, mode, uid, gid in m.nodes:
        st = lstat(path)
        if st is None:
            continue
        if stat.S_IFMT(st.st_mode) != types[kind]:
            diffs.append("%s not a %s node" % (path, kind))
            continue
        if kind != "fifo" and (os.major(st.st_rdev), os.minor(st.st_rdev)) != (major, minor):
            diffs.append("%s device %d:%d" % (path, os.major(st.st_rdev), os.minor(st.st_rdev)))
        if stat.S_IMODE(st.st_mode) != mode or (st.st_uid, st.st_gid) != (uid, gid):
            diffs.append("%s node mode/owner" % path)
        xattrs(path)
    for path, target in m.hardlinks:
        st, tst = lstat(path), lstat(target)
        if st is not None and tst is not None and (st.st_ino, st.st_dev) != (tst.st_ino, tst.st_dev):
            diffs.append("%s not a hard link of %s" % (path, target))
    return diffs


def change_times(dev, m):
    """ctime of every entry the manifest names: any chmod, chown, xattr
    write or replacement moves it."""
    paths = [p for p, _ in m.dirs] + [r["path"] for r in m.files] + [p for p, _ in m.links]
    paths += [n[0] for n in m.nodes] + [h[0] for h in m.hardlinks]
    return {p: (os.lstat(dev.path(p)).st_ino, os.lstat(dev.path(p)).st_ctime_ns) for p in paths}


def assert_second_run_changes_nothing(dev, m):
    before = change_times(dev, m)
    r = run(dev, m)
    assert r.status == 0, r
    assert not r.starting("Replaced "), r
    checked = r.starting("Checked ")
    assert checked and checked[0].split(", ")[1] == "0 required updates. Extra space required was 0", r
    assert change_times(dev, m) == before


# -- an entry of each kind in place of each other kind -------------------------

def plant_file(dev, path):
    dev.write(path, b"old file\n", mode=0o644)


def plant_empty_dir(dev, path):
    os.mkdir(dev.path(path))


def plant_full_dir(dev, path):
    os.makedirs(dev.path(path + "/sub/deeper"))
    dev.write(path + "/sub/deeper/x", b"x\n", mode=0o644)
    os.symlink(OUTSIDE, dev.path(path + "/sub/escape"))
    os.symlink(OUTSIDE + "/keep", dev.path(path + "/escape-dir"))


def plant_link(dev, path):
    os.symlink(OUTSIDE, dev.path(path))


def plant_fifo(dev, path):
    os.mkfifo(dev.path(path), 0o600)


OLD_TREE = APP + "/old-entry"
OLD_DATA = b"what the link led to\n"


def plant_link_to_full_dir(dev, path):
    """A link to a directory holding the names the manifest gives beneath
    the path: the directory replacing the link starts with them."""
    os.makedirs(dev.path(OLD_TREE + "/inner"))
    dev.write(OLD_TREE + "/inner/data", OLD_DATA, mode=0o600)
    os.symlink("old-entry", dev.path(path))


def old_tree_intact(dev):
    return (dev.read(OLD_TREE + "/inner/data") == OLD_DATA and
            stat.S_IMODE(os.lstat(dev.path(OLD_TREE + "/inner/data")).st_mode) == 0o600 and
            os.lstat(dev.path(OLD_TREE + "/inner/data")).st_nlink == 1)


PLANTED = {"file": plant_file, "empty dir": plant_empty_dir, "populated dir": plant_full_dir,
           "link": plant_link, "link to a populated dir": plant_link_to_full_dir,
           "fifo": plant_fifo}


def wanted_file(m):
    m.file(ENTRY, b"new content\n", 0o644)


def wanted_dir(m):
    m.dir(ENTRY, 0o750)


def wanted_full_dir(m):
    m.dir(ENTRY, 0o755).dir(ENTRY + "/inner", 0o755)
    m.file(ENTRY + "/inner/data", b"inner\n", 0o640)
    m.link(ENTRY + "/inner/sh", "/bin/busybox")


def wanted_link(m):
    m.link(ENTRY, "../elsewhere")


def wanted_fifo(m):
    m.node(ENTRY, "fifo", mode=0o640, uid=0, gid=0)


WANTED = {"file": (wanted_file, "file"), "dir": (wanted_dir, "dir"),
          "populated dir": (wanted_full_dir, "dir"), "link": (wanted_link, "link"),
          "fifo": (wanted_fifo, "fifo")}
PLANTED_KIND = {"file": "file", "empty dir": "dir", "populated dir": "dir", "link": "link",
                "link to a populated dir": "link", "fifo": "fifo"}
KIND_CASES = [(w, p) for w in WANTED for p in PLANTED if WANTED[w][1] != PLANTED_KIND[p]]


@pytest.mark.parametrize("wanted, planted", KIND_CASES,
                         ids=["%s over %s" % c for c in KIND_CASES])
def test_entry_of_another_kind_is_replaced(dev, wanted, planted):
    # Nodes exist only in the extension; the other kinds are mended for a
    # base manifest too.
    m = Manifest(rootfs=(wanted == "fifo"))
    m.dir("/opt", 0o755).dir(APP, 0o755)
    WANTED[wanted][0](m)
    PLANTED[planted](dev, ENTRY)
    r = run(dev, m)
    assert r.status == 0, r
    assert differences(dev, m) == [], r
    assert r.count(CHANGE_LINE % 1) == 1, r
    assert staging_left(dev, "/opt") == []
    assert outside_intact(dev)
    if planted == "link to a populated dir":
        assert old_tree_intact(dev), "written through the link, or left sharing its files"
    assert_second_run_changes_nothing(dev, m)


def test_link_in_place_of_a_directory_on_the_path_of_files(dev):
    """/usr/share/zoneinfo -> /opt/zoneinfo-old: nothing is written through
    the link; the directory is made and its files go into it."""
    m = Manifest().dir("/opt", 0o755).dir(APP, 0o755).dir(APP + "/zone", 0o755)
    m.dir(APP + "/zone/Europe", 0o755)
    for name in ("UTC", "Europe/Berlin", "Europe/Paris"):
        m.file(APP + "/zone/" + name, b"TZif " + name.encode(), 0o644)
    m.link(APP + "/zone/localtime", "UTC")
    os.symlink(OUTSIDE, dev.path(APP + "/zone"))
    r = run(dev, m)
    assert r.status == 0, r
    assert outside_intact(dev)
    assert differences(dev, m) == [], r
    assert r.count(CHANGE_LINE % 1) == 1, r
    assert staging_left(dev, "/opt") == []
    assert_second_run_changes_nothing(dev, m)


def test_planted_staging_link_redirects_nothing(dev):
    """A link planted under the staging name beside a link to be made is
    removed itself; what it points to stays."""
    m = Manifest().dir("/opt", 0o755).dir(APP, 0o755).link(APP + "/sh", "/bin/busybox")
    m.dir(APP + "/d", 0o755)
    os.symlink(OUTSIDE + "/keep", dev.path(APP + "/sh.tmplink"))
    dev.write(APP + "/d", b"a file where a directory belongs\n", mode=0o644)
    os.symlink(OUTSIDE, dev.path(APP + "/d.tmpdir"))
    r = run(dev, m)
    assert r.status == 0, r
    assert differences(dev, m) == [], r
    assert outside_intact(dev)
    assert staging_left(dev, "/opt") == []


def test_merged_usr_transition_keeps_the_shell_working(dev):
    """A populated /bin directory becomes /bin -> usr/bin. The links in
    /usr/bin are made before /bin is exchanged, so /bin/sh resolves at every
    moment; afterwards the shell and the applets run through the new link."""
    names = sorted(os.listdir(dev.path("/bin")))
    assert "sh" in names and "busybox" in names
    m = Manifest().dir("/usr", 0o755).dir("/usr/bin", 0o755)
    m.file("/usr/bin/busybox", dev.read("/bin/busybox"), 0o755)
    for name in names:
        if name != "busybox" and not os.path.lexists(dev.path("/usr/bin/" + name)):
            m.link("/usr/bin/" + name, "busybox")
    m.link("/bin", "usr/bin")
    old_bin = os.lstat(dev.path("/bin")).st_ino
    r = run(dev, m)
    assert r.status == 0, r
    assert os.readlink(dev.path("/bin")) == "usr/bin"
    assert differences(dev, m) == [], r
    assert r.count(CHANGE_LINE % 1) == 1, r
    assert staging_left(dev, "/usr") == [] and not os.path.lexists(dev.path("/bin.tmplink"))
    assert old_bin not in {os.lstat(dev.path(p)).st_ino for p in ("/bin", "/usr/bin")}
    shell = dev.run(["/bin/sh", "-c", "echo ok; /bin/ls /bin/sh"])
    assert shell.returncode == 0 and shell.stdout.split() == [b"ok", b"/bin/sh"], shell
    assert_second_run_changes_nothing(dev, m)


def unmerge_usr(dev):
    """The device as a merged-/usr tree has it: what /bin held now lives in
    /usr/bin and /bin -> usr/bin. Returns {name: link target or None} of the
    old /bin (None for the busybox program itself)."""
    held = {}
    for name in sorted(os.listdir(dev.path("/bin"))):
        p = dev.path("/bin/" + name)
        held[name] = os.readlink(p) if os.path.islink(p) else None
        assert not os.path.lexists(dev.path("/usr/bin/" + name)), name
        os.rename(p, dev.path("/usr/bin/" + name))
    os.rmdir(dev.path("/bin"))
    os.symlink("usr/bin", dev.path("/bin"))
    return held


@pytest.mark.parametrize("rootfs", [False, True], ids=["base", "extension"])
def test_way_back_from_merged_usr_keeps_the_shell_working(dev, rootfs):
    """/bin -> usr/bin becomes the populated /bin directory of an older
    tree. The directory is filled from /usr/bin before it takes the link's
    place, so the boot volume's shell commands ("mount -t ubifs ..." through
    /bin/sh), which run after the directories and before the files are put
    in place, still find the shell; afterwards the files are the
    manifest's own, no longer other names of those in /usr/bin."""
    busybox = dev.read("/bin/busybox")
    held = unmerge_usr(dev)
    m = images_manifest({"fdt": OLD["fdt"], "bootloader": OLD["bootloader"],
                         "bootloader_env": OLD["bootloader_env"], "kernel": NEW["kernel"]})
    m.rootfs = rootfs
    m.dir("/bin", 0o755).dir("/bin/extra", 0o750)
    m.file("/bin/busybox", busybox, 0o755)
    m.file("/bin/extra/only-in-the-manifest", b"new\n", 0o644)
    for name, target in held.items():
        if target is not None:
            m.link("/bin/" + name, target)
    r = run(dev, m)
    assert r.status == 0, r
    assert "mount.ubifs /dev/ubi1_0 /boot/" in commands(dev), r
    assert r.has("Updated kernel"), r
    assert r.has("Filled /bin with %d entries from /usr/bin before it replaces the link"
                 % (len(held) + 1)), r
    assert r.count(CHANGE_LINE % 1) == 1, r
    assert differences(dev, m) == [], r
    assert staging_left(dev, "/usr") == [] and staging_left(dev, "/bin") == []
    assert not os.path.lexists(dev.path("/bin.tmpdir"))
    assert os.lstat(dev.path("/bin/busybox")).st_ino != os.lstat(dev.path("/usr/bin/busybox")).st_ino
    flash.power_cycle(dev)
    assert flash.flash_volume_files(dev)["kernel"] == NEW["kernel"]
    shell = dev.run(["/bin/sh", "-c", "echo ok"])
    assert shell.returncode == 0 and shell.stdout.split() == [b"ok"], shell
    assert_second_run_changes_nothing(dev, m)


# -- the extension's attributes ------------------------------------------------

def attribute_manifest():
    m = Manifest(rootfs=True)
    m.dir("/opt", 0o755).dir(APP, 0o755)
    m.dir(APP + "/tmp", mode=0o1777)
    m.dir(APP + "/shared", mode=0o2775, gid=42)
    m.file(APP + "/su", b"#!/bin/sh\necho su\n", mode=0o4755)
    m.file(APP + "/ping", b"#!/bin/sh\necho ping\n", mode=0o755)
    m.xattr(APP + "/ping", "security.capability", NET_RAW_CAPABILITY)
    m.file(APP + "/shadow", b"root:*:1::::::\n", mode=0o640, gid=42)
    m.xattr(APP + "/shadow", "user.origin", b"build\x00host")
    m.file(APP + "/cat", b"#!/bin/sh\necho cat\n", mode=0o755)
    m.hardlink(APP + "/cat2", APP + "/cat")
    m.link(APP + "/owned-link", "cat", uid=1000, gid=1000)
    m.node(APP + "/fifo", "fifo", mode=0o620, uid=0, gid=42)
    m.node(APP + "/null", "char", 1, 3, mode=0o666)
    m.node(APP + "/loop9", "block", 7, 9, mode=0o660, gid=42)
    return m


def assert_run_brings_it_into_line(dev, m):
    """A run leaves the device as the manifest says, no staging entry, and
    nothing for a second run to change."""
    r = run(dev, m)
    assert r.status == 0, r
    assert differences(dev, m) == [], r
    assert staging_left(dev, "/opt") == []
    assert_second_run_changes_nothing(dev, m)


def test_extension_installs_every_attribute_and_holds(dev):
    assert_run_brings_it_into_line(dev, attribute_manifest())


# What a run cut short between exchanging a staged entry into place and
# removing the entry it replaced leaves under the staging name: the entry is
# right, so only the staging name tells.
LEFTOVERS = [
    ("directory", APP + "/tmp.tmpdir", lambda d, p: d.write(p, b"old file\n")),
    ("link", APP + "/owned-link.tmplink", lambda d, p: os.symlink("old-target", d.path(p))),
    ("file", APP + "/su.tmp", lambda d, p: (os.makedirs(d.path(p + "/sub")),
                                            d.write(p + "/sub/f", b"old tree\n"))),
    ("node", APP + "/fifo.tmpnode", lambda d, p: d.write(p, b"old\n")),
    ("hard link", APP + "/cat2.tmphard", lambda d, p: d.write(p, b"old copy\n")),
]


def test_what_an_interrupted_run_left_under_a_staging_name_is_removed(dev):
    m = attribute_manifest()
    # A name of the release that looks like a staging name stays, as does a
    # file of the device's own beside a file (only a directory is left there).
    m.dir(APP + "/shared.tmpdir", 0o755)
    r = run(dev, m)
    assert r.status == 0, r
    for _, path, plant in LEFTOVERS:
        plant(dev, path)
    dev.write(APP + "/ping.tmp", b"the device's own\n")
    # --verify names each as an entry the upgrade removes, and changes nothing
    verified = dev.run([ROOTCHECK, "--verify", DATABASE], timeout=180)
    out = verified.stdout.decode()
    assert verified.returncode == 1, out
    for kind, path, _ in LEFTOVERS:
        assert path in out and os.path.lexists(dev.path(path)), (kind, out)
    assert "ping.tmp" not in out and "shared.tmpdir" not in out, out
    r = run(dev, m)
    assert r.status == 0, r
    for kind, path, _ in LEFTOVERS:
        assert not os.path.lexists(dev.path(path)), kind
        assert r.has("Removed %s, left by an interrupted run" % path), (kind, r)
    assert differences(dev, m) == [], r
    assert sorted(staging_left(dev, "/opt")) == sorted(
        [str(dev.path(APP + "/shared.tmpdir")), str(dev.path(APP + "/ping.tmp"))])
    assert dev.read(APP + "/ping.tmp") == b"the device's own\n"
    assert outside_intact(dev)
    assert_second_run_changes_nothing(dev, m)


def replace_hard_link_by_copy(dev):
    os.unlink(dev.path(APP + "/cat2"))
    dev.write(APP + "/cat2", dev.read(APP + "/cat"), mode=0o755)


def replace_node_by_file(dev):
    os.unlink(dev.path(APP + "/null"))
    dev.write(APP + "/null", b"", mode=0o666)


TAMPERING = [
    ("set-id bit planted", lambda d: os.chmod(d.path(APP + "/cat"), 0o4755)),
    ("set-gid bit planted on a directory", lambda d: os.chmod(d.path(APP), 0o2755)),
    ("owner changed", lambda d: os.chown(d.path(APP + "/shadow"), 1000, 1000)),
    ("group changed", lambda d: os.chown(d.path(APP + "/shadow"), 0, 0)),
    ("chown drops set-uid", lambda d: os.chown(d.path(APP + "/su"), 0, 5)),
    ("capability removed", lambda d: os.removexattr(d.path(APP + "/ping"), "security.capability")),
    ("extra user xattr", lambda d: os.setxattr(d.path(APP + "/cat"), "user.extra", b"x")),
    ("user xattr changed", lambda d: os.setxattr(d.path(APP + "/shadow"), "user.origin", b"y")),
    ("hard link broken", replace_hard_link_by_copy),
    ("sticky bit missing", lambda d: os.chmod(d.path(APP + "/tmp"), 0o777)),
    ("link owner changed", lambda d: os.lchown(d.path(APP + "/owned-link"), 0, 0)),
    ("fifo removed", lambda d: os.unlink(d.path(APP + "/fifo"))),
    ("fifo mode changed", lambda d: os.chmod(d.path(APP + "/fifo"), 0o666)),
    ("device node of other numbers", lambda d: (
        os.unlink(d.path(APP + "/loop9")),
        os.mknod(d.path(APP + "/loop9"), stat.S_IFBLK | 0o660, os.makedev(7, 1)))),
    ("device node replaced by a file", replace_node_by_file),
]


@pytest.mark.parametrize("name, tamper", TAMPERING, ids=[t[0] for t in TAMPERING])
def test_tampered_attribute_is_repaired(dev, name, tamper):
    m = attribute_manifest()
    assert run(dev, m).status == 0
    assert differences(dev, m) == []
    tamper(dev)
    assert differences(dev, m) != [], "the tampering changed nothing"
    assert_run_brings_it_into_line(dev, m)


def test_names_the_manifest_does_not_give_lose_the_inode(dev):
    """A further name of a file (here made on the device; also what a run cut
    short while filling a directory from a link's target leaves) shares its
    inode until the file is given one of its own; the hard-link group the
    manifest gives is made again on the new inode."""
    m = attribute_manifest()
    assert run(dev, m).status == 0
    old_shadow, old_cat = dev.read(APP + "/shadow"), dev.read(APP + "/cat")
    os.link(dev.path(APP + "/shadow"), dev.path("/opt/shadow-too"))
    os.link(dev.path(APP + "/cat"), dev.path("/opt/cat-too"))
    r = run(dev, m)
    assert r.status == 0, r
    assert differences(dev, m) == [], r
    shadow, cat, cat2 = (os.lstat(dev.path(APP + name)) for name in ("/shadow", "/cat", "/cat2"))
    assert shadow.st_nlink == 1
    assert (cat.st_nlink, cat.st_ino) == (2, cat2.st_ino)
    for kept, name in ((old_shadow, "/opt/shadow-too"), (old_cat, "/opt/cat-too")):
        assert os.lstat(dev.path(name)).st_nlink == 1
        assert dev.read(name) == kept
    assert_second_run_changes_nothing(dev, m)


def test_base_manifest_leaves_set_id_bits_and_owners_alone(dev):
    """Without the marker the extension's columns and tables are not read:
    set-id bits, owners and xattrs are neither compared nor changed."""
    m = attribute_manifest()
    m.rootfs = False
    dev.write(APP + "/cat", b"#!/bin/sh\necho cat\n", mode=0o755)
    set_compressed(dev.path(APP + "/cat"))  # otherwise replaced for the flag
    os.chown(dev.path(APP + "/cat"), 1000, 1000)  # before chmod: a chown clears set-id bits
    os.chmod(dev.path(APP + "/cat"), 0o4755)
    r = run(dev, m)
    assert r.status == 0, r
    st = os.lstat(dev.path(APP + "/cat"))
    assert (stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid) == (0o4755, 1000, 1000)
    assert not os.path.lexists(dev.path(APP + "/fifo"))
    assert not r.starting("Replaced ")


def test_mount_point_is_checked_for_existence_only(dev):
    """/proc is mounted on the device: its mode (0555) is never 'repaired'
    to the manifest's 0755, and a listed mount point is left as it is."""
    m = Manifest(rootfs=True).dir("/proc", 0o755).dir("/mnt", mode=0o700).mount_point("/mnt")
    os.chmod(dev.path("/mnt"), 0o755)
    r = run(dev, m)
    assert r.status == 0, r
    assert not [line for line in r.messages if "/proc" in line], r
    assert stat.S_IMODE(os.lstat(dev.path("/mnt")).st_mode) == 0o755
    assert not r.starting("Incorrect permissions for /mnt"), r


def test_base_manifest_leaves_a_mounted_directory_alone(dev):
    """Without the extension a directory on another file system than its
    parent is still a mount point: the mounted procfs (0555) is not
    'repaired' to the manifest's 0755 on every run."""
    m = Manifest().dir("/proc", 0o755)
    for _ in range(2):
        r = run(dev, m)
        assert r.status == 0, r
        assert not [line for line in r.messages if "/proc" in line], r


# -- the mount boundary ----------------------------------------------------------

MOUNTED = ("/srv/listed", "/srv/unlisted")


def mounted_state(dev):
    """Everything in the mounted file systems, their roots included: names,
    kinds, modes, owners, contents, link targets and change times."""
    state = {}
    for top in MOUNTED:
        for dirpath, dirnames, filenames in os.walk(dev.path(top)):
            for name in [""] + dirnames + filenames:
                p = os.path.join(dirpath, name) if name else dirpath
                st = os.lstat(p)
                data = None
                if stat.S_ISREG(st.st_mode):
                    with open(p, "rb") as f:
                        data = f.read()
                elif stat.S_ISLNK(st.st_mode):
                    data = os.readlink(p)
                state[p] = (st.st_mode, st.st_uid, st.st_gid, st.st_ctime_ns, data)
    return state


@pytest.mark.parametrize("rootfs", [False, True], ids=["base", "extension"])
def test_nothing_is_changed_across_a_mount_boundary(dev, rootfs):
    """A file system mounted at a listed mount point and one mounted where
    the manifest has a plain directory: their roots' modes are not compared,
    nothing on them is changed, what differs there counts as still wrong and
    the run ends incomplete, saying why."""
    m = Manifest(rootfs=rootfs).dir("/srv", 0o755)
    for top in MOUNTED:
        os.makedirs(dev.path(top))
        dev.mount_second_filesystem(top, mode=0o755)
        m.dir(top, 0o700)
        m.file(top + "/conf", b"from the manifest\n", 0o644)
        m.dir(top + "/missing", 0o755)
        m.link(top + "/link", "conf")
        dev.write(top + "/conf", b"as mounted\n", mode=0o600)
        os.symlink("elsewhere", dev.path(top + "/link"))
    if rootfs:
        m.mount_point("/srv/listed")
    os.sync()
    before = mounted_state(dev)
    r = run(dev, m)
    assert r.status == 1, r
    assert mounted_state(dev) == before
    assert r.has("IMX6 FSValidator incomplete"), r
    assert r.has("Device differs from the manifest: 2 directories, 2 files, 2 links"), r
    for top in MOUNTED:
        assert not r.starting("Incorrect permissions for " + top), r
        for leaf in ("/conf", "/missing", "/link"):
            assert r.has("Not changed: %s%s lies on another file system than /" % (top, leaf)), r
    assert staging_left(dev, "/srv") == []


# -- names at the 255-byte limit --------------------------------------------------------

LONG_DIR = "/opt/long"


def long_name(kind, length):
    return (kind + "-").ljust(length, "n")


def long_names_manifest(lengths):
    """Every kind of entry under names of the given lengths."""
    m = Manifest(rootfs=True).dir("/opt", 0o755).dir(LONG_DIR, 0o755)
    for n in lengths:
        m.dir("%s/%s" % (LONG_DIR, long_name("d", n)), 0o750)
        m.file("%s/%s" % (LONG_DIR, long_name("f", n)), b"long %d\n" % n, 0o640)
        m.link("%s/%s" % (LONG_DIR, long_name("l", n)), "target-%d" % n)
        m.node("%s/%s" % (LONG_DIR, long_name("p", n)), "fifo", mode=0o600)
        m.hardlink("%s/%s" % (LONG_DIR, long_name("h", n)), "%s/%s" % (LONG_DIR, long_name("f", n)))
    return m


@pytest.mark.parametrize("before", ["absent", "other kind"])
def test_names_of_250_to_255_bytes_install_for_every_kind(dev, before):
    """The staging name of a long name (its name and a suffix would pass
    255 bytes) is a short one beside it: every kind installs, replacing an
    entry of another kind as well, and no staging entry is left."""
    lengths = range(250, 256)
    m = long_names_manifest(lengths)
    if before == "other kind":
        os.makedirs(dev.path(LONG_DIR))
        for n in lengths:
            for kind in "dflph":
                # A file where a directory, link, node or hard link belongs, a
                # directory where the file belongs.
                host = dev.path("%s/%s" % (LONG_DIR, long_name(kind, n)))
                if kind == "f":
                    os.mkdir(host)
                else:
                    with open(host, "wb") as f:
                        f.write(b"another kind\n")
    r = run(dev, m)
    assert r.status == 0, r
    assert differences(dev, m) == []
    assert staging_left(dev, LONG_DIR) == []
    assert sorted(os.listdir(dev.path(LONG_DIR))) == sorted(long_name(k, n) for n in lengths for k in "dflph")


# -- no inherited access -------------------------------------------------------------------

ACL_DIR = "/opt/shared"
ACL_XATTRS = ("system.posix_acl_access", "system.posix_acl_default")
OUTSIDER = 1234


def default_acl(uid):
    """A default ACL (the kernel's xattr form) that gives user uid everything."""
    undefined = 0xFFFFFFFF
    entries = [(0x01, 7, undefined), (0x02, 7, uid), (0x04, 7, undefined), (0x10, 7, undefined),
               (0x20, 0, undefined)]
    return struct.pack("<I", 2) + b"".join(struct.pack("<HHI", *e) for e in entries)


ACL_CASES = [
    ("file", False, lambda m: m.file(ACL_DIR + "/secret", b"secret\n", 0o640)),
    ("directory", False, lambda m: m.dir(ACL_DIR + "/private", 0o750)),
    ("file with owner", True, lambda m: m.file(ACL_DIR + "/secret", b"secret\n", mode=0o640, gid=50)),
    ("directory with owner", True, lambda m: m.dir(ACL_DIR + "/private", mode=0o750, gid=50)),
    ("fifo", True, lambda m: m.node(ACL_DIR + "/pipe", "fifo", mode=0o600)),
    ("replaced file", False, lambda m: m.file(ACL_DIR + "/old", b"new content\n", 0o600)),
]


@pytest.mark.parametrize("rootfs, add", [c[1:] for c in ACL_CASES], ids=[c[0] for c in ACL_CASES])
def test_entry_made_below_a_default_acl_gets_only_its_rows_access(dev, rootfs, add):
    """The parent's default ACL would give user 1234 a way in; what rootcheck
    makes or replaces there ends with no ACL at all and exactly its mode."""
    os.makedirs(dev.path(ACL_DIR), mode=0o755)
    # Made before the default ACL: it has none of its own.
    dev.write(ACL_DIR + "/old", b"old content\n", mode=0o644)
    os.setxattr(dev.path(ACL_DIR), "system.posix_acl_default", default_acl(OUTSIDER))
    m = Manifest(rootfs=rootfs).dir("/opt", 0o755)
    m.dir(ACL_DIR, 0o755)
    add(m)
    r = run(dev, m)
    assert r.status == 0, r
    assert differences(dev, m) == []
    for name in os.listdir(dev.path(ACL_DIR)):
        host = dev.path(ACL_DIR + "/" + name)
        found = [x for x in os.listxattr(host, follow_symlinks=False) if x in ACL_XATTRS]
        assert found == [], name
    for path, perm in m.dirs[2:]:
        assert stat.S_IMODE(os.lstat(dev.path(path)).st_mode) == perm, path
    for row in m.files:
        assert stat.S_IMODE(os.lstat(dev.path(row["path"])).st_mode) == row["perm"], row["path"]
