"""First process of a device sandbox (PID 1 of a fresh PID namespace).

Started by Device.run through `unshare --mount --pid --fork`, still seeing the
host's filesystem. It makes the device root the only filesystem it can see
(pivot_root, then the host's tree is detached), mounts /proc, starts the
command and reaps every process of the namespace until the command ends.
When this process exits the kernel kills whatever is left in the namespace,
so nothing outlives a run.

The command and its settings come in the environment (VORNSIM_ROOT,
VORNSIM_ARGV and VORNSIM_ENV: NUL-joined words in hex, VORNSIM_UMASK in
octal, VORNSIM_STATUS_FD), not on this process's command line, so that /proc
scans inside the device do not find the command's words in PID 1. The
command gets exactly the environment in VORNSIM_ENV. The raw wait status of the
command (or "E <text>" when the sandbox could not be entered) is written to
the status descriptor.
"""
import ctypes
import errno
import os
import platform
import signal
import sys

MS_NOSUID = 0x2
MS_NODEV = 0x4
MS_NOEXEC = 0x8
MS_REC = 0x4000
MS_PRIVATE = 1 << 18
MNT_DETACH = 2
PIVOT_ROOT_SYSCALL = {"x86_64": 155, "aarch64": 41, "armv7l": 218, "i686": 217}

_libc = ctypes.CDLL(None, use_errno=True)


def _check(rc, what):
    if rc != 0:
        err = ctypes.get_errno()
        raise OSError(err, "%s: %s" % (what, os.strerror(err)))


def _mount(source, target, fstype, flags):
    _check(_libc.mount(source, target, fstype, ctypes.c_ulong(flags), None),
           "mount %s" % target.decode())


def enter_root(root):
    _mount(None, b"/", None, MS_REC | MS_PRIVATE)
    os.chdir(root)
    nr = PIVOT_ROOT_SYSCALL.get(platform.machine())
    if nr is None:
        raise OSError(errno.ENOSYS, "pivot_root: unknown machine " + platform.machine())
    # pivot_root(".", ".") stacks the old root on top of the new one; detaching
    # it leaves only the device's own mounts visible.
    _check(_libc.syscall(ctypes.c_long(nr), b".", b"."), "pivot_root")
    _check(_libc.umount2(b".", MNT_DETACH), "detach host root")
    os.chdir("/")
    _mount(b"proc", b"/proc", b"proc", MS_NOSUID | MS_NODEV | MS_NOEXEC)


def find_in_path(name, env):
    if b"/" in name:
        return name
    for d in env.get(b"PATH", b"").split(b":"):
        candidate = os.path.join(d or b".", name)
        if os.access(candidate, os.X_OK) and not os.path.isdir(candidate):
            return candidate
    return None


def start_command(argv, env, umask):
    pid = os.fork()
    if pid:
        return pid
    # Nothing below may import: the host's library tree is gone.
    try:
        for sig in (signal.SIGPIPE, signal.SIGXFSZ, signal.SIGINT, signal.SIGTERM):
            signal.signal(sig, signal.SIG_DFL)
        os.umask(umask)
        path = find_in_path(argv[0], env)
        if path is None:
            raise FileNotFoundError(errno.ENOENT, "not found")
        os.execve(path, argv, env)
    except BaseException as e:
        code = getattr(e, "errno", None)
        os.write(2, b"vornsim: cannot run " + argv[0] + b": " +
                 str(getattr(e, "strerror", None) or e).encode() + b"\n")
        os._exit(127 if code == errno.ENOENT else 126)
    os._exit(127)


def reap_until(main_pid):
    while True:
        try:
            pid, status = os.wait()
        except InterruptedError:
            continue
        except ChildProcessError:
            return None
        if pid == main_pid:
            return status


def _unhex(text):
    return bytes.fromhex(text.decode()).split(b"\0") if text else []


def take_settings():
    given = os.environb
    root = given[b"VORNSIM_ROOT"]
    argv = _unhex(given[b"VORNSIM_ARGV"])
    env = dict(kv.split(b"=", 1) for kv in _unhex(given[b"VORNSIM_ENV"]))
    umask = int(given[b"VORNSIM_UMASK"], 8)
    status_fd = int(given[b"VORNSIM_STATUS_FD"])
    return root, argv, env, umask, status_fd


def main():
    root, argv, env, umask, status_fd = take_settings()
    os.set_inheritable(status_fd, False)
    _libc.prctl(15, b"init", 0, 0, 0)  # PR_SET_NAME: pkill matches names
    try:
        enter_root(root)
    except OSError as e:
        os.write(status_fd, ("E %s\n" % e).encode())
        os._exit(125)
    status = reap_until(start_command(argv, env, umask))
    os.write(status_fd, ("%d\n" % (status if status is not None else 127 << 8)).encode())
    os._exit(0)


if __name__ == "__main__":
    main()
