"""The armhf workload's tools: the static armhf rootcheck (scripts/build-armhf)
and Debian's armhf sha1sum and xz, run under qemu-arm-static inside the
device sandbox, so that programs and baselines pay the same emulation.

The armhf packages are fetched once with apt-get download into a cache folder
and unpacked there with dpkg-deb -x (nothing is installed on the host); the
unpacked tree is copied into the device as the emulator's sysroot (-L).
"""
import os
import pathlib
import shutil
import subprocess

# What the baselines need: coreutils for sha1sum, xz-utils for xz, and the
# libraries these two are linked against.
PACKAGES = ("coreutils", "xz-utils", "liblzma5", "libc6")
QEMU = "/usr/bin/qemu-arm-static"
DEVICE_QEMU = "/usr/bin/qemu-arm-static"
DEVICE_SYSROOT = "/bench-armhf"
DEVICE_ROOTCHECK = "/tmp/rootcheck-armhf"
DEVICE_FWINSTALL = "/usr/sbin/fwinstall-armhf"
SHA1SUM = "/usr/bin/sha1sum"
MD5SUM = "/usr/bin/md5sum"
XZ = "/usr/bin/xz"


class Unavailable(Exception):
    """Why the armhf workload cannot run here."""


STRIP = "arm-linux-gnueabihf-strip"


def program(armhf_build, name):
    """An armhf device program (rootcheck, fwinstall) in the armhf build."""
    path = pathlib.Path(armhf_build) / name / name
    if not path.is_file():
        raise Unavailable("no armhf %s in %s (run scripts/build-armhf)" % (name, armhf_build))
    return path


def rootcheck(armhf_build):
    return program(armhf_build, "rootcheck")


def stripped_sizes(armhf_build, name, scratch):
    """(stripped bytes, bytes as built) of an armhf device program: stripped
    into scratch the way scripts/build-armhf strips it for dist/armhf/."""
    path = program(armhf_build, name)
    strip = shutil.which(STRIP)
    if strip is None:
        raise Unavailable("%s missing (Debian package binutils-arm-linux-gnueabihf)" % STRIP)
    scratch = pathlib.Path(scratch)
    scratch.mkdir(parents=True, exist_ok=True)
    out = scratch / name
    subprocess.run([strip, "--strip-all", "-o", str(out), str(path)], check=True)
    return out.stat().st_size, path.stat().st_size


def emulator():
    if not os.access(QEMU, os.X_OK):
        raise Unavailable("%s missing (Debian package qemu-user-static)" % QEMU)
    return QEMU


def sysroot(cache):
    """The unpacked armhf packages, fetched the first time."""
    cache = pathlib.Path(cache)
    root = cache / "sysroot"
    stamp = cache / "packages"
    wanted = "\n".join(PACKAGES) + "\n"
    if root.is_dir() and stamp.exists() and stamp.read_text() == wanted:
        return root
    arches = subprocess.run(["dpkg", "--print-foreign-architectures"], stdout=subprocess.PIPE,
                            check=True).stdout.decode().split()
    if "armhf" not in arches:
        raise Unavailable("dpkg knows no armhf packages (run scripts/build-armhf)")
    debs = cache / "debs"
    shutil.rmtree(root, ignore_errors=True)
    shutil.rmtree(debs, ignore_errors=True)
    debs.mkdir(parents=True)
    r = subprocess.run(["apt-get", "download"] + ["%s:armhf" % p for p in PACKAGES], cwd=debs,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if r.returncode != 0:
        raise Unavailable("apt-get download of the armhf tools failed: %s"
                          % r.stdout.decode(errors="replace")[-500:])
    root.mkdir()
    for deb in sorted(debs.glob("*.deb")):
        subprocess.run(["dpkg-deb", "-x", str(deb), str(root)], check=True)
    # Debian's merged /usr: the loader's path /lib/... is found under usr/lib.
    for top in ("lib", "bin", "sbin"):
        if (root / "usr" / top).is_dir() and not (root / top).exists():
            os.symlink("usr/" + top, root / top)
    stamp.write_text(wanted)
    return root


def install(dev, root, program):
    """Copies the emulator, the sysroot and the armhf rootcheck into the device."""
    dev.install(emulator(), DEVICE_QEMU, mode=0o755)
    target = dev.path(DEVICE_SYSROOT)
    if target.exists():
        shutil.rmtree(target)
    shutil.copytree(root, target, symlinks=True)
    if program is not None:
        dev.install(program, DEVICE_ROOTCHECK, mode=0o755)


def install_fwinstall(dev, program, device_path):
    """Puts the static armhf fwinstall into the device and, at device_path,
    a shell script that runs it under the emulator, so that everything which
    starts fwinstall by its path starts the armhf one. The script's own
    start is not measured: fwinstall writes its start marker itself."""
    dev.install(emulator(), DEVICE_QEMU, mode=0o755)
    dev.install(program, DEVICE_FWINSTALL, mode=0o755)
    dev.write(device_path, b'#!/bin/sh\nexec %s %s "$@"\n' % (DEVICE_QEMU.encode(), DEVICE_FWINSTALL.encode()),
              mode=0o755)


def command(program, *args):
    """argv running an armhf program of the sysroot under the emulator inside
    the device."""
    return [DEVICE_QEMU, "-L", DEVICE_SYSROOT, program] + list(args)


def rootcheck_command(*args):
    """argv running the static armhf rootcheck under the emulator inside the
    device. It needs no loader, so no sysroot: with -L the emulator looks up
    every absolute path in the sysroot first, and the rootcheck would bring
    the sysroot's /etc, /lib and /usr into line instead of the device's."""
    return [DEVICE_QEMU, DEVICE_ROOTCHECK] + list(args)


def tool(name):
    return DEVICE_SYSROOT + name
