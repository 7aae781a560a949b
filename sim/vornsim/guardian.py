"""Unmounts a device whose owner went away without closing it.

Device starts one guardian per device, in its own session, with stdin the
read end of a pipe that only the owner holds. End of input means the owner
closed the device (then nothing is left to do) or died, for example a test
run killed from outside: the guardian then unmounts the device root and
detaches its loop device, so that no mount outlives its owner.

Usage: guardian.py ROOT IMAGE
"""
import os
import subprocess
import sys
import time


def is_mountpoint(path):
    with open("/proc/self/mountinfo") as f:
        return any(line.split()[4].encode().decode("unicode_escape") == path for line in f)


def quiet(cmd):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)


def main():
    root, image = os.path.realpath(sys.argv[1]), sys.argv[2]
    try:
        while os.read(0, 4096):
            pass
    except OSError:
        pass
    for attempt in range(30):
        if not is_mountpoint(root):
            break
        quiet(["umount", "-R", root])
        time.sleep(0.1 * min(attempt + 1, 5))
    else:
        quiet(["umount", "-R", "-l", root])
    for line in quiet(["losetup", "-j", image]).stdout.decode().splitlines():
        quiet(["losetup", "-d", line.split(":", 1)[0]])


if __name__ == "__main__":
    main()
