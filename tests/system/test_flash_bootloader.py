"""The bootloader and environment update: erase and write attempts in NOR
flash, the retry rules and the layouts of both origin releases."""
import json

import pytest

from vornsim import flash

import manifest
from flash_fixtures import (BOOTLOADER_OFFSET, NAMES, NEW, OLD, commands, flash_device,
                            images_manifest, run_as)

FAILED = "Failed multiple times to write bootloader to partition /dev/mtd3"


def bootloader_only():
    """Only the bootloader differs from what the device has installed."""
    return images_manifest({"kernel": OLD["kernel"], "fdt": OLD["fdt"],
                            "bootloader_env": OLD["bootloader_env"]})


def nor_calls(dev, device):
    return [c for c in commands(dev)
            if c.startswith(("mtd_debug erase " + device, "mtd_debug write " + device))]


@pytest.mark.parametrize("failing_writes, written, failure_line", [
    (0, True, False),
    (2, True, False),   # third attempt: still a success
    (3, True, True),    # fourth attempt: written, and reported as a failure
    (4, True, True),
    (5, False, True),   # every attempt failed: the run goes on but fails
])
def test_retry_rules_for_the_bootloader_write(device, failing_writes, written, failure_line):
    dev = flash_device(device)
    if failing_writes:
        flash.set_faults(dev, "mtd_debug:write 1-%d fail" % failing_writes)
    r = manifest.run(dev, bootloader_only())
    assert r.status == (0 if written else 1), r
    assert r.has("Updated system")
    assert r.has("IMX6 FSValidator finished successfully" if written
                 else "IMX6 FSValidator incomplete")
    assert r.count("Unable to write new bootloader") == failing_writes
    assert r.count("Successfully wrote new bootloader") == (1 if written else 0)
    assert r.has(FAILED) == failure_line
    attempts = min(failing_writes + 1, 5)
    assert nor_calls(dev, "/dev/mtd3") == [
        "mtd_debug erase /dev/mtd3 0 1040384",
        "mtd_debug write /dev/mtd3 1024 %d /tmp/u-boot.imx" % len(NEW["bootloader"])] * attempts
    bl = NEW["bootloader"]
    got = flash.partition_bytes(dev, 3, BOOTLOADER_OFFSET, len(bl))
    assert (got == bl) == written
    # the environment needed no update and is not touched
    assert nor_calls(dev, "/dev/mtd4") == []


SIZE_COLUMN_CASES = [
    # id, size column relative to the image's own length
    ("size column 1", lambda length: 1),
    ("size column one block more", lambda length: length + 4096),
]


@pytest.mark.parametrize("kind", ["bootloader", "bootloader_env"])
@pytest.mark.parametrize("size", [c[1] for c in SIZE_COLUMN_CASES],
                         ids=[c[0] for c in SIZE_COLUMN_CASES])
def test_installed_nor_image_is_compared_over_its_own_length(device, kind, size):
    """The size column only tells an image from "DoNotChange": an installed
    image equal to the manifest's is left alone whatever the column holds,
    and the read-only check finds it intact."""
    installed = {"bootloader": NEW["bootloader"], "bootloader_env": NEW["bootloader_env"]}
    dev = flash_device(device, images=installed)
    m = images_manifest({"kernel": OLD["kernel"], "fdt": OLD["fdt"]})
    m.boot_image(kind, NAMES[kind], NEW[kind], size=size(len(NEW[kind])))
    r = manifest.run(dev, m)
    assert r.status == 0, r
    assert not r.has("Update required for bootloader"), r
    assert nor_calls(dev, "/dev/mtd3") == [] and nor_calls(dev, "/dev/mtd4") == []
    completed = dev.sh("mount -t ubifs /dev/ubi1_0 /boot && exec %s --verify --json %s"
                       % (manifest.ROOTCHECK, manifest.DATABASE))
    assert completed.returncode == 0, completed.stdout
    assert json.loads(completed.stdout)["checked"]["bootImagesCompared"] == 4


def test_a_failed_erase_is_retried_in_the_next_attempt(device):
    dev = flash_device(device)
    flash.set_faults(dev, "mtd_debug:erase 1 fail")
    r = manifest.run(dev, bootloader_only())
    assert r.status == 0
    assert r.count("Error erasing bootloader partitions") == 1
    assert r.count("Successfully wrote new bootloader") == 1
    assert not r.has(FAILED)


def test_a_read_back_mismatch_fails_the_write(device):
    dev = flash_device(device)
    flash.set_faults(dev, "mtd_debug:write 1 flip 100")
    r = manifest.run(dev, bootloader_only())
    assert r.count("Failed to validate file, after write, to partition /dev/mtd3") == 1
    assert r.count("Unable to write new bootloader") == 1
    assert r.count("Successfully wrote new bootloader") == 1
    assert not r.has(FAILED)


def test_a_bootloader_too_large_for_its_range_erases_nothing_and_ends_incomplete(device):
    dev = flash_device(device)
    big = bytes(range(256)) * ((0xFE000 - 0x400) // 256 + 1)
    r = manifest.run(dev, images_manifest({"kernel": OLD["kernel"], "fdt": OLD["fdt"],
                                           "bootloader_env": OLD["bootloader_env"],
                                           "bootloader": big}))
    assert r.status == 1
    assert r.has("Bootloader image of %d bytes exceeds the %d bytes of its flash range"
                 % (len(big), 0xFE000 - 0x400))
    assert r.has("Bootloader and environment not updated: nothing erased")
    assert r.messages[-2:] == ["Bootloader image not installed", "IMX6 FSValidator incomplete"]
    assert not [c for c in commands(dev) if c.startswith("mtd_debug erase")
                or c.startswith("mtd_debug write")]
    assert flash.partition_bytes(dev, 3, 0x400, len(OLD["bootloader"])) == OLD["bootloader"]


def test_environment_only_update_leaves_the_bootloader_partition_alone(device):
    dev = flash_device(device)
    r = manifest.run(dev, images_manifest({"kernel": OLD["kernel"], "fdt": OLD["fdt"],
                                           "bootloader": OLD["bootloader"]}))
    assert r.status == 0
    assert r.has("Update required for bootloader")
    assert r.messages.count("Successfully erased bootloader config") == 1
    env = NEW["bootloader_env"]
    assert nor_calls(dev, "/dev/mtd4") == ["mtd_debug erase /dev/mtd4 0 8192",
                                           "mtd_debug write /dev/mtd4 0 %d /tmp/u-boot-env.bin"
                                           % len(env)]
    assert nor_calls(dev, "/dev/mtd3") == []
    assert flash.partition_bytes(dev, 4) == env + b"\xff" * (0x2000 - len(env))
    assert flash.partition_bytes(dev, 3, BOOTLOADER_OFFSET, len(OLD["bootloader"])) == \
        OLD["bootloader"]


def test_environment_without_image_is_erased_in_every_attempt_and_left_erased(device):
    dev = flash_device(device)
    flash.set_faults(dev, "mtd_debug:write 1 fail")
    r = manifest.run(dev, images_manifest({"kernel": OLD["kernel"], "fdt": OLD["fdt"],
                                           "bootloader_env": manifest.DO_NOT_CHANGE}))
    assert r.has("BootloaderEnvFromDB: Do Not Change")
    assert r.count("Successfully erased bootloader config") == 2
    assert nor_calls(dev, "/dev/mtd4") == ["mtd_debug erase /dev/mtd4 0 8192"] * 2
    assert flash.partition_bytes(dev, 4) == b"\xff" * 0x2000
    assert not r.has(FAILED)


def test_1889_layout_erases_and_writes_inside_the_one_bootloader_partition(device):
    dev = flash_device(device, origin="1.8.8.9")
    flash.set_faults(dev, "mtd_debug:erase 2 fail")
    r = run_as(dev, "1.8.8.9", images_manifest())
    assert r.status == 0, r
    bl, env = NEW["bootloader"], NEW["bootloader_env"]
    assert nor_calls(dev, "/dev/mtd2") == [
        "mtd_debug erase /dev/mtd2 0 1040384",
        "mtd_debug write /dev/mtd2 0 %d /tmp/u-boot.imx" % len(bl),
        "mtd_debug erase /dev/mtd2 0 8192",          # fails: retried alone
        "mtd_debug erase /dev/mtd2 0 8192",
        "mtd_debug write /dev/mtd2 0 %d /tmp/u-boot-env.bin" % len(env)]
    assert r.count("Successfully erased bootloader partition") == 2
    assert r.count("Unable to write new bootloader") == 1
    assert not r.starting("Failed multiple times")
    assert flash.partition_bytes(dev, 2, 0, len(env)) == env


def test_five_pauses_in_one_complete_attempt(device):
    """Each pause is a 250 ms nanosleep: at the start of the attempt, after
    each erase and after each write."""
    dev = flash_device(device)
    strace = install_strace(dev)
    m = images_manifest({"kernel": OLD["kernel"], "fdt": OLD["fdt"]})
    m.write(str(dev.path(manifest.DATABASE)))
    r = dev.run([strace, "-f", "-qq", "-o", "/tmp/trace", "-e", "trace=nanosleep,clock_nanosleep,"
                 "execve", manifest.ROOTCHECK, manifest.DATABASE], timeout=180)
    assert r.returncode == 0, r.stderr
    trace = dev.read("/tmp/trace").decode().splitlines()
    # the sleeps of rootcheck itself between its erase of mtd3 and the end of
    # the attempt, with the tools it ran as markers
    events = []
    for line in trace:
        if "execve(" in line and "mtd_debug" in line:
            word = line.split('["', 1)[1].split('"]', 1)[0].split('", "')
            events.append(" ".join(word[1:3]))
        elif "nanosleep(" in line and "tv_nsec=250000000" in line:
            events.append("pause")
    start = events.index("erase /dev/mtd3")
    # before it: the last read of the selection (the configuration sector),
    # then the install step's two pauses and the attempt's first
    config_read = len(events) - 1 - events[::-1].index("read /dev/mtd5")
    assert events[config_read + 1:start] == ["pause"] * 3
    attempt = ["pause"] + events[start:]
    assert attempt == ["pause", "erase /dev/mtd3", "pause", "write /dev/mtd3", "read /dev/mtd3",
                       "pause", "erase /dev/mtd4", "pause", "write /dev/mtd4", "read /dev/mtd4",
                       "pause"]


def install_strace(dev):
    """Debian's strace with its libraries inside the device."""
    import shutil
    from vornsim import device as sandbox
    host = shutil.which("strace")
    assert host, "strace is needed on the test machine (scripts/packages/base.txt)"
    for lib in sandbox._shared_libraries(host):
        dev.install(lib, lib, mode=0o755)
    dev.install(host, "/usr/bin/strace", mode=0o755)
    return "/usr/bin/strace"
