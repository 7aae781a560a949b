"""The sandbox's flash simulator on its own: MTD semantics, UBI and the boot
volume, fault injection, and the refusal of command forms it does not know.

The command forms themselves are checked against the real kernel: the
records of tests/mtdvm/flash_forms.sh, run inside a simulated device, must
equal those the real MTD, UBI and UBIFS code gave (tests/mtdvm/expected/).
"""
import os
import pathlib
import subprocess

import pytest

from vornsim import flash

REPO = pathlib.Path(__file__).resolve().parents[2]
MTDVM_TESTS = REPO / "tests" / "mtdvm"

BOOT_CFG = (b"[boot-volume]\nmode=ubi\nimage=/tmp/boot.ubifs\nvol_id=0\nvol_size=12MiB\n"
            b"vol_type=dynamic\nvol_name=kernel\n")


@pytest.fixture
def fdev(device, build):
    """A 1.9 device with simulated flash, room for a few boot images."""
    return device(size_mib=128, flash=True)


def sh(dev, text, ok=True):
    r = dev.sh(text, timeout=120)
    if ok:
        assert r.returncode == 0, (text, r.stdout.decode(), r.stderr.decode())
    return r


def records(text):
    return [line for line in text.splitlines() if line.startswith("= ")]


def make_boot_volume(dev, files):
    """What the rebuild from 1.8.8.9 does, through the simulated tools."""
    dev.write("/tmp/boot.cfg", BOOT_CFG)
    for name, data in files.items():
        dev.write("/tmp/boot/" + name, data)
    sh(dev, "mkfs.ubifs -r /tmp/boot/ -m 2048 -e 126976 -c 100 -o /tmp/boot.ubifs && "
            "ubinize -p 128KiB -m 2048 -s 2048 -o /tmp/boot.ubi /tmp/boot.cfg && "
            "ubiformat /dev/mtd0 -y -f /tmp/boot.ubi && rm -rf /tmp/boot /tmp/boot.ubi /tmp/boot.ubifs")


# -- agreement with the real kernel -------------------------------------------

@pytest.mark.parametrize("script", ["flash_forms"])
def test_command_forms_match_the_real_kernel(fdev, script):
    expected = (MTDVM_TESTS / "expected" / (script + ".out")).read_text()
    r = fdev.sh((MTDVM_TESTS / (script + ".sh")).read_text(), timeout=300)
    got = r.stdout.decode(errors="replace")
    assert r.returncode == 0, got + r.stderr.decode(errors="replace")
    assert records(got) == records(expected), got


# -- layouts --------------------------------------------------------------------

@pytest.mark.parametrize("origin", ["1.9", "1.8.8.9"])
def test_sysfs_describes_the_origin_layout(device, build, origin):
    dev = device(origin=origin, flash=True)
    for number, part in enumerate(flash.LAYOUTS[origin]):
        base = "/sys/class/mtd/mtd%d/" % number
        assert dev.read(base + "name") == part.name.encode() + b"\n"
        assert dev.read(base + "size") == b"%d\n" % part.size
        assert dev.read(base + "type") == part.type.encode() + b"\n"
        assert dev.read(base + "erasesize") == b"%d\n" % part.geometry.erasesize
        assert dev.read(base + "writesize") == b"%d\n" % part.geometry.writesize
        assert flash.partition_bytes(dev, number) == b"\xff" * part.size
    assert not dev.exists("/sys/class/mtd/mtd%d" % len(flash.LAYOUTS[origin]))


def test_layout_overrides_change_single_attributes(device, build):
    dev = device(flash={"partitions": {4: {"size": 0x4000}, 0: {"name": "gpmi-nfc-0-kernel"}}})
    assert dev.read("/sys/class/mtd/mtd4/size") == b"16384\n"
    assert dev.read("/sys/class/mtd/mtd0/name") == b"gpmi-nfc-0-kernel\n"
    assert dev.read("/sys/class/mtd/mtd3/size") == b"1040384\n"
    # the simulator takes its geometry from sysfs too
    r = sh(dev, "head -c 16384 /dev/zero > /tmp/z; mtd_debug erase /dev/mtd4 0 16384 && "
                "mtd_debug write /dev/mtd4 0 16384 /tmp/z")
    assert flash.partition_bytes(dev, 4) == b"\0" * 0x4000, r


# -- NOR and NAND semantics ---------------------------------------------------------

@pytest.mark.parametrize("write,read", [
    ("mtd_debug write /dev/mtd5 0 4 /tmp/{f}", "mtd_debug read /dev/mtd5 0 4 /tmp/r"),
    ("nandwrite -p -m -s 0 /dev/mtd1 /tmp/{f}", "nanddump -f /tmp/r --omitoob -l 4 -s 0 /dev/mtd1"),
], ids=["nor", "nand"])
def test_programming_only_clears_bits(fdev, write, read):
    fdev.write("/tmp/a", b"\x0f\xf0\xff\x00")
    fdev.write("/tmp/b", b"\x3c\x3c\x3c\x3c")
    sh(fdev, "mtd_debug erase /dev/mtd5 0 4096 && flash_erase /dev/mtd1 0 1")
    sh(fdev, write.format(f="a") + " && " + write.format(f="b") + " && " + read)
    assert fdev.read("/tmp/r") == b"\x0c\x30\x3c\x00"
    sh(fdev, "mtd_debug erase /dev/mtd5 0 4096 && flash_erase /dev/mtd1 0 1 && " + read)
    assert fdev.read("/tmp/r") == b"\xff" * 4


def test_erase_works_in_whole_blocks(fdev):
    flash.write_partition(fdev, 5, b"\0" * 0x3000)
    sh(fdev, "mtd_debug erase /dev/mtd5 4096 4096")
    assert flash.partition_bytes(fdev, 5, 0, 0x3000) == b"\0" * 4096 + b"\xff" * 4096 + b"\0" * 4096
    r = sh(fdev, "mtd_debug erase /dev/mtd5 0 2048", ok=False)
    assert r.returncode == 1
    assert flash.partition_bytes(fdev, 5, 0, 4096) == b"\0" * 4096
    flash.write_partition(fdev, 1, b"\0" * 0x40000)
    sh(fdev, "flash_erase /dev/mtd1 131072 1")
    assert flash.partition_bytes(fdev, 1, 0, 0x40000) == b"\0" * 0x20000 + b"\xff" * 0x20000


def test_nandwrite_pads_the_last_page_and_nanddump_reads_what_is_asked(fdev):
    image = bytes(range(256)) * 20 + b"tail"       # 5124 bytes: 2 pages and 4 bytes
    fdev.write("/tmp/img", image)
    sh(fdev, "flash_erase /dev/mtd1 0 1 && nandwrite -p -m -s 2048 /dev/mtd1 /tmp/img")
    assert flash.partition_bytes(fdev, 1, 2048, 3 * 2048) == image + b"\xff" * (3 * 2048 - len(image))
    assert len(fdev.read("/dev/mtd1")) == 2048 + 3 * 2048   # only whole pages are programmed
    sh(fdev, "nanddump -f /tmp/out --omitoob -l 5124 -s 2048 /dev/mtd1")
    assert fdev.read("/tmp/out") == image
    r = sh(fdev, "nandwrite -m -s 0 /dev/mtd1 /tmp/img", ok=False)
    assert r.returncode == 255 and b"page-aligned" in r.stderr


# -- UBI and the boot volume --------------------------------------------------------

def test_boot_volume_lives_across_runs_and_power_cycles(fdev):
    sh(fdev, "ubiformat /dev/mtd0 -y && ubiattach -m 0")
    assert fdev.read("/sys/class/ubi/ubi1/volumes_count") == b"0\n"
    sh(fdev, "ubimkvol -s 12MiB -N kernel /dev/ubi1")
    assert fdev.read("/sys/class/ubi/ubi1/volumes_count") == b"1\n"
    assert fdev.read("/sys/class/ubi/ubi1_0/name") == b"kernel\n"
    sh(fdev, "mount -t ubifs /dev/ubi1_0 /boot/ && echo one > /boot/kernel && mkdir /boot/sub && "
             "ln -s ../kernel /boot/sub/link && chmod 0600 /boot/kernel && "
             "touch -d '2021-02-03 04:05:06' /boot/kernel")
    assert flash.flash_volume_files(fdev) == {}          # not written back yet
    # the next run: still attached, mounted again as rootcheck does
    r = sh(fdev, "ls /boot; mount -t ubifs /dev/ubi1_0 /boot && cat /boot/kernel")
    assert r.stdout == b"one\n"
    flash.power_cycle(fdev)
    assert not fdev.exists("/sys/class/ubi/ubi1")
    assert not fdev.exists("/dev/ubi1_0")
    assert flash.attached(fdev) == {}
    assert flash.flash_volume_files(fdev) == {"kernel": b"one\n", "sub": None,
                                              "sub/link": ("link", "../kernel")}
    r = sh(fdev, "ubiattach -m 0 && mount -t ubifs /dev/ubi1_0 /boot && cat /boot/sub/link && "
                 "stat -c '%a %Y' /boot/kernel")
    assert r.stdout.endswith(b"one\n600 1612325106\n")
    assert flash.volume_files(fdev)["kernel"] == b"one\n"


def test_closing_the_device_writes_the_volume_into_flash(device, build, tmp_path):
    dev = device(size_mib=96, flash=True, keep_image=True)
    sh(dev, "ubiformat /dev/mtd0 -y && ubiattach -m 0 && ubimkvol -s 12MiB -N kernel /dev/ubi1 && "
            "mount -t ubifs /dev/ubi1_0 /boot && echo kept > /boot/dtb")
    dev.close()
    mnt = tmp_path / "look"
    mnt.mkdir()
    subprocess.run(["mount", "-o", "loop,ro", str(dev.image), str(mnt)], check=True)
    try:
        mtd0 = (mnt / "dev" / "mtd0").read_bytes()
        mtd0 += b"\xff" * (0x2000000 - len(mtd0))      # the erased rest
        peb, min_io, leb, volumes = flash.decode_ubi(mtd0)
        assert (peb, min_io, leb) == (131072, 2048, 126976)
        assert [(v.id, v.name, v.reserved) for v in volumes] == [(0, "kernel", 100 * 126976)]
        assert flash.decode_ubifs(volumes[0].data) == {"dtb": b"kept\n"}
    finally:
        subprocess.run(["umount", str(mnt)], check=True)
        os.unlink(dev.image)


def test_rebuilt_volume_replaces_the_old_one(fdev):
    make_boot_volume(fdev, {"kernel": b"K1", "dtb": b"D1"})
    sh(fdev, "ubiattach -m 0 && mount -t ubifs /dev/ubi1_0 /boot && echo extra > /boot/x")
    r = sh(fdev, "mount -t ubifs /dev/ubi1_0 /boot && umount /boot && ubidetach -m 0")
    assert flash.flash_volume_files(fdev) == {"kernel": b"K1", "dtb": b"D1", "x": b"extra\n"}, r
    make_boot_volume(fdev, {"kernel": b"K2", "dtb": b"D2"})
    assert flash.flash_volume_files(fdev) == {"kernel": b"K2", "dtb": b"D2"}


def test_raw_writes_over_an_attached_volume_destroy_it(fdev):
    flash.format_boot_volume(fdev, {"kernel": b"K"}, attach=True)
    fdev.write("/tmp/raw", b"\0" * 2048)
    sh(fdev, "flash_erase /dev/mtd0 0 1 && nandwrite -p -m -s 0 /dev/mtd0 /tmp/raw")
    flash.power_cycle(fdev)
    assert flash.attached(fdev) == {}
    assert flash.partition_bytes(fdev, 0, 0, 4096) == b"\0" * 2048 + b"\xff" * 2048
    assert sh(fdev, "ubiattach -m 0", ok=False).returncode == 255


def test_mounted_volume_blocks_detach_and_format(fdev):
    make_boot_volume(fdev, {"kernel": b"K"})
    r = sh(fdev, "ubiattach -m 0 && mount -t ubifs /dev/ubi1_0 /boot && "
                 "{ ubidetach -m 0; echo detach=$?; ubiformat /dev/mtd0 -y; echo format=$?; "
                 "umount /boot; ubidetach -m 0; echo detach=$?; }")
    assert r.stdout.decode().split()[-3:] == ["detach=255", "format=255", "detach=0"]


def test_volume_has_the_room_of_a_boot_volume(fdev):
    make_boot_volume(fdev, {"kernel": b"K"})
    r = sh(fdev, "ubiattach -m 0 && mount -t ubifs /dev/ubi1_0 /boot && "
                 "dd if=/dev/zero of=/boot/a bs=1024 count=9216 && echo fits; "
                 "dd if=/dev/zero of=/boot/b bs=1024 count=4096 && echo too-much-fits; "
                 "wc -c < /boot/b", ok=False)
    out = r.stdout.decode().split()
    assert "fits" in out and "too-much-fits" not in out
    assert int(out[-1]) < 4096 * 1024
    assert b"No space left" in r.stderr


def test_leb_size_mismatch_makes_the_volume_unmountable(fdev):
    fdev.write("/tmp/boot/kernel", b"K")
    fdev.write("/tmp/boot.cfg", BOOT_CFG)
    sh(fdev, "mkfs.ubifs -r /tmp/boot/ -m 2048 -e 129024 -c 100 -o /tmp/boot.ubifs && "
             "ubinize -p 128KiB -m 2048 -s 2048 -o /tmp/boot.ubi /tmp/boot.cfg && "
             "ubiformat /dev/mtd0 -y -f /tmp/boot.ubi && ubiattach -m 0")
    r = sh(fdev, "mount -t ubifs /dev/ubi1_0 /boot", ok=False)
    assert r.returncode == 255
    assert b"LEB size" in r.stderr


# -- fault injection ----------------------------------------------------------------

def test_nth_call_fails_without_effect(fdev):
    fdev.write("/tmp/env", b"\x11" * 8192)
    flash.set_faults(fdev, "mtd_debug:write 1-2 fail")
    text = "mtd_debug erase /dev/mtd4 0 8192 && mtd_debug write /dev/mtd4 0 8192 /tmp/env"
    for _ in range(2):
        assert sh(fdev, text, ok=False).returncode == 1
        assert flash.partition_bytes(fdev, 4) == b"\xff" * 8192
    sh(fdev, text)
    assert flash.partition_bytes(fdev, 4) == b"\x11" * 8192
    statuses = [(c.argv[1], c.status) for c in flash.calls(fdev)]
    assert statuses == [("erase", 0), ("write", 1)] * 2 + [("erase", 0), ("write", 0)]
    # counting starts again after clear_faults; the status can be chosen
    flash.clear_faults(fdev)
    flash.set_faults(fdev, "ubiformat 1 fail 3", "flash_erase * fail")
    assert sh(fdev, "ubiformat /dev/mtd0 -y", ok=False).returncode == 3
    assert sh(fdev, "ubiformat /dev/mtd0 -y").returncode == 0
    for _ in range(2):
        assert sh(fdev, "flash_erase /dev/mtd1 0 1", ok=False).returncode == 255


# flash_erase reports a failed block and goes on, exiting with 0, as the real one does
@pytest.mark.parametrize("tool,command,status", [
    ("mtd_debug", "mtd_debug erase /dev/mtd5 0 16384", 1),
    ("flash_erase", "flash_erase /dev/mtd1 0 2", 0),
])
def test_erase_failure_keeps_the_old_content(fdev, tool, command, status):
    number = 5 if tool == "mtd_debug" else 1
    flash.write_partition(fdev, number, b"\0" * 0x40000)
    flash.set_faults(fdev, tool + " 1 erase-fail")
    r = sh(fdev, command, ok=False)
    assert r.returncode == status and b"Erase" in r.stderr.replace(b"MEMERASE", b"Erase")
    assert flash.partition_bytes(fdev, number, 0, 0x40000) == b"\0" * 0x40000
    sh(fdev, command)
    assert flash.partition_bytes(fdev, number, 0, 0x4000) == b"\xff" * 0x4000


@pytest.mark.parametrize("fault,expect", [
    ("short 100", lambda data: data[:-100]),
    ("flip 1030", lambda data: data[:1030] + bytes([data[1030] ^ 1]) + data[1031:]),
])
@pytest.mark.parametrize("read", [
    ("mtd_debug:read", 3, "mtd_debug read /dev/mtd3 0 4096 /tmp/out"),
    ("nanddump", 1, "nanddump -f /tmp/out --omitoob -l 4096 -s 0 /dev/mtd1"),
], ids=["nor", "nand"])
def test_read_back_faults(fdev, fault, expect, read):
    key, number, command = read
    content = bytes(range(256)) * 16
    flash.write_partition(fdev, number, content)
    flash.set_faults(fdev, "%s 2 %s" % (key, fault))
    sh(fdev, command)
    assert fdev.read("/tmp/out") == content
    sh(fdev, command)                                   # the faulty read still "succeeds"
    assert fdev.read("/tmp/out") == expect(content)
    assert flash.partition_bytes(fdev, number, 0, 4096) == content


def test_write_fault_corrupts_what_is_stored(fdev):
    fdev.write("/tmp/img", b"\0" * 4096)
    flash.set_faults(fdev, "nandwrite 1 flip 3")
    sh(fdev, "flash_erase /dev/mtd1 0 1 && nandwrite -p -m -s 0 /dev/mtd1 /tmp/img")
    assert flash.partition_bytes(fdev, 1, 0, 4096) == b"\0\0\0\x01" + b"\0" * 4092


def test_bad_fault_rules_are_reported(fdev):
    flash.set_faults(fdev, "mtd_debug 1 explode")
    r = sh(fdev, "mtd_debug read /dev/mtd3 0 16 /tmp/x", ok=False)
    assert r.returncode != 0 and b"unknown fault action" in r.stderr


# -- command forms the simulator does not know -------------------------------------

@pytest.mark.parametrize("command", [
    "flash_erase -j /dev/mtd1 0 1",
    "flash_erase /dev/mtd1 0",
    "nandwrite -p -m -o -s 0 /dev/mtd1 /tmp/f",
    "nanddump -f /tmp/out -l 16 -s 0 /dev/mtd1",
    "mtd_debug info /dev/mtd3",
    "mtd_debug write /dev/mtd3 0 16",
    "ubiformat /dev/mtd0",
    "ubiformat /dev/mtd0 -y -e 5",
    "ubiattach /dev/ubi_ctrl -m 0",
    "ubidetach",
    "ubimkvol /dev/ubi1 -s 12MiB -N kernel -t static",
    "mkfs.ubifs -r /tmp -o /tmp/x.ubifs",
    "ubinize -o /tmp/x.ubi /tmp/f",
    "mount -t ubifs ubi1:kernel /boot",
    "flashsim reboot",
])
def test_unknown_forms_fail_loudly(fdev, command):
    fdev.write("/tmp/f", b"x" * 16)
    sh(fdev, "ubiformat /dev/mtd0 -y && ubiattach -m 0 && ubimkvol -s 12MiB -N kernel /dev/ubi1")
    before = [flash.partition_bytes(fdev, n) for n in (0, 1, 3)]
    r = sh(fdev, command, ok=False)
    assert r.returncode != 0
    assert b"does not simulate" in r.stderr
    assert [flash.partition_bytes(fdev, n) for n in (0, 1, 3)] == before


def test_other_tool_names_are_refused(fdev):
    os.symlink("flashsim", fdev.path("/usr/sbin/ubirmvol"))
    r = sh(fdev, "/usr/sbin/ubirmvol /dev/ubi1 -n 0", ok=False)
    assert r.returncode == 2 and b"does not simulate a tool called \"ubirmvol\"" in r.stderr


# -- helpers for other tests --------------------------------------------------------

def test_format_boot_volume_leaves_no_trace(fdev):
    flash.set_faults(fdev, "ubiattach 1 fail")
    sh(fdev, "mtd_debug read /dev/mtd3 0 16 /tmp/x")
    flash.format_boot_volume(fdev, {"kernel": b"K" * 5000, "dtb": b"D"}, attach=True)
    assert flash.attached(fdev) == {1: 0}
    assert [c.argv[0] for c in flash.calls(fdev)] == ["mtd_debug"]
    assert not fdev.exists("/.flashsim/stage")
    r = sh(fdev, "ubiattach -m 0", ok=False)          # the rule still counts from its first call
    assert r.returncode == 255 and b"injected failure" in r.stderr
    r = sh(fdev, "mount -t ubifs /dev/ubi1_0 /boot && cat /boot/dtb")
    assert r.stdout == b"D"
    assert flash.volume_files(fdev) == {"kernel": b"K" * 5000, "dtb": b"D"}
