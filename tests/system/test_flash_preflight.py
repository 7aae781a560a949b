"""The flash layout preflight of both origin releases and the configuration
sector check of the run."""
import pytest

from vornsim import flash

import manifest
from flash_fixtures import (MTD, commands, config_sector, flash_device, images_manifest,
                            run_as)

KERNEL = "Unable to validate Kernel MTD Partition"
DTB = "Unable to validate DTB Partition"
BOOTLOADER = "Unable to validate Bootloader MTD Partition"
CONFIG = "Unable to validate config MTD Partition"


def run_origin(dev, origin, m):
    return manifest.run(dev, m) if origin == "1.9" else run_as(dev, origin, m)


@pytest.mark.parametrize("origin, mtd, change, message, attribute", [
    ("1.9", 0, {"name": "gpmi-nfc-0-kernel"}, KERNEL, "name"),
    ("1.9", 0, {"size": 0x1000000}, KERNEL, "size"),
    ("1.9", 0, {"type": "nor"}, KERNEL, "type"),
    ("1.9", 1, {"name": "fdt"}, DTB, "name"),
    ("1.9", 1, {"size": 0x200000}, DTB, "size"),
    ("1.9", 3, {"size": 0x100000}, BOOTLOADER, "size"),
    ("1.9", 3, {"type": "nand"}, BOOTLOADER, "type"),
    ("1.9", 4, {"size": 0x4000}, BOOTLOADER, "size"),
    ("1.9", 4, {"name": "u-boot-env2"}, BOOTLOADER, "name"),
    ("1.9", 5, {"size": 0x40000}, CONFIG, "size"),
    ("1.9", 5, {"name": "config"}, CONFIG, "name"),
    ("1.8.8.9", 0, {"name": "kernel"}, KERNEL, "name"),
    ("1.8.8.9", 0, {"size": 0x2000001}, KERNEL, "size"),
    ("1.8.8.9", 2, {"size": 0xFF000}, BOOTLOADER, "size"),
    ("1.8.8.9", 2, {"type": "nand"}, BOOTLOADER, "type"),
    ("1.8.8.9", 3, {"size": 0x7F000}, CONFIG, "size"),
    ("1.8.8.9", 3, {"name": "factory-config"}, CONFIG, "name"),
])
def test_a_partition_that_differs_ends_the_run_before_any_flash_access(
        device, origin, mtd, change, message, attribute):
    dev = flash_device(device, origin=origin)
    flash.set_partition(dev, mtd, **change)
    r = run_origin(dev, origin, images_manifest())
    assert r.status == 1, r
    assert r.messages[-3:] == ["failed to validate mtd mtd%d%s" % (mtd, attribute), message,
                               "IMX6 FSValidator incomplete"]
    assert commands(dev) == []
    # later rows are not examined
    checked = {"1.9": [0, 1, 3, 4, 5], "1.8.8.9": [0, 2, 3]}[origin]
    for later in checked[checked.index(mtd) + 1:]:
        assert not r.starting("failed to validate mtd mtd%d" % later)


@pytest.mark.parametrize("origin, mtd, change", [
    ("1.9", 2, {"name": "anything", "size": 4096, "type": "nor"}),   # not checked
    ("1.9", 5, {"size": 0x80000}),                                  # at least 0x80000
    ("1.9", 5, {"size": 0x100000}),
    ("1.8.8.9", 1, {"name": "anything", "size": 4096}),             # not checked
    ("1.8.8.9", 3, {"size": 0x200000}),
])
def test_partitions_that_are_not_checked_or_large_enough_pass(device, origin, mtd, change):
    dev = flash_device(device, origin=origin)
    flash.set_partition(dev, mtd, **change)
    r = run_origin(dev, origin, images_manifest())
    assert r.status == 0, r
    assert not r.starting("failed to validate mtd")


def test_a_missing_partition_is_reported_by_its_sysfs_read(device):
    dev = flash_device(device)
    dev.path("/sys/class/mtd/mtd4/name").unlink()
    r = manifest.run(dev, images_manifest())
    assert r.status == 1
    assert r.messages[-4:] == ["Unable to open device path: /sys/class/mtd/mtd4/name",
                               "failed to validate mtd mtd4name", BOOTLOADER,
                               "IMX6 FSValidator incomplete"]


def both_origins(fn):
    return pytest.mark.parametrize("origin", ["1.9", "1.8.8.9"])(fn)


@both_origins
@pytest.mark.parametrize("sector", [
    config_sector(),
    config_sector(b"x" * 1016),                    # covered length 1020: full length 1024
])
def test_intact_configuration_sector_lets_the_run_go_on(device, origin, sector):
    dev = flash_device(device, origin=origin, config=sector + b"\xff" * (1024 - len(sector)))
    r = run_origin(dev, origin, images_manifest())
    assert r.status == 0, r
    config = "/dev/mtd%d" % MTD[origin]["config"]
    assert "mtd_debug read %s 0 1024 /tmp/tmpConfigFile" % config in commands(dev)
    assert not dev.exists("/tmp/tmpConfigFile")


def damaged(byte):
    sector = bytearray(config_sector())
    sector[byte] ^= 0x40
    return bytes(sector)


@both_origins
@pytest.mark.parametrize("sector", [
    b"",                                            # erased flash
    config_sector(b"x" * 1017),                     # covered length 1021: too long
    damaged(0), damaged(2), damaged(10), damaged(-1),
], ids=["erased", "length-1021", "byte0", "length-field", "content", "crc"])
def test_damaged_configuration_sector_ends_the_run_and_deletes_the_images(device, origin,
                                                                         sector):
    dev = flash_device(device, origin=origin, config=sector)
    if not sector:
        flash.write_partition(dev, MTD[origin]["config"], b"\xff" * 1024)
    r = run_origin(dev, origin, images_manifest())
    assert r.status == 1, r
    assert r.messages[-2:] == ["Unable to validate config on filesystem",
                               "IMX6 FSValidator incomplete"]
    for path in ("/tmp/zImage", "/tmp/imx6ull-board.dtb", "/tmp/u-boot.imx",
                 "/tmp/u-boot-env.bin", "/tmp/tmpConfigFile"):
        assert not dev.exists(path), path
    assert not [c for c in commands(dev) if c.startswith(("mtd_debug erase", "mtd_debug write",
                                                          "ubi", "mkfs"))
                and c != "ubiattach -m 0"]


def test_unreadable_configuration_sector_ends_the_run(device):
    dev = flash_device(device)
    flash.set_faults(dev, "mtd_debug:read 3 fail")   # bootloader, environment, then the sector
    r = manifest.run(dev, images_manifest())
    assert r.status == 1, r
    assert r.has("Ran mtd_debug read /dev/mtd5 0 1024 /tmp/tmpConfigFile retval 256")
    assert r.messages[-2:] == ["Unable to validate config on filesystem",
                               "IMX6 FSValidator incomplete"]
