"""The device sandbox.

    dev = Device(workdir, size_mib=64, origin="1.9", board=None, inodes=None)

builds a device root on its own ext4 image (loop-mounted at dev.root while the
Device lives): busybox as /bin/sh with its applets, a real pkill, /dev/null,
/dev/zero, /dev/urandom, /tmp, /var/log, /etc (release file of the origin
profile), /boot, /usr/bin and /sys/kernel/vornfc/ with the board identity.
The image has 4 KiB blocks, no journal and no reserved blocks; this base
takes about 8 MiB (busybox, pkill and the libraries pkill needs) and about
330 inodes of it.

    dev.run(argv, timeout=60, env=None, input=None, umask=0o022)

runs a command inside: new mount and PID namespaces, the device root as the
only filesystem (host tree detached), /proc mounted, cwd "/", environment
PATH=/usr/sbin:/usr/bin:/sbin:/bin plus env (a None value removes a key).
It returns subprocess.CompletedProcess with bytes stdout/stderr, a negative
returncode for a signal, and .timed_out; on timeout the whole PID namespace
is killed (returncode -9). When the command ends, whatever it left running in
the namespace is killed.

Files: dev.path(p) (literal host path), dev.resolve(p) (links followed as the
device follows them), dev.write, dev.read, dev.exists, dev.install,
dev.install_program(name, dest) (static binary from build_dir()).
Clock: dev.set_local_time((2024, 3, 5, 14, 7, 9)) or dev.set_utc_offset(s)
write /etc/localtime so the device's local time reads as wanted.
Layers: Device(flash=...) calls vornsim.flash.setup(device, value) and
Device(standins=...) calls vornsim.standins.setup(device, value) after the
base root is built; they register their teardown with dev.add_cleanup(fn).
dev.close() (or the context manager) unmounts and detaches everything.
"""
from .device import (DEVICE_PATH, Device, SandboxError, build_dir, elf_interpreter,
                     find_program)
from .profiles import BOARD_KEYS, DEFAULT_BOARD, PROFILES

__all__ = ["Device", "SandboxError", "build_dir", "find_program", "elf_interpreter",
           "DEVICE_PATH", "BOARD_KEYS", "DEFAULT_BOARD", "PROFILES"]
