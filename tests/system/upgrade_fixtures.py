"""What the whole-upgrade tests share (test_power_cut.py, test_real_trees.py,
test_dropped.py, test_try_upgrade.py): small trees with their own shell,
the devices of one case closed with nothing left, a device that fwinstall
upgrades, and the device's own data planted beside a release tree and
judged apart from it (rsync --delete, hashlib)."""
import hashlib
import os
import shutil

import vornsim
from conftest import loops_of, mounted_at
from flash_fixtures import flash_device
from treecompare import rsync_differences
from vornsim import standins

FWINSTALL = "/usr/bin/fwinstall"
WATCHDOG = standins.DEFAULT_WATCHDOG_PROGRAM
PACKAGE = vornsim.RAMDISK + "udpackage"


def merged_usr_base(root, dirs=()):
    """A merged-/usr tree (/bin -> usr/bin, /lib -> usr/lib) with its own
    shell (a copy of the host's static busybox), and the folders dirs."""
    for d in ("usr/bin", "usr/lib") + tuple(dirs):
        (root / d).mkdir(parents=True, exist_ok=True)
    for name in ("bin", "lib"):
        os.symlink("usr/" + name, root / name)
    shutil.copyfile(vornsim.device._find_busybox(), root / "usr/bin/busybox")
    os.chmod(root / "usr/bin/busybox", 0o755)
    os.symlink("busybox", root / "usr/bin/sh")
    return root


class Devices:
    """Every device of one case, each closed at the end with nothing left
    mounted or attached."""

    def __init__(self, base):
        self.base = base
        self.made = []

    def __call__(self, **kw):
        dev = vornsim.Device(self.base / ("device%d" % len(self.made)), **kw)
        self.made.append(dev)
        return dev

    def close(self):
        for dev in self.made:
            dev.close()
        for dev in self.made:
            assert not mounted_at(dev.root) and loops_of(dev.image) == "", dev.root


def fwinstall_device(devices, tree, spare_mib):
    """A device holding tree, with its flash, fwinstall and the stand-ins for
    the device's own software."""
    dev = flash_device(devices, tree=tree, spare_mib=spare_mib)
    dev.install_program("fwinstall", FWINSTALL)
    standins.install(dev, watchdog_program=WATCHDOG)
    return dev


def plant_package(dev, package):
    """The package on the device's RAM disk and the watchdog program beside
    it, as the device's own software leaves them before it starts fwinstall."""
    os.makedirs(dev.resolve(vornsim.RAMDISK), exist_ok=True)
    shutil.copyfile(package, dev.resolve(PACKAGE))
    standins.install_watchdog_program(dev, WATCHDOG)


def tree_paths(root):
    found = set()
    for dirpath, dirs, files in os.walk(root):
        for name in dirs + files:
            found.add("/" + os.path.relpath(os.path.join(dirpath, name), root))
    return found


def sandbox_own(dev, tree):
    """What the sandbox added around the tree (its flash tools, /root, ...):
    the device's own software, which no release ships."""
    return tuple(sorted(tree_paths(dev.root) - tree_paths(tree)))


def digests(dev, paths):
    return {p: hashlib.sha1(dev.read(p)).hexdigest() for p in paths}


def plant_device_data(dev, tree, data):
    """Notes on dev what the sandbox added around the tree (dev.sandbox_own),
    then writes the device's own data (path -> bytes, in no release);
    returns its digests."""
    dev.sandbox_own = sandbox_own(dev, tree)
    for path, content in data.items():
        dev.write(path, content, mode=0o600)
    return digests(dev, data)


def no_difference(tree, dev, excluded):
    """rsync --delete from the release tree finds nothing to change, outside
    the excluded paths. rsync names the directories that it cannot delete
    because an excluded path lies in them: those are the device's too."""
    found = rsync_differences(tree, dev.root, delete=True, exclude=excluded)
    holders = set()
    for path in excluded:
        parent = os.path.dirname(path)
        while parent not in ("/", ""):
            holders.add(parent)
            parent = os.path.dirname(parent)
    prefix = "cannot delete non-empty directory: "
    return [line for line in found
            if not (line.startswith(prefix) and "/" + line[len(prefix):].rstrip("/") in holders)]
