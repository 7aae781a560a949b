"""The device sandbox.

    dev = Device(workdir, size_mib=64, origin="1.9", board=None, inodes=None)

builds a device root on its own ext4 image (loop-mounted at dev.root while the
Device lives): busybox as /bin/sh with its applets, a real pkill, /dev/null,
/dev/zero, /dev/urandom, /tmp, /var/log, /etc (release file of the origin
profile), /boot, /usr/bin and /sys/kernel/vornfc/ with the board identity.
The image has 4 KiB blocks, no journal and no reserved blocks; this base
takes about 8 MiB (busybox, pkill and the libraries pkill needs) and about
330 inodes of it. Device(..., root_filesystem="tmpfs") builds the same root
on a tmpfs of size_mib instead (no image, no loop device): a root whose file
system refuses the inode compression flag.

    dev = Device(workdir, tree="/path/to/rootfs" or "rootfs.tar.xz", spare_mib=64,
                 compression_flag=True)

loads a root filesystem tree instead: a directory (copied with rsync -aHAXS
--numeric-ids) or a tar archive of any compression tar reads (extracted
with --xattrs --xattrs-include='*' --acls --numeric-owner -p), as root, so
that owners, whole modes, set-id bits, extended attributes (file
capabilities), hard links, device nodes and FIFOs arrive as the source has
them. The image is fitted to the tree: its blocks plus a tenth, 24 MiB and
spare_mib of free room (size_mib, when given, must be at least that much).
Nothing the tree holds is replaced, a merged-/usr tree's /bin -> usr/bin
included: the tree's /bin/sh and programs are the device's. The sandbox's
own tools live apart below /.vornsim (TOOLS_PREFIX): busybox with all its
applets and a real pkill with its own loader and libraries in /.vornsim/bin,
which comes last on the device's PATH (TREE_PATH), so it serves only what
the tree lacks. /dev/null, /dev/zero, /dev/urandom, /etc/passwd, /etc/group,
/etc/vorn_version and /etc/localtime are added only where the tree has
none; the board identity is written under /sys/kernel/vornfc/. Every
directory and regular file of the tree gets the inode compression flag, as
a factory-made image carries it, so that the first upgrade and `rootcheck
--verify` find it there; compression_flag=False leaves the tree without it.

    dev = Device(workdir, boot_image=copy, flash=True)

boots an existing image (e.g. one copied while the device's processes were
stopped, as a power failure leaves it) as a new device: the image file is
moved into workdir and mounted, nothing is added; with flash, the flash
simulator powers on without what its attached volumes had not written back
(vornsim.flash.boot).

    dev.processes(), dev.freeze(), dev.kill_all()

list (host PIDs), stop (SIGSTOP) or kill (SIGKILL) every process running
inside the device, e.g. from another thread while dev.run is under way: a
cut at a chosen moment, as a power failure or a kill makes it.

    dev.run(argv, timeout=60, env=None, input=None, umask=0o022)

runs a command inside: new mount and PID namespaces, the device root as the
only filesystem (host tree detached), /proc mounted, cwd "/", environment
PATH=/usr/sbin:/usr/bin:/sbin:/bin (with a tree: TREE_PATH) plus env (a None value removes a key).
It returns subprocess.CompletedProcess with bytes stdout/stderr, a negative
returncode for a signal, and .timed_out; on timeout the whole PID namespace
is killed (returncode -9). When the command ends, whatever it left running in
the namespace is killed.

Files: dev.path(p) (literal host path), dev.resolve(p) (links followed as the
device follows them), dev.write, dev.read, dev.exists, dev.install,
dev.install_program(name, dest) (static binary from build_dir()).
Second file system: dev.mount_second_filesystem("/srv/data", size_kib=1024,
mode=0o755) mounts a small tmpfs at an existing directory of the device, a
mount boundary inside the root that every later run sees (written through
dev.path like the rest); it is unmounted at close(), before the root.
Clock: dev.set_local_time((2024, 3, 5, 14, 7, 9)) or dev.set_utc_offset(s)
write /etc/localtime so the device's local time reads as wanted.
Layers: Device(flash=...) calls vornsim.flash.setup(device, value) and
Device(standins=...) calls vornsim.standins.setup(device, value) after the
base root is built; they register their teardown with dev.add_cleanup(fn).
dev.close() (or the context manager) unmounts and detaches everything.
"""
from .device import (DEVICE_PATH, TOOLS_PREFIX, TREE_PATH, Device, SandboxError, build_dir,
                     elf_interpreter, find_program, set_compression_flags, tree_usage)
from .profiles import BOARD_KEYS, BOARDS_UNCHANGED, DEFAULT_BOARD, KEY_DIR, PROFILES, RAMDISK

__all__ = ["Device", "SandboxError", "build_dir", "find_program", "elf_interpreter",
           "DEVICE_PATH", "TREE_PATH", "TOOLS_PREFIX", "tree_usage", "set_compression_flags", "BOARD_KEYS", "DEFAULT_BOARD", "PROFILES",
           "BOARDS_UNCHANGED", "KEY_DIR", "RAMDISK"]
