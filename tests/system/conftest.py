"""Fixtures for the system tests: simulated devices built by sim/vornsim.

A device that cannot be built is a test failure, never a skip.
"""
import os
import pathlib
import subprocess
import sys

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "sim"))

import vornsim  # noqa: E402


def mounted_at(path):
    """True when something is mounted at path (host view)."""
    r = subprocess.run(["findmnt", "--mountpoint", str(path)], stdout=subprocess.PIPE)
    return r.returncode == 0


def loops_of(image):
    r = subprocess.run(["losetup", "-j", str(image)], stdout=subprocess.PIPE, check=True)
    return r.stdout.decode().strip()


@pytest.fixture
def device(tmp_path):
    """Factory: device(size_mib=64, origin="1.9", board=None, **more) -> vornsim.Device.

    Every device is closed at teardown, and teardown fails when anything of
    it is still mounted or attached."""
    made = []

    def make(size_mib=64, origin="1.9", board=None, **more):
        dev = vornsim.Device(tmp_path / ("device%d" % len(made)), size_mib=size_mib,
                             origin=origin, board=board, **more)
        made.append(dev)
        return dev

    yield make
    for dev in made:
        dev.close()
    for dev in made:
        assert not mounted_at(dev.root), "%s still mounted" % dev.root
        assert loops_of(dev.image) == "", "loop device left for %s" % dev.image
        # (a deleted image's loop device is seen only by its name)
        listing = subprocess.run(["losetup", "-a"], stdout=subprocess.PIPE, check=True).stdout
        assert ("(%s" % dev.image) not in listing.decode(), "loop device left for %s" % dev.image
        assert dev.leftovers() == []


@pytest.fixture(scope="session")
def build():
    """The build folder with the static binaries."""
    bd = vornsim.build_dir()
    assert bd.is_dir(), "build folder %s missing: run scripts/setup or set VORN_BUILD" % bd
    return bd


def host_processes_with(word):
    """PIDs of host processes whose command line contains word."""
    found = []
    needle = word.encode()
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                if needle in f.read():
                    found.append(int(entry))
        except OSError:
            pass
    return found
