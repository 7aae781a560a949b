"""The device sandbox itself: isolation from the host, the device's contents,
real free space, and teardown that leaves nothing behind."""
import fcntl
import os
import signal
import stat
import struct
import subprocess
import threading
import time
import uuid

import pytest

import vornsim
from treecompare import rsync_differences
from conftest import REPO, host_processes_with, loops_of, mounted_at

FS_IOC_GETFLAGS = 0x80086601
FS_IOC_SETFLAGS = 0x40086602
FS_COMPR_FL = 0x00000004


def out(r):
    assert r.returncode == 0, (r.returncode, r.stdout, r.stderr)
    return r.stdout.decode()


# -- isolation ---------------------------------------------------------------

def test_host_files_are_not_visible(device, tmp_path):
    marker = "host-only-" + uuid.uuid4().hex
    (tmp_path / marker).write_text("host\n")
    dev = device(size_mib=32)
    listing = out(dev.sh("ls /; find / -xdev -name '%s'; test -e %s && echo REACHED; "
                         "test -e /work && echo REACHED; true" % (marker, tmp_path / marker)))
    assert marker not in listing and "REACHED" not in listing
    assert set(listing.split()) >= {"bin", "etc", "tmp", "var", "boot", "usr", "sys", "dev", "proc"}
    # Only the device's own filesystems are mounted as far as it can tell.
    mounts = [line.split()[1] for line in out(dev.run(["cat", "/proc/mounts"])).splitlines()]
    assert mounts == ["/", "/proc"]


def test_device_paths_resolve_inside_the_root(device):
    dev = device(size_mib=32)
    os.symlink("/etc/passwd", dev.path("/tmp/abs-link"))
    assert dev.read("/tmp/abs-link") == dev.read("/etc/passwd")
    assert dev.resolve("/tmp/abs-link") == dev.path("/etc/passwd")
    # Writing through the busybox links must replace nothing on the host.
    assert dev.resolve("/bin/sh") == dev.path("/bin/busybox")
    with pytest.raises(ValueError):
        dev.path("/tmp/../../escape")


def test_pkill_sees_only_the_device(device):
    marker = str(31000 + os.getpid() % 1000) + ".25"
    host = subprocess.Popen(["sleep", marker])
    try:
        dev = device(size_mib=32)
        r = dev.run(["pkill", "-f", "^sleep " + marker])
        assert r.returncode == 1, r  # 1: no process matched
        assert host.poll() is None
        ps = out(dev.run(["ps", "-o", "pid,comm"]))
        assert len(ps.splitlines()) <= 4, ps  # header, init, ps (and its shell)
        # The same pkill does find and kill a process of the device.
        r = dev.sh("sleep %s & sleep 0.2; pkill -f '^sleep %s'; echo pkill=$?; wait $!; "
                   "echo status=$?" % (marker, marker))
        assert out(r).split() == ["pkill=0", "status=143"]
        assert host.poll() is None
    finally:
        host.kill()
        host.wait()


def test_mounts_inside_do_not_reach_the_host(device):
    dev = device(size_mib=32)
    r = dev.sh("mount -t tmpfs none /mnt && grep -c ' /mnt ' /proc/mounts")
    assert out(r).strip() == "1"
    assert not mounted_at(dev.path("/mnt"))
    # Each run starts from the device's own mounts again.
    mounts = [line.split()[1] for line in out(dev.run(["cat", "/proc/mounts"])).splitlines()]
    assert mounts == ["/", "/proc"]


# -- contents ------------------------------------------------------------------

@pytest.mark.parametrize("origin,release", [("1.9", "1.9.6.0\n"), ("1.8.8.9", "1.8.8.9\n")])
def test_origin_profile_release_file(device, origin, release):
    dev = device(size_mib=32, origin=origin)
    assert out(dev.run(["cat", "/etc/vorn_version"])) == release


def test_board_identity_files(device):
    dev = device(size_mib=32, board={"board": 12, "board_rev": 3, "sub_board": None})
    r = dev.sh("cd /sys/kernel/vornfc && for f in *; do printf '%s=' $f; cat $f; done")
    assert out(r).split() == ["board=12", "board_mod=0", "board_rev=3", "sub_board_mod=0",
                              "sub_board_rev=1"]
    with pytest.raises(ValueError):
        device(size_mib=32, board={"bord": 1})


def test_shell_tools_and_device_nodes(device):
    dev = device(size_mib=32)
    script = ("for t in sh mv touch rm head find xargs mount umount sync cat ls pkill; do "
              "command -v $t >/dev/null || echo missing $t; done; "
              "head -c 4096 /dev/urandom | wc -c; head -c 5 /dev/zero | od -An -tx1; "
              "echo gone > /dev/null && echo null-ok; "
              "ls -d /tmp /var/log /etc /boot /usr/bin /sys/kernel/vornfc")
    lines = out(dev.sh(script)).splitlines()
    assert not [l for l in lines if l.startswith("missing")], lines
    assert lines[0].strip() == "4096"
    assert lines[1].split() == ["00"] * 5
    assert lines[2] == "null-ok"
    assert os.stat(dev.path("/tmp")).st_mode & 0o7777 == 0o1777


def test_run_reports_output_status_signals_and_input(device):
    dev = device(size_mib=32)
    r = dev.sh("echo to-out; echo to-err >&2; exit 7")
    assert (r.returncode, r.stdout, r.stderr, r.timed_out) == (7, b"to-out\n", b"to-err\n", False)
    assert dev.sh("kill -TERM $$").returncode == -signal.SIGTERM
    assert dev.run(["cat"], input=b"\x00bytes\xff").stdout == b"\x00bytes\xff"
    r = dev.run(["sh", "-c", "echo $PATH $HOME $EXTRA; pwd; umask"], env={"EXTRA": "x y"})
    assert out(r).split() == ["/usr/sbin:/usr/bin:/sbin:/bin", "x", "y", "/", "0022"]
    assert dev.run(["no-such-program"]).returncode == 127


def test_installed_program_must_be_static(device, tmp_path):
    dev = device(size_mib=32)
    with pytest.raises(vornsim.SandboxError):
        dev.install_program("no-such-program-anywhere", "/usr/bin/x")
    assert vornsim.elf_interpreter("/bin/busybox") is None
    assert vornsim.elf_interpreter("/usr/bin/pkill") is not None


# -- real filesystem -----------------------------------------------------------

def statvfs_inside(dev):
    """(block size, available blocks, total blocks) as the device sees them."""
    return tuple(int(x) for x in out(dev.run(["stat", "-f", "-c", "%S %a %b", "/"])).split())


@pytest.mark.parametrize("size_mib", [16, 48])
def test_free_space_is_that_of_the_image(device, size_mib):
    dev = device(size_mib=size_mib)
    bsize, avail, blocks = statvfs_inside(dev)
    host = os.statvfs(dev.root)
    assert (bsize, avail, blocks) == (host.f_bsize, host.f_bavail, host.f_blocks)
    assert 0.9 * size_mib * 2**20 < blocks * bsize <= size_mib * 2**20
    out(dev.sh("dd if=/dev/zero of=/tmp/fill bs=1024 count=4096 2>/dev/null && sync"))
    assert statvfs_inside(dev)[1] <= avail - 4 * 2**20 // bsize
    r = dev.sh("dd if=/dev/zero of=/tmp/more bs=1M count=%d" % (size_mib + 1))
    assert r.returncode != 0 and b"No space left" in r.stderr


def test_inode_count_chosen_by_test(device):
    dev = device(size_mib=16, inodes=1024)
    assert os.statvfs(dev.root).f_files < 1200
    r = dev.sh("i=0; while [ $i -lt 1200 ]; do touch /tmp/f$i || exit 9; i=$((i+1)); done")
    assert r.returncode == 9 and b"No space left" in r.stderr


def test_compression_flag_is_kept_by_the_filesystem(device):
    dev = device(size_mib=16)
    dev.write("/usr/bin/compressed", b"x" * 10000)
    fd = os.open(dev.path("/usr/bin/compressed"), os.O_RDONLY)
    try:
        flags = struct.unpack("l", fcntl.ioctl(fd, FS_IOC_GETFLAGS, b"\0" * 8))[0]
        assert not flags & FS_COMPR_FL
        fcntl.ioctl(fd, FS_IOC_SETFLAGS, struct.pack("l", flags | FS_COMPR_FL))
        flags = struct.unpack("l", fcntl.ioctl(fd, FS_IOC_GETFLAGS, b"\0" * 8))[0]
    finally:
        os.close(fd)
    assert flags & FS_COMPR_FL
    assert dev.read("/usr/bin/compressed") == b"x" * 10000


# -- teardown ------------------------------------------------------------------

def test_close_leaves_nothing_mounted_or_attached(device):
    dev = device(size_mib=16)
    assert mounted_at(dev.root) and loops_of(dev.image) != ""
    dev.close()
    dev.close()  # idempotent
    assert not mounted_at(dev.root)
    assert loops_of(dev.image) == ""
    with pytest.raises(vornsim.SandboxError):
        dev.run(["true"])


def test_close_waits_until_a_loop_device_held_elsewhere_is_detached(device):
    """A loop device that something else still holds open when the device is
    closed (a probe of the new block device, say, on a busy machine) is
    detached only at its last close: close waits for that, and only then
    deletes the image."""
    dev = device(size_mib=16)
    loop = loops_of(dev.image).split(":", 1)[0]
    holder = os.open(loop, os.O_RDONLY | os.O_CLOEXEC)
    letting_go = threading.Timer(1.0, os.close, [holder])
    letting_go.start()
    try:
        dev.close()
        listing = subprocess.run(["losetup", "-a"], stdout=subprocess.PIPE, check=True).stdout
        assert str(dev.image) not in listing.decode()
        assert not dev.image.exists()
    finally:
        letting_go.join()


def test_a_loop_device_that_stays_attached_fails_the_close(device, monkeypatch):
    dev = device(size_mib=16)
    loop = loops_of(dev.image).split(":", 1)[0]
    monkeypatch.setattr(vornsim.device, "LOOP_DETACH_SECONDS", 0.5)
    holder = os.open(loop, os.O_RDONLY | os.O_CLOEXEC)
    try:
        with pytest.raises(vornsim.SandboxError, match="still attached: " + loop):
            dev.close()
        # kept, so that the device can still be found by its image
        assert loops_of(dev.image).startswith(loop + ":")
    finally:
        os.close(holder)
    assert loops_of(dev.image) == ""


def test_context_manager_closes_even_when_the_body_fails(tmp_path):
    with pytest.raises(RuntimeError):
        with vornsim.Device(tmp_path / "d", size_mib=16) as dev:
            raise RuntimeError("test body failed")
    assert not mounted_at(dev.root)
    assert loops_of(dev.image) == ""


def test_hung_command_is_killed_with_its_whole_namespace(device):
    marker = "4%d.5" % (os.getpid() % 10000)
    dev = device(size_mib=16)
    start = time.monotonic()
    r = dev.sh("sleep %s & (trap '' TERM; exec sleep %s) & echo started; exec sleep %s"
               % (marker, marker, marker), timeout=1)
    assert time.monotonic() - start < 10
    assert r.timed_out and r.returncode < 0
    assert r.stdout == b"started\n"
    assert host_processes_with("sleep\0" + marker) == []
    dev.close()
    assert not mounted_at(dev.root) and loops_of(dev.image) == ""


def test_background_processes_end_with_the_command(device):
    marker = "5%d.5" % (os.getpid() % 10000)
    dev = device(size_mib=16)
    r = dev.sh("sleep %s & echo $!" % marker)
    assert r.returncode == 0 and not r.timed_out
    assert host_processes_with("sleep\0" + marker) == []


def test_command_line_tool(tmp_path):
    tool = REPO / "sim" / "vornsim-run"
    r = subprocess.run([str(tool), "--size", "16", "--origin", "1.8.8.9", "--",
                        "sh", "-c", "cat /etc/vorn_version; echo err >&2; exit 4"],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    assert (r.returncode, r.stdout, r.stderr) == (4, b"1.8.8.9\n", b"err\n")
    r = subprocess.run([str(tool), "--size", "16", "--timeout", "1", "--", "sleep", "60"],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    assert r.returncode == 124 and b"timed out" in r.stderr


def test_nothing_outlives_an_owner_that_is_killed(tmp_path):
    marker = "6%d.5" % (os.getpid() % 10000)
    owner = subprocess.Popen(
        ["/usr/bin/python3", "-c",
         "import sys; sys.path.insert(0, %r)\n"
         "import vornsim\n"
         "dev = vornsim.Device(%r, size_mib=16)\n"
         "print(dev.root, flush=True)\n"
         "dev.sh('sleep %s')\n" % (str(REPO / "sim"), str(tmp_path / "d"), marker)],
        stdout=subprocess.PIPE)
    root = owner.stdout.readline().decode().strip()
    deadline = time.monotonic() + 20
    while not host_processes_with("sleep\0" + marker) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert host_processes_with("sleep\0" + marker)
    owner.kill()
    owner.wait()
    deadline = time.monotonic() + 60
    # The guardian unmounts first and detaches the loop device after that.
    while (mounted_at(root) or host_processes_with("sleep\0" + marker)
           or loops_of(tmp_path / "d" / "device.img")) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not mounted_at(root)
    assert host_processes_with("sleep\0" + marker) == []
    assert loops_of(tmp_path / "d" / "device.img") == ""


# -- devices loaded with a root filesystem tree --------------------------------

CAP_NET_RAW_EFFECTIVE = struct.pack("<IIIII", 0x02000001, 1 << 13, 0, 0, 0)


def merged_usr_tree(root):
    """A small merged-/usr tree with its own shell and what real trees carry:
    owners, set-id and sticky bits, a file capability, a user attribute, a
    hard-link pair, device nodes and a FIFO."""
    for d in ("usr/bin", "usr/sbin", "usr/lib", "etc", "var/tmp", "dev", "srv/data"):
        (root / d).mkdir(parents=True)
    for name in ("bin", "sbin", "lib"):
        os.symlink("usr/" + name, root / name)
    with open(vornsim.device._find_busybox(), "rb") as f:
        (root / "usr/bin/busybox").write_bytes(f.read())
    os.chmod(root / "usr/bin/busybox", 0o755)
    os.symlink("busybox", root / "usr/bin/sh")
    (root / "etc/hostname").write_text("tree-host\n")
    (root / "etc/shadow").write_text("root:*:19000:0:99999:7:::\n")
    os.chown(root / "etc/shadow", 0, 42)
    os.chmod(root / "etc/shadow", 0o640)
    (root / "usr/bin/su").write_bytes(b"\x7fELF pretend set-user-ID program\n")
    os.chmod(root / "usr/bin/su", 0o4755)
    (root / "usr/bin/wall").write_bytes(b"pretend set-group-ID program\n")
    os.chown(root / "usr/bin/wall", 0, 5)
    os.chmod(root / "usr/bin/wall", 0o2755)
    (root / "usr/bin/ping").write_bytes(b"pretend ping\n")
    os.chmod(root / "usr/bin/ping", 0o755)
    os.setxattr(root / "usr/bin/ping", "security.capability", CAP_NET_RAW_EFFECTIVE)
    (root / "srv/data/owned").write_bytes(b"someone else's\n")
    os.setxattr(root / "srv/data/owned", "user.origin", b"tree")
    os.chown(root / "srv/data/owned", 1234, 5678)
    os.chown(root / "srv/data", 1234, 5678)
    os.chmod(root / "var/tmp", 0o1777)
    (root / "usr/bin/perl5.36").write_bytes(b"pretend interpreter\n")
    os.link(root / "usr/bin/perl5.36", root / "usr/bin/perl")
    os.mknod(root / "dev/null", stat.S_IFCHR | 0o666, os.makedev(1, 3))
    os.mknod(root / "srv/data/sda", stat.S_IFBLK | 0o660, os.makedev(8, 0))
    os.mkfifo(root / "srv/data/initctl", 0o600)
    return root


def tree_source(tmp_path, form):
    tree = merged_usr_tree(tmp_path / "tree")
    if form == "directory":
        return tree, tree
    archive = tmp_path / ("tree.tar" + form)
    compress = {".xz": ["-J"], ".zst": ["--zstd"], "": []}[form]
    subprocess.run(["tar", "--xattrs", "--xattrs-include=*", "--numeric-owner", "-c", "-p", "-f",
                    str(archive)] + compress + ["-C", str(tree), "."], check=True)
    return tree, archive


@pytest.mark.parametrize("form", ["directory", "", ".xz", ".zst"])
def test_a_loaded_tree_arrives_as_the_source_has_it(device, tmp_path, form):
    tree, source = tree_source(tmp_path, form)
    dev = device(size_mib=None, tree=source)
    assert rsync_differences(tree, dev.root, mount_points=()) == []
    # The tree's own merged /usr and shell are the device's.
    assert os.readlink(dev.path("/bin")) == "usr/bin"
    assert os.readlink(dev.path("/usr/bin/sh")) == "busybox"
    assert out(dev.run(["/bin/sh", "-c", "echo $0 runs; cat /etc/hostname"])) == "/bin/sh runs\ntree-host\n"
    # The sandbox's tools serve what the tree lacks, from their own place.
    r = dev.sh("command -v pkill; pkill -0 -x no-such-process; echo status=$?")
    assert out(r) == "/.vornsim/bin/pkill\nstatus=1\n"
    # until the child has become sleep, pkill finds nothing
    r = dev.sh("sleep 30 & until pkill -x sleep; do usleep 10000; done; wait $!; echo status=$?")
    assert out(r) == "status=143\n"
    assert not os.path.lexists(dev.path("/.vornsim/bin/sh")) or \
        os.readlink(dev.path("/.vornsim/bin/sh")) == "busybox"
    assert os.listdir(dev.path("/usr/lib")) == []


def inode_flags(path):
    fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
    try:
        return struct.unpack("l", fcntl.ioctl(fd, FS_IOC_GETFLAGS, struct.pack("l", 0)))[0]
    finally:
        os.close(fd)


@pytest.mark.parametrize("form", ["directory", ".xz"])
@pytest.mark.parametrize("flag", [True, False])
def test_a_loaded_tree_carries_the_compression_flag_of_a_factory_image(device, tmp_path, form, flag):
    """Every directory and regular file of the tree, its root included, as a
    factory-made image has them; none with compression_flag=False. Links,
    nodes and FIFOs carry no flag."""
    tree, source = tree_source(tmp_path, form)
    dev = device(size_mib=None, tree=source, compression_flag=flag)
    checked = 0
    for base, dirs, files in os.walk(tree):
        for name in [""] + dirs + files:
            rel = os.path.relpath(os.path.join(base, name), tree)
            st = os.lstat(os.path.join(base, name))
            if stat.S_ISDIR(st.st_mode) or stat.S_ISREG(st.st_mode):
                on_device = str(dev.root) + "/" + ("" if rel == "." else rel)
                assert bool(inode_flags(on_device) & FS_COMPR_FL) == flag, rel
                checked += 1
    assert checked > 10


def test_a_tree_device_fits_the_tree_and_refuses_a_size_too_small(device, tmp_path):
    tree = merged_usr_tree(tmp_path / "tree")
    big = tree / "srv/big.bin"
    big.write_bytes(os.urandom(40 << 20))
    dev = device(size_mib=None, tree=tree, spare_mib=16)
    bsize, avail, _ = statvfs_inside(dev)
    free_mib = bsize * avail >> 20
    assert 16 <= free_mib <= 16 + 24 + 8, free_mib
    with pytest.raises(vornsim.SandboxError, match="cannot hold the tree"):
        device(size_mib=32, tree=tree)


def test_command_line_tool_loads_a_tree(tmp_path):
    tree, archive = tree_source(tmp_path, ".xz")
    tool = REPO / "sim" / "vornsim-run"
    r = subprocess.run([str(tool), "--tree", str(archive), "--", "sh", "-c",
                        "stat -c '%a %u:%g %h' /usr/bin/su /etc/shadow /usr/bin/perl; readlink /bin"],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode() == "4755 0:0 1\n640 0:42 1\n644 0:0 2\nusr/bin\n"
