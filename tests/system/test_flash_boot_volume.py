"""The UBI boot volume: early mount and boot volume step from 1.9, the
rebuild from 1.8.8.9, and the kernel and device tree install into /boot."""
import os
import stat

import pytest

from vornsim import flash

import manifest
from flash_fixtures import (NEW, OLD, build_boot_volume, commands, flash_device, images_manifest,
                            run_as)

UBI_COMMANDS = ("ubi", "mount", "umount", "mkfs.ubifs")
CFG = (b"[boot-volume]\nmode=ubi\nimage=/tmp/boot.ubifs\nvol_id=0\nvol_size=12MiB\n"
       b"vol_type=dynamic\nvol_name=kernel\n")
REBUILD_LEFTOVERS = ("/tmp/boot", "/tmp/boot.ubifs", "/tmp/boot.ubi", "/tmp/zImage",
                     "/tmp/imx6ull-board.dtb")


def ubi_calls(dev):
    """The UBI tools and mounts run (busybox's own umount leaves no trace here)."""
    return [c for c in commands(dev) if c.startswith(UBI_COMMANDS)]


def kernel_only(content=None):
    return images_manifest({"fdt": OLD["fdt"], "bootloader": OLD["bootloader"],
                            "bootloader_env": OLD["bootloader_env"],
                            "kernel": content or NEW["kernel"]})


def unchanged():
    return images_manifest(dict(OLD))


# -- from 1.9 ------------------------------------------------------------------

def test_attached_volume_is_mounted_early_and_the_step_only_mounts_again(device):
    dev = flash_device(device)
    r = manifest.run(dev, unchanged())
    assert r.status == 0, r
    assert r.index("Mount Boot: Attached UBI Partition") < \
        r.index("Mount Boot: Mounted kernel UBIFS partition")
    assert ubi_calls(dev) == ["ubiattach -m 0", "mount.ubifs /dev/ubi1_0 /boot",
                              "mount.ubifs /dev/ubi1_0 /boot/"]
    assert not [m for m in r.messages if "hash does not match" in m]


def test_erased_kernel_partition_gets_a_new_volume_and_the_images(device):
    dev = flash_device(device, boot_volume=False)
    r = manifest.run(dev, images_manifest())
    assert r.status == 0, r
    assert r.has("Mount Boot: Attached UBI Partition")
    assert not r.has("Mount Boot: Mounted kernel UBIFS partition")
    assert ubi_calls(dev) == ["ubiattach -m 0", "ubimkvol -s 12MiB -N kernel /dev/ubi1",
                              "mount.ubifs /dev/ubi1_0 /boot/"]
    assert r.has("Updated kernel") and r.has("Updated DTB/FDT")
    flash.power_cycle(dev)
    files = flash.flash_volume_files(dev)
    assert files["kernel"] == NEW["kernel"] and files["dtb"] == NEW["fdt"]


def test_unattachable_partition_is_formatted_attached_and_given_its_volume(device):
    dev = flash_device(device)
    # the early attach and the attach tried again before any format both fail
    flash.set_faults(dev, "ubiattach 1-2 fail")
    r = manifest.run(dev, images_manifest())
    assert r.status == 0, r
    assert r.has("Mount Boot: Unable to mount UBI Partition")
    assert ubi_calls(dev) == ["ubiattach -m 0", "ubiattach -m 0", "ubiformat /dev/mtd0 -y",
                              "ubiattach -m 0",
                              "ubimkvol -s 12MiB -N kernel /dev/ubi1",
                              "mount.ubifs /dev/ubi1_0 /boot/"]
    # nothing was mounted when the images were compared: both differ
    assert r.has("Kernel hash does not match. Update required")
    flash.power_cycle(dev)
    assert flash.flash_volume_files(dev)["kernel"] == NEW["kernel"]


@pytest.mark.parametrize("fault, message, ran", [
    ("ubiformat 1 fail", "CreateUBIFS: Unable to write UBIFS Volume to flash",
     ["ubiattach -m 0", "ubiattach -m 0", "ubiformat /dev/mtd0 -y", "ubiattach -m 0"]),
    ("ubiattach 3 fail", "CreateUBIFS: Unable to write UBIFS Volume to flash",
     ["ubiattach -m 0", "ubiattach -m 0", "ubiformat /dev/mtd0 -y", "ubiattach -m 0"]),
    ("ubimkvol 1 fail", "Mount Boot: Unable to create UBIFS Volume",
     ["ubiattach -m 0", "ubiattach -m 0", "ubiformat /dev/mtd0 -y", "ubiattach -m 0",
      "ubimkvol -s 12MiB -N kernel /dev/ubi1"]),
])
def test_boot_volume_step_failures_end_the_run(device, fault, message, ran):
    dev = flash_device(device)
    flash.set_faults(dev, "ubiattach 1-2 fail", fault)
    r = manifest.run(dev, images_manifest())
    assert r.status == 1, r
    assert r.messages[-2:] == [message, "IMX6 FSValidator incomplete"]
    assert ubi_calls(dev) == ran
    assert not r.has("Update required for kernel")
    assert not r.has("Update required for bootloader")
    for path in ("/tmp/zImage", "/tmp/imx6ull-board.dtb", "/tmp/u-boot.imx",
                 "/tmp/u-boot-env.bin"):
        assert not dev.exists(path), path


def test_unreadable_volume_count_ends_the_run_before_any_volume_command(device):
    dev = flash_device(device)
    assert dev.sh("ubiattach -m 0").returncode == 0
    dev.path("/sys/class/ubi/ubi1/volumes_count").write_bytes(b"")
    flash.clear_calls(dev)
    r = manifest.run(dev, images_manifest())
    assert r.status == 1, r
    assert r.messages[-3:] == ["Unsuccessful read from /sys/class/ubi/ubi1/volumes_count",
                               "Mount Boot: Unable to read UBI Volume count",
                               "IMX6 FSValidator incomplete"]
    # attached, so neither formatted nor given a volume; nothing mounted either
    assert ubi_calls(dev) == ["ubiattach -m 0"]


# -- kernel and device tree install -------------------------------------------

def test_install_replaces_the_kernel_by_rename_and_leaves_no_temporary_file(device):
    dev = flash_device(device)
    r = manifest.run(dev, kernel_only())
    assert r.status == 0, r
    assert r.messages.index("Update required for kernel") + 1 == r.index("Updated kernel")
    assert not r.has("Update required for DTB/FDT")
    files = flash.volume_files(dev)
    assert files["kernel"] == NEW["kernel"] and files["dtb"] == OLD["fdt"]
    assert sorted(files) == ["dtb", "kernel"]


def test_install_without_room_for_two_copies_replaces_in_place_and_says_so(device):
    big = os.urandom(700 * 1024)
    dev = flash_device(device, images={"kernel": os.urandom(600 * 1024)},
                       flash_options={"volume_capacity": 1024 * 1024})
    r = manifest.run(dev, kernel_only(big))
    assert r.status == 0, r
    assert r.has("Not enough space in /boot for a second copy of /boot/kernel, replacing it in "
                 "place")
    assert r.has("Updated kernel")
    assert flash.volume_files(dev)["kernel"] == big


def test_install_of_an_image_that_cannot_fit_keeps_the_old_kernel(device):
    old = os.urandom(200 * 1024)
    dev = flash_device(device, images={"kernel": old},
                       flash_options={"volume_capacity": 1024 * 1024})
    r = manifest.run(dev, kernel_only(os.urandom(1100 * 1024)))
    assert r.status == 1, r
    assert r.has("Failed to update kernel")
    assert r.messages[-2:] == ["Kernel image not installed", "IMX6 FSValidator incomplete"]
    assert not r.starting("Not enough space in /boot")
    files = flash.volume_files(dev)
    assert files["kernel"] == old
    assert sorted(files) == ["dtb", "kernel"]


# -- from 1.8.8.9 --------------------------------------------------------------

def test_1889_rebuild_builds_and_formats_a_new_volume(device):
    dev = flash_device(device, origin="1.8.8.9")
    r = run_as(dev, "1.8.8.9", images_manifest())
    assert r.status == 0, r
    assert not r.starting("Mount Boot")
    assert ubi_calls(dev) == [
        "mkfs.ubifs -r /tmp/boot/ -m 2048 -e 126976 -c 100 -o /tmp/boot.ubifs",
        "ubinize -p 128KiB -m 2048 -s 2048 -o /tmp/boot.ubi /tmp/boot.cfg",
        "ubiformat /dev/mtd0 -y -f /tmp/boot.ubi"]
    assert r.has("CreateUBIFS: Created UBIFS Volume")
    # the volume is built from the images: the install copies nothing
    assert not r.has("Update required for kernel") and not r.has("Update required for DTB/FDT")
    files = flash.flash_volume_files(dev)
    assert files == {"kernel": NEW["kernel"], "dtb": NEW["fdt"]}
    assert dev.read("/tmp/boot.cfg") == CFG
    assert stat.S_IMODE(os.lstat(dev.path("/tmp/boot.cfg")).st_mode) == 0o700
    assert [p for p in REBUILD_LEFTOVERS if dev.exists(p)] == []


def test_1889_rebuild_detaches_an_attached_volume_first(device):
    dev = flash_device(device, origin="1.8.8.9")
    build_boot_volume(dev, {"kernel": OLD["kernel"]})
    assert dev.sh("ubiattach -m 0").returncode == 0
    flash.clear_calls(dev)
    r = run_as(dev, "1.8.8.9", images_manifest())
    assert r.status == 0, r
    assert ubi_calls(dev)[0] == "ubidetach -m 0"
    assert r.has("CreateUBIFS: Created UBIFS Volume")


def test_1889_failed_detach_with_a_build_directory_builds_nothing(device):
    dev = flash_device(device, origin="1.8.8.9")
    build_boot_volume(dev, {"kernel": OLD["kernel"]})
    assert dev.sh("ubiattach -m 0 && mkdir /tmp/boot && echo stale > /tmp/boot/stale").returncode == 0
    flash.clear_calls(dev)
    flash.set_faults(dev, "ubidetach 1 fail")
    r = run_as(dev, "1.8.8.9", images_manifest())
    assert r.status == 1, r
    lines = [m for m in r.messages if m.startswith("CreateUBIFS")]
    assert lines == ["CreateUBIFS: Unable to detach UBIFS Volume",
                     "CreateUBIFS: Unable to remove boot.ubifs build directory",
                     "CreateUBIFS: Unable to copy images to boot directory",
                     "CreateUBIFS: Unable to create UBIFS Volume"]
    assert r.messages[-1] == "IMX6 FSValidator incomplete"
    assert ubi_calls(dev) == ["ubidetach -m 0"]
    assert not [c for c in commands(dev) if c.startswith("rm ")]
    assert dev.read("/tmp/boot/stale") == b"stale\n"  # no removal was attempted


@pytest.mark.parametrize("fault, ran", [
    ("mkfs.ubifs 1 fail", ["mkfs.ubifs"]),
    ("ubinize 1 fail", ["mkfs.ubifs", "ubinize"]),
    ("ubiformat 1 fail", ["mkfs.ubifs", "ubinize", "ubiformat"]),
])
def test_1889_rebuild_failures_end_the_run_and_clean_up(device, fault, ran):
    dev = flash_device(device, origin="1.8.8.9")
    flash.set_faults(dev, fault)
    r = run_as(dev, "1.8.8.9", images_manifest())
    assert r.status == 1, r
    assert r.messages[-2:] == ["CreateUBIFS: Unable to create UBIFS Volume",
                               "IMX6 FSValidator incomplete"]
    assert [c.split()[0] for c in ubi_calls(dev)] == ran
    assert [p for p in REBUILD_LEFTOVERS if dev.exists(p)] == []
    assert not r.has("Update required for bootloader")


def test_1889_rebuild_without_a_kernel_image_fails(device):
    dev = flash_device(device, origin="1.8.8.9")
    r = run_as(dev, "1.8.8.9", images_manifest({"kernel": manifest.DO_NOT_CHANGE}))
    assert r.status == 1, r
    assert r.has("KernelFromDB: Do Not Change")
    assert [m for m in r.messages if m.startswith("CreateUBIFS")] == [
        "CreateUBIFS: Unable to copy images to boot directory",
        "CreateUBIFS: Unable to create UBIFS Volume"]
    assert ubi_calls(dev) == []
    assert flash.partition_bytes(dev, 0).strip(b"\xff") == b""  # nothing written
