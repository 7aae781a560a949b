"""A whole upgrade on a simulated device: the boot volume, the bootloader and
its environment end up as the manifest has them, and a second run changes
nothing."""
from vornsim import flash

import manifest
from flash_fixtures import (BOOTLOADER_OFFSET, MTD, NEW, OLD, config_sector, flash_device,
                            flash_writes, images_manifest, run_as)


def assert_new_images_in_flash(dev):
    flash.power_cycle(dev)  # what the flash holds, not a live mount
    files = flash.flash_volume_files(dev)
    assert files["kernel"] == NEW["kernel"]
    assert files["dtb"] == NEW["fdt"]
    bl = NEW["bootloader"]
    assert flash.partition_bytes(dev, 3, 0, BOOTLOADER_OFFSET) == b"\xff" * BOOTLOADER_OFFSET
    assert flash.partition_bytes(dev, 3, BOOTLOADER_OFFSET, len(bl)) == bl
    assert flash.partition_bytes(dev, 3, BOOTLOADER_OFFSET + len(bl)).strip(b"\xff") == b""
    env = NEW["bootloader_env"]
    assert flash.partition_bytes(dev, 4) == env + b"\xff" * (0x2000 - len(env))


def test_upgrade_writes_boot_volume_bootloader_and_environment_and_a_second_run_changes_nothing(
        device):
    dev = flash_device(device)
    config_before = flash.partition_bytes(dev, 5)
    m = images_manifest()
    first = manifest.run(dev, m)
    assert first.status == 0, first
    for line in ("Kernel hash does not match. Update required",
                 "FDT/DTB hash does not match. Update required",
                 "Existing Bootloader hash does not match. Update required",
                 "Existing BootloaderEnv hash does not match. Update required",
                 "Updated kernel", "Updated DTB/FDT", "Update required for bootloader"):
        assert first.has(line), line
    assert first.count("Successfully wrote new bootloader") == 2
    assert not first.starting("Failed multiple times")
    assert_new_images_in_flash(dev)
    assert flash.partition_bytes(dev, 5) == config_before
    assert not [p for p in ("/tmp/zImage", "/tmp/imx6ull-board.dtb", "/tmp/u-boot.imx",
                            "/tmp/u-boot-env.bin") if dev.exists(p)]

    flash.clear_calls(dev)
    before = {n: flash.partition_bytes(dev, n) for n in range(6)}
    second = manifest.run(dev, m)
    assert second.status == 0, second
    assert not [l for l in second.messages if "Update required" in l or "does not match" in l]
    assert flash_writes(dev) == []
    flash.power_cycle(dev)
    assert {n: flash.partition_bytes(dev, n) for n in range(6)} == before


def test_upgrade_from_1889_rebuilds_the_boot_volume_and_writes_the_bootloader(device):
    dev = flash_device(device, origin="1.8.8.9")
    mtd = MTD["1.8.8.9"]
    config_before = flash.partition_bytes(dev, mtd["config"])
    # The environment shares the bootloader partition from its start: keep the
    # installed one so that the bootloader written at 0 stays whole.
    r = run_as(dev, "1.8.8.9", images_manifest({"bootloader_env": manifest.DO_NOT_CHANGE}))
    assert r.status == 0, r
    assert r.has("CreateUBIFS: Created UBIFS Volume")
    assert not r.has("Update required for kernel")
    files = flash.flash_volume_files(dev)
    assert files["kernel"] == NEW["kernel"] and files["dtb"] == NEW["fdt"]
    bl = NEW["bootloader"]
    data = flash.partition_bytes(dev, mtd["bootloader"])
    # DoNotChange with no image path: each attempt erases the environment
    # range at the start of the partition and leaves it erased.
    assert data[0x2000:len(bl)] == bl[0x2000:]
    assert data[:0x2000] == b"\xff" * 0x2000
    assert flash.partition_bytes(dev, mtd["config"]) == config_before
    assert config_sector() == config_before[:len(config_sector())]
