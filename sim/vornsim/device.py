"""A simulated device: its root filesystem on a loop-mounted ext4 image, and
commands run inside it in their own mount and PID namespaces.

Nothing here touches the host's fixed paths: every device path is resolved
inside the device root, and programs run with the device root as their only
filesystem.
"""
import fcntl
import os
import pathlib
import shutil
import signal
import stat
import struct
import subprocess
import sys
import time
import weakref

from . import profiles
from . import tzfile

DEVICE_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"
# On a device loaded with a tree the sandbox's own tools live apart from the
# tree, searched after the tree's own: the tree's /bin/sh and programs win,
# and nothing the tree holds (a /bin -> usr/bin link included) is replaced.
TOOLS_PREFIX = "/.vornsim"
TOOLS_BIN = TOOLS_PREFIX + "/bin"
TOOLS_LIB = TOOLS_PREFIX + "/lib"
TOOLS_LIBEXEC = TOOLS_PREFIX + "/libexec"
TREE_PATH = DEVICE_PATH + ":" + TOOLS_BIN
DEFAULT_SIZE_MIB = 64
# Room a tree's device has beyond the tree itself, unless the caller asks.
DEFAULT_SPARE_MIB = 64
# ext4 metadata, the sandbox's tools and slack, on top of the tree's blocks.
TREE_OVERHEAD = 1.10
TREE_BASE_MIB = 24
DEFAULT_UMASK = 0o022
NSINIT = pathlib.Path(__file__).with_name("nsinit.py")
GUARDIAN = pathlib.Path(__file__).with_name("guardian.py")
DEFAULT_BUILD = pathlib.Path(__file__).resolve().parents[2] / "build"

# Character devices every device has: (name, major, minor).
DEVICE_NODES = (("null", 1, 3), ("zero", 1, 5), ("urandom", 1, 9))
ROOT_DIRS = ("bin", "sbin", "usr/bin", "usr/sbin", "lib", "etc", "boot", "dev", "proc",
             "root", "mnt", "run", "var/log", "sys/kernel/vornfc", "sys/class")
PKILL = "/usr/bin/pkill"
# What a device root can be: a loop-mounted ext4 image, or a tmpfs.
ROOT_FILESYSTEMS = ("ext4", "tmpfs")
# How long close() waits for the loop device to be detached (seconds).
LOOP_DETACH_SECONDS = 60
MAX_SYMLINKS = 40
# The inode compression flag a factory image carries on every directory and
# regular file, and the ioctls that read and set it (64-bit host).
FS_IOC_GETFLAGS = 0x80086601
FS_IOC_SETFLAGS = 0x40086602
FS_COMPR_FL = 0x4


class SandboxError(RuntimeError):
    """The sandbox could not be built, entered or torn down."""


def build_dir():
    """The build folder holding the static binaries: $VORN_BUILD or <repo>/build."""
    return pathlib.Path(os.environ.get("VORN_BUILD") or DEFAULT_BUILD)


def _host(cmd, **kw):
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)
    if r.returncode != 0:
        raise SandboxError("%s failed (%d): %s" % (" ".join(map(str, cmd)), r.returncode,
                                                    r.stderr.decode(errors="replace").strip()))
    return r.stdout.decode()


def elf_interpreter(path):
    """The PT_INTERP of an ELF file (None for a static one); SandboxError if not ELF."""
    with open(path, "rb") as f:
        ident = f.read(64)
        if ident[:4] != b"\x7fELF":
            raise SandboxError("%s is not an ELF program" % path)
        is64 = ident[4] == 2
        end = "<" if ident[5] == 1 else ">"
        if is64:
            phoff, = struct.unpack(end + "Q", ident[32:40])
            phentsize, phnum = struct.unpack(end + "HH", ident[54:58])
        else:
            phoff, = struct.unpack(end + "I", ident[28:32])
            phentsize, phnum = struct.unpack(end + "HH", ident[42:46])
        for i in range(phnum):
            f.seek(phoff + i * phentsize)
            ph = f.read(phentsize)
            p_type, = struct.unpack(end + "I", ph[:4])
            if p_type == 3:  # PT_INTERP
                if is64:
                    off, = struct.unpack(end + "Q", ph[8:16])
                    size, = struct.unpack(end + "Q", ph[32:40])
                else:
                    off, = struct.unpack(end + "I", ph[4:8])
                    size, = struct.unpack(end + "I", ph[16:20])
                f.seek(off)
                return f.read(size).rstrip(b"\0").decode()
    return None


def _find_busybox():
    for candidate in ("/bin/busybox", "/usr/bin/busybox"):
        if os.path.isfile(candidate) and elf_interpreter(candidate) is None:
            return candidate
    raise SandboxError("no static busybox found: install Debian's busybox-static")


def _shared_libraries(program):
    """Host paths of the loader and libraries a dynamic program needs."""
    libs = []
    for line in _host(["ldd", program]).splitlines():
        line = line.strip()
        if "=>" in line:
            target = line.split("=>", 1)[1].split("(")[0].strip()
            if target.startswith("/"):
                libs.append(target)
        elif line.startswith("/"):
            libs.append(line.split("(")[0].strip())
    return libs


def _pkill_files():
    if not os.path.isfile(PKILL):
        raise SandboxError("no %s found: install Debian's procps" % PKILL)
    return [PKILL] + _shared_libraries(PKILL)


def _processes_in_pid_namespace(ns):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.readlink("/proc/%s/ns/pid" % entry) == ns:
                    found.append(int(entry))
            except OSError:
                pass
    return found


def _children(pid):
    kids = []
    try:
        for task in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/children" % (pid, task)) as f:
                kids.extend(int(x) for x in f.read().split())
    except OSError:
        pass
    return kids


class _Mount:
    """Host-side state torn down by close() or, as a last resort, at exit."""

    def __init__(self, image, root, keep_image):
        self.image = image
        self.root = root
        self.keep_image = keep_image
        self.mounted = False
        self.cleanups = []
        self.guardian = None

    def start_guardian(self):
        self.guardian = subprocess.Popen(
            [sys.executable, "-I", "-S", str(GUARDIAN), str(self.root), str(self.image)],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)

    def teardown(self):
        problems = []
        for fn in reversed(self.cleanups):
            try:
                fn()
            except Exception as e:  # every later step must still run
                problems.append("cleanup %r: %s" % (fn, e))
        self.cleanups.clear()
        if self.mounted:
            self._unmount(problems)
            self.mounted = False
        attached = self._detach_loops(problems)
        # An image still attached stays, so that its loop device can still
        # be found by it; deleted, "losetup -j" would no longer see it.
        if not self.keep_image and not attached:
            try:
                self.image.unlink()
            except FileNotFoundError:
                pass
        if self.guardian is not None:
            self.guardian.stdin.close()
            try:
                self.guardian.wait(timeout=30)
            except subprocess.TimeoutExpired:
                problems.append("guardian did not finish")
            self.guardian = None
        if problems:
            raise SandboxError("teardown of %s: %s" % (self.root, "; ".join(problems)))

    def _unmount(self, problems):
        for attempt in range(20):
            r = subprocess.run(["umount", "-R", str(self.root)],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            if r.returncode == 0 or not _is_mountpoint(self.root):
                return
            time.sleep(0.1 * (attempt + 1))
        r = subprocess.run(["umount", "-R", "-l", str(self.root)],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if _is_mountpoint(self.root):
            problems.append("still mounted: " + r.stderr.decode(errors="replace").strip())

    def _attached_loops(self):
        if not self.image.exists():
            return []
        r = subprocess.run(["losetup", "-j", str(self.image)],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        return [line.split(":", 1)[0] for line in r.stdout.decode().splitlines()]

    def _detach_loops(self, problems):
        """Detaches the image's loop devices and waits until they are gone.
        A loop device that something else still holds open (a probe of the
        block device, a mount namespace not yet torn down) is only marked by
        "losetup -d" (and by the unmount's autoclear) and detached at its last
        close, later: returning before then would leave it to outlive its
        test unseen. Returns the loop devices still attached at the deadline."""
        for loop in self._attached_loops():
            # (one that went meanwhile fails here; the wait below judges)
            subprocess.run(["losetup", "-d", loop], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE)
        deadline = time.monotonic() + LOOP_DETACH_SECONDS
        attached = self._attached_loops()
        while attached and time.monotonic() < deadline:
            time.sleep(0.05)
            attached = self._attached_loops()
        if attached:
            problems.append("still attached: " + ", ".join(attached))
        return attached


def attached_loops_naming(path):
    """The "losetup -a" lines of the loop devices whose backing file is named
    path, a deleted file included, which "losetup -j" no longer finds."""
    r = subprocess.run(["losetup", "-a"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    name = "(%s" % path
    return [line for line in r.stdout.decode().splitlines()
            if name + ")" in line or name + " (deleted))" in line]


def _is_mountpoint(path):
    path = os.path.realpath(path)
    with open("/proc/self/mountinfo") as f:
        for line in f:
            if line.split()[4].encode().decode("unicode_escape") == path:
                return True
    return False


class Device:
    """One simulated device. See the package docstring for the interface."""

    def __init__(self, workdir, size_mib=None, origin="1.9", board=None, inodes=None,
                 flash=False, standins=False, keep_image=False, tree=None,
                 spare_mib=DEFAULT_SPARE_MIB, boot_image=None, root_filesystem="ext4",
                 compression_flag=True):
        if os.geteuid() != 0:
            raise SandboxError("the device sandbox needs root (loop mounts, namespaces)")
        self.workdir = pathlib.Path(workdir).resolve()
        self.workdir.mkdir(parents=True, exist_ok=True)
        self.profile = profiles.profile(origin)
        self.origin = origin
        self.board = profiles.board_identity(board)
        self.image = self.workdir / "device.img"
        self.root = self.workdir / "root"
        self.tree = None if tree is None else pathlib.Path(tree).resolve()
        self.booted_from = None if boot_image is None else pathlib.Path(boot_image)
        self.device_path = DEVICE_PATH if self.tree is None else TREE_PATH
        if root_filesystem not in ROOT_FILESYSTEMS:
            raise ValueError("root_filesystem is one of %s" % ", ".join(ROOT_FILESYSTEMS))
        if root_filesystem != "ext4" and (boot_image is not None or keep_image):
            raise ValueError("a %s root has no image to keep or boot" % root_filesystem)
        self.root_filesystem = root_filesystem
        self._state = _Mount(self.image, self.root, keep_image)
        self._finalizer = weakref.finalize(self, _Mount.teardown, self._state)
        try:
            if self.booted_from is not None:
                self._boot(self.booted_from, flash)
                return
            self.size_mib, inodes = self._sizes(size_mib, inodes, spare_mib)
            self._make_filesystem(inodes)
            if self.tree is None:
                self._populate()
            else:
                self._load_tree()
                # A tmpfs keeps no inode flags: a factory image there has none.
                if compression_flag and root_filesystem == "ext4":
                    set_compression_flags(self.root)
                self._populate_around_tree()
            if flash:
                from . import flash as flash_layer
                flash_layer.setup(self, flash)
            if standins:
                from . import standins as standin_layer
                standin_layer.setup(self, standins)
            os.sync()
        except BaseException:
            self.close()
            raise

    def _sizes(self, size_mib, inodes, spare_mib):
        """Image size in MiB and inode count: as asked, or fitted to the tree."""
        if self.tree is None:
            return int(size_mib or DEFAULT_SIZE_MIB), inodes
        used, entries = tree_usage(self.tree)
        need = int(used * TREE_OVERHEAD / (1 << 20)) + TREE_BASE_MIB
        if size_mib is None:
            size_mib = need + int(spare_mib)
        elif int(size_mib) < need:
            raise SandboxError("a %d MiB device cannot hold the tree %s (%d MiB needed)"
                               % (int(size_mib), self.tree, need))
        if inodes is None:
            # mkfs's default ratio may give too few for a tree of small files.
            inodes = max(entries * 2 + 4096, (int(size_mib) << 20) // 16384)
        return int(size_mib), inodes

    def _boot(self, image, flash):
        """Takes over an existing device image (e.g. one copied at a power
        cut) and mounts it as this device's root; nothing is added to it."""
        shutil.move(str(image), str(self.image))
        self.size_mib = os.path.getsize(self.image) >> 20
        self._mount_image()
        if os.path.isdir(self.path(TOOLS_BIN)):
            self.device_path = TREE_PATH
        if flash:
            from . import flash as flash_layer
            flash_layer.boot(self)

    # -- life cycle -------------------------------------------------------

    def close(self):
        """Unmounts and detaches everything; idempotent."""
        self._finalizer()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def add_cleanup(self, fn):
        """Registers fn to run at close(), before the device root is unmounted."""
        self._state.cleanups.append(fn)

    def mount_second_filesystem(self, device_path, size_kib=1024, mode=0o755):
        """Mounts a small tmpfs at device_path (an existing directory of the
        device): a file system other than the root's inside the device, seen
        by every later run and written through path() like the rest. It is
        unmounted at close(), before the root."""
        host = self.path(device_path)
        if not host.is_dir() or host.is_symlink():
            raise SandboxError("%s is not a directory of the device" % device_path)
        _host(["mount", "-t", "tmpfs", "-o", "size=%dk,mode=%o" % (size_kib, mode),
               "vornsim-second", str(host)])
        self.add_cleanup(lambda: _host(["umount", str(host)]) if _is_mountpoint(host) else None)
        return host

    @property
    def closed(self):
        return not self._finalizer.alive

    def leftovers(self):
        """What of this device is still mounted or attached on the host."""
        found = []
        if _is_mountpoint(self.root):
            found.append("mounted: %s" % self.root)
        found.extend("attached: " + line for line in attached_loops_naming(self.image))
        return found

    # -- building the root ------------------------------------------------

    def _make_filesystem(self, inodes):
        if self.root_filesystem == "tmpfs":
            self._mount_tmpfs_root(inodes)
            return
        if self.image.exists():
            self.image.unlink()
        with open(self.image, "wb") as f:
            f.truncate(self.size_mib << 20)
        # No journal and no reserved blocks: nearly all of the size the test
        # chooses is room for files, as the test expects.
        cmd = ["mkfs.ext4", "-q", "-F", "-b", "4096", "-m", "0", "-O", "^has_journal",
               "-L", "vornroot", "-E", "lazy_itable_init=0,lazy_journal_init=0"]
        if inodes:
            cmd += ["-N", str(int(inodes))]
        _host(cmd + [str(self.image)])
        self._mount_image()

    def _mount_image(self):
        """Loop-mounts the image at the device root, the guardian watching."""
        self.root.mkdir(exist_ok=True)
        if _is_mountpoint(self.root):
            raise SandboxError("%s is already a mount point" % self.root)
        self._state.start_guardian()
        _host(["mount", "-t", "ext4", "-o", "loop", str(self.image), str(self.root)])
        self._state.mounted = True

    def _mount_tmpfs_root(self, inodes):
        """A root on tmpfs of size_mib: a file system that keeps no inode
        flags a program may set (the compression flag is refused). No image
        and no loop device."""
        self.root.mkdir(exist_ok=True)
        if _is_mountpoint(self.root):
            raise SandboxError("%s is already a mount point" % self.root)
        self._state.start_guardian()
        options = "size=%dm,mode=0755" % self.size_mib
        if inodes:
            options += ",nr_inodes=%d" % int(inodes)
        _host(["mount", "-t", "tmpfs", "-o", options, "vornroot", str(self.root)])
        self._state.mounted = True

    def _populate(self):
        for d in ROOT_DIRS:
            (self.root / d).mkdir(parents=True, exist_ok=True)
        tmp = self.root / "tmp"
        tmp.mkdir(exist_ok=True)
        os.chmod(tmp, 0o1777)
        shutil.rmtree(self.root / "lost+found", ignore_errors=True)
        self._install_busybox()
        for f in _pkill_files():
            self.install(f, f, mode=0o755)
        for name, major, minor in DEVICE_NODES:
            node = self.root / "dev" / name
            os.mknod(node, stat.S_IFCHR | 0o666, os.makedev(major, minor))
            os.chmod(node, 0o666)
        self.write("/etc/passwd", b"root:x:0:0:root:/root:/bin/sh\n", mode=0o644)
        self.write("/etc/group", b"root:x:0:\n", mode=0o644)
        self.write("/etc/vorn_version", self.profile.release_file, mode=0o644)
        self.set_utc_offset(0)
        self.write_board(self.board)

    def _load_tree(self):
        """Copies the tree (a directory or a tar archive, compressed or not)
        into the empty image as root: owners, whole modes, extended
        attributes, hard links, device nodes and FIFOs as the source has them."""
        shutil.rmtree(self.root / "lost+found", ignore_errors=True)
        if self.tree.is_dir():
            _host(["rsync", "-aHAXS", "--numeric-ids", str(self.tree) + "/", str(self.root) + "/"])
        elif self.tree.is_file():
            _host(["tar", "--xattrs", "--xattrs-include=*", "--acls", "--numeric-owner",
                   "--same-owner", "-p", "-x", "-f", str(self.tree), "-C", str(self.root)])
        else:
            raise SandboxError("tree %s is neither a directory nor an archive" % self.tree)

    def _populate_around_tree(self):
        """What the sandbox needs, added only where the tree has nothing: its
        tools under TOOLS_PREFIX, missing base directories, nodes and files."""
        for d in ROOT_DIRS + ("tmp",):
            os.makedirs(self.resolve("/" + d), exist_ok=True)
        self._install_tools_apart()
        for name, major, minor in DEVICE_NODES:
            node = self.resolve("/dev/" + name)
            if not os.path.lexists(node):
                os.mknod(node, stat.S_IFCHR | 0o666, os.makedev(major, minor))
                os.chmod(node, 0o666)
        for path, data in (("/etc/passwd", b"root:x:0:0:root:/root:/bin/sh\n"),
                           ("/etc/group", b"root:x:0:\n"),
                           ("/etc/vorn_version", self.profile.release_file)):
            if not os.path.lexists(self.path(path)):
                self.write(path, data, mode=0o644)
        if not os.path.lexists(self.path("/etc/localtime")):
            self.set_utc_offset(0)
        self.write_board(self.board)

    def _install_tools_apart(self):
        """busybox with every applet, and a real pkill that brings its own
        loader and libraries, all below TOOLS_PREFIX."""
        busybox = _find_busybox()
        self.install(busybox, TOOLS_BIN + "/busybox", mode=0o755)
        bindir = self.path(TOOLS_BIN)
        for applet in _host([busybox, "--list"]).split():
            if applet != "busybox" and not os.path.lexists(bindir / applet):
                os.symlink("busybox", bindir / applet)
        files = _pkill_files()
        loader = elf_interpreter(files[0])
        for lib in files[1:]:
            self.install(lib, TOOLS_LIB + "/" + os.path.basename(lib), mode=0o755)
        self.install(files[0], TOOLS_LIBEXEC + "/pkill", mode=0o755)
        # procps acts by the name it is invoked under; the loader runs it from
        # the private library folder whatever the tree's libraries are.
        if os.path.lexists(bindir / "pkill"):
            os.unlink(bindir / "pkill")
        self.write(TOOLS_BIN + "/pkill", (
            "#!%s/sh\nexec %s/%s --library-path %s --argv0 pkill %s/pkill \"$@\"\n"
            % (TOOLS_BIN, TOOLS_LIB, os.path.basename(loader), TOOLS_LIB, TOOLS_LIBEXEC)).encode(),
            mode=0o755)

    def _install_busybox(self):
        busybox = _find_busybox()
        self.install(busybox, "/bin/busybox", mode=0o755)
        applets = _host([busybox, "--list-full"]).split()
        for applet in applets:
            rel = pathlib.PurePosixPath(applet.strip("/"))
            if rel.name in ("busybox", "") or rel.parts[0] == "linuxrc":
                continue
            link = self.root / rel
            if os.path.lexists(link):
                continue
            link.parent.mkdir(parents=True, exist_ok=True)
            # Relative links, so that following one on the host stays inside.
            os.symlink(os.path.relpath("bin/busybox", str(rel.parent)), link)

    def write_board(self, board):
        """Writes the board identity files; a value of None removes that file."""
        base = "/sys/kernel/vornfc/"
        for key in profiles.BOARD_KEYS:
            value = board.get(key)
            if value is None:
                try:
                    os.unlink(self.path(base + key))
                except FileNotFoundError:
                    pass
            else:
                self.write(base + key, b"%s\n" % str(value).encode(), mode=0o444)

    def set_utc_offset(self, seconds):
        """Makes the device's local time UTC + seconds (any size: whole days too)."""
        self.write("/etc/localtime", tzfile.fixed_offset_zone(int(seconds)), mode=0o644)

    def set_local_time(self, local_time):
        """Shifts the device's local time so that it reads local_time (a
        time.struct_time or tuple year, month, day, hour, minute, second) now;
        it then runs on with the clock. Returns the offset in seconds."""
        offset = tzfile.offset_for(tuple(local_time)[:6] + (0, 0, 0))
        self.set_utc_offset(offset)
        return offset

    # -- files ------------------------------------------------------------

    def path(self, device_path):
        """Host path of a device path, taken literally (links are not followed)."""
        p = pathlib.PurePosixPath(device_path)
        if not p.is_absolute():
            raise ValueError("device paths are absolute: %r" % device_path)
        if ".." in p.parts:
            raise ValueError("'..' in device path %r" % device_path)
        return self.root.joinpath(*p.parts[1:])

    def resolve(self, device_path):
        """Host path of a device path with its links followed as the device
        would follow them: an absolute link target stays inside the root."""
        pending = list(pathlib.PurePosixPath(device_path).parts[1:])
        done = []
        hops = 0
        while pending:
            part = pending.pop(0)
            if part in (".", ""):
                continue
            if part == "..":
                if done:
                    done.pop()
                continue
            host = self.root.joinpath(*done, part)
            if os.path.islink(host):
                hops += 1
                if hops > MAX_SYMLINKS:
                    raise OSError("too many links in device path %s" % device_path)
                target = pathlib.PurePosixPath(os.readlink(host))
                if target.is_absolute():
                    done = []
                    pending = list(target.parts[1:]) + pending
                else:
                    pending = list(target.parts) + pending
                continue
            done.append(part)
        return self.root.joinpath(*done)

    def write(self, device_path, data, mode=0o644):
        """Creates or replaces a regular file with exactly these bytes and mode."""
        host = self.resolve(device_path)
        host.parent.mkdir(parents=True, exist_ok=True)
        fd = os.open(host, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW | os.O_CLOEXEC,
                     0o600)
        try:
            os.fchmod(fd, mode)
            view = memoryview(data)
            while view:
                view = view[os.write(fd, view):]
        finally:
            os.close(fd)
        return host

    def read(self, device_path):
        with open(self.resolve(device_path), "rb") as f:
            return f.read()

    def exists(self, device_path):
        return os.path.lexists(self.resolve(device_path))

    def install(self, host_file, device_path, mode=0o755):
        """Copies a host file into the device."""
        with open(host_file, "rb") as f:
            data = f.read()
        return self.write(device_path, data, mode=mode)

    def install_program(self, name, device_path, mode=0o755):
        """Copies one of our static binaries from build_dir() into the device."""
        src = find_program(name)
        interp = elf_interpreter(src)
        if interp is not None:
            raise SandboxError("%s is dynamically linked (%s): build with -DVORN_STATIC=ON"
                               % (src, interp))
        return self.install(src, device_path, mode=mode)

    def statvfs(self):
        return os.statvfs(self.root)

    # -- running ----------------------------------------------------------

    def run(self, argv, timeout=60, env=None, input=None, umask=DEFAULT_UMASK):
        """Runs argv inside the device; see the package docstring."""
        if self.closed:
            raise SandboxError("device is closed")
        argv = [os.fsdecode(a) if isinstance(a, bytes) else str(a) for a in argv]
        if not argv:
            raise ValueError("empty command")
        device_env = {"PATH": self.device_path}
        for k, v in (env or {}).items():
            if v is None:
                device_env.pop(k, None)
            else:
                device_env[k] = v
        status_r, status_w = os.pipe()
        launch_env = {
            "PATH": self.device_path,
            "VORNSIM_ENV": b"\0".join(os.fsencode("%s=%s" % kv) for kv in device_env.items()).hex(),
            "VORNSIM_ROOT": str(self.root),
            "VORNSIM_ARGV": b"\0".join(os.fsencode(a) for a in argv).hex(),
            "VORNSIM_UMASK": "%o" % umask,
            "VORNSIM_STATUS_FD": str(status_w),
        }
        # The sandbox dies with the process that started it, even when that
        # process is killed outright: setpriv gives unshare a parent-death
        # signal, unshare passes one on to the namespace's init.
        cmd = ["setpriv", "--pdeathsig", "SIGKILL", "--",
               "unshare", "--mount", "--pid", "--fork", "--kill-child=SIGKILL",
               sys.executable, "-I", "-S", str(NSINIT)]
        timed_out = False
        try:
            proc = subprocess.Popen(cmd, stdin=subprocess.PIPE if input is not None
                                    else subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    env=launch_env, pass_fds=(status_w,),
                                    start_new_session=True)
        except BaseException:
            os.close(status_r)
            os.close(status_w)
            raise
        os.close(status_w)
        try:
            try:
                out, err = proc.communicate(input, timeout=timeout)
            except subprocess.TimeoutExpired:
                timed_out = True
                self._kill_run(proc)
                out, err = proc.communicate(timeout=30)
            status = os.read(status_r, 4096).decode()
        except BaseException:
            self._kill_run(proc)
            raise
        finally:
            os.close(status_r)
        if status.startswith("E "):
            raise SandboxError("cannot enter the device: " + status[2:].strip())
        if timed_out:
            # unshare's own complaint about its killed child is not the command's
            err = b"".join(line for line in err.splitlines(keepends=True)
                           if not line.startswith(b"unshare: "))
            returncode = -signal.SIGKILL
        elif status.strip():
            returncode = os.waitstatus_to_exitcode(int(status))
        else:
            raise SandboxError("the sandbox ended without the command's status (rc %s): %s"
                               % (proc.returncode, err.decode(errors="replace").strip()))
        result = subprocess.CompletedProcess(argv, returncode, out, err)
        result.timed_out = timed_out
        return result

    def processes(self):
        """Host PIDs of every process running inside this device now (the
        PID namespaces whose init was started for this device's root)."""
        own = os.readlink("/proc/self/ns/pid")
        marker = b"VORNSIM_ROOT=" + os.fsencode(str(self.root))
        namespaces = set()
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/environ" % entry, "rb") as f:
                    if marker not in f.read().split(b"\0"):
                        continue
                ns = os.readlink("/proc/%s/ns/pid" % entry)
            except OSError:
                continue
            # unshare, outside, carries the same environment: never the host's
            if ns != own:
                namespaces.add(ns)
        return sorted(pid for ns in namespaces for pid in _processes_in_pid_namespace(ns))

    def freeze(self):
        """Stops (SIGSTOP) every process of the device, as a power failure
        stops it; returns their PIDs. Processes started while the list is
        taken are stopped too."""
        stopped = set()
        while True:
            pids = set(self.processes()) - stopped
            if not pids:
                return sorted(stopped)
            for pid in pids:
                try:
                    os.kill(pid, signal.SIGSTOP)
                except ProcessLookupError:
                    pass
            stopped |= pids

    def kill_all(self):
        """SIGKILL to every process of the device (stopped ones included)."""
        for pid in self.freeze():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def sh(self, text, timeout=60, **kw):
        return self.run(["/bin/sh", "-c", text], timeout=timeout, **kw)

    @staticmethod
    def _kill_run(proc):
        """Kills a run's whole PID namespace and waits until it is gone."""
        namespaces = set()
        inits = _children(proc.pid)
        for pid in inits:
            try:
                namespaces.add(os.readlink("/proc/%d/ns/pid" % pid))
                os.kill(pid, signal.SIGKILL)  # init of the namespace: takes all with it
            except OSError:
                pass
        # unshare reaps its child and exits; killing it first would leave the
        # child to the host's init.
        try:
            proc.wait(timeout=10 if inits else 0.01)
        except subprocess.TimeoutExpired:
            proc.kill()  # its child follows through the parent-death signal
            proc.wait()
        deadline = time.monotonic() + 10
        for ns in namespaces:
            while _processes_in_pid_namespace(ns):
                if time.monotonic() > deadline:
                    raise SandboxError("processes of %s survive the kill" % ns)
                time.sleep(0.02)


def set_compression_flags(root):
    """Sets the compression flag on root and every directory and regular
    file below it, as a factory-made image has it; links, nodes and FIFOs
    carry no flag."""
    def flag(path, directory):
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC | os.O_NONBLOCK
                     | (os.O_DIRECTORY if directory else 0))
        try:
            word = struct.unpack("q", fcntl.ioctl(fd, FS_IOC_GETFLAGS, struct.pack("q", 0)))[0]
            if not word & FS_COMPR_FL:
                fcntl.ioctl(fd, FS_IOC_SETFLAGS, struct.pack("q", word | FS_COMPR_FL))
        finally:
            os.close(fd)

    root = str(root)
    flag(root, True)
    for base, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(base, name)
            mode = os.lstat(path).st_mode
            if stat.S_ISDIR(mode) or stat.S_ISREG(mode):
                flag(path, stat.S_ISDIR(mode))


def tree_usage(tree):
    """(bytes the tree takes in 4 KiB blocks, number of entries) of a
    directory or a tar archive; hard links count once."""
    tree = pathlib.Path(tree)
    block = 4096
    used = entries = 0
    if tree.is_dir():
        seen = set()
        for base, dirs, files in os.walk(tree):
            for name in dirs + files:
                st = os.lstat(os.path.join(base, name))
                entries += 1
                if stat.S_ISREG(st.st_mode) and (st.st_dev, st.st_ino) not in seen:
                    seen.add((st.st_dev, st.st_ino))
                    used += -(-st.st_size // block) * block
                elif stat.S_ISDIR(st.st_mode):
                    used += block
        return used, entries
    listing = _host(["tar", "--numeric-owner", "-tvf", str(tree)])
    for line in listing.splitlines():
        words = line.split(None, 3)
        entries += 1
        if len(words) >= 3 and words[0][:1] in ("-", "d"):
            try:
                used += max(-(-int(words[2]) // block) * block, block if words[0][0] == "d" else 0)
            except ValueError:
                pass
    return used, entries


def find_program(name):
    """The built binary called name under build_dir()."""
    bd = build_dir()
    direct = [bd / name, bd / name / name, bd / "sim" / name, bd / "sim" / "probe" / name,
              bd / "tools" / name]
    for p in direct:
        if p.is_file() and os.access(p, os.X_OK):
            return p
    for p in sorted(bd.glob("**/" + name)):
        if "CMakeFiles" not in p.parts and p.is_file() and os.access(p, os.X_OK):
            return p
    raise SandboxError("program %s not found under %s (build it first)" % (name, bd))
