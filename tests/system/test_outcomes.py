"""rootcheck exits 0 only when the device holds what the manifest says:
every directory, file and link as recorded and every boot image that was to
be installed in place (kernel and device tree in the boot volume, bootloader
and environment in NOR). Otherwise it exits 1, with one line before
"IMX6 FSValidator incomplete" saying what remains wrong.

Flash faults come from the simulator's fault rules; the device is judged
independently of rootcheck: hashlib digests, modes and link targets of the
root filesystem, the bytes of the NOR partitions and the boot volume's files
as flash holds them."""
import hashlib
import os
import stat

import pytest

from vornsim import flash

import manifest
from flash_fixtures import (BOOTLOADER_OFFSET, ENV_OFFSET, MTD, NAMES, NEW, OLD, commands,
                            flash_device)

INCOMPLETE = "IMX6 FSValidator incomplete"
FAILED_ALL = "Failed multiple times to write bootloader to partition /dev/mtd3"
TOOL_CONTENT = b"#!/bin/sh\necho tool\n"


def boot_manifest(images=None, names=None, tree=True):
    """The four boot images (NEW unless given; "DoNotChange" keeps the
    installed one) under their names (NAMES unless given), and a small tree."""
    m = manifest.Manifest()
    chosen = dict(NEW, **(images or {}))
    chosen_names = dict(NAMES, **(names or {}))
    for kind, content in chosen.items():
        if content == manifest.DO_NOT_CHANGE:
            m.boot_image(kind, manifest.DO_NOT_CHANGE, None, 0)
        else:
            m.boot_image(kind, chosen_names[kind], content)
    if tree:
        m.dir("/opt", 0o755).file("/opt/tool", TOOL_CONTENT, 0o755)
        m.link("/opt/sh", "/bin/busybox")
    return m


def expected_images(m):
    """Boot image bytes the manifest asks for: {kind: bytes} (DoNotChange left out)."""
    return {kind: row[1] for kind, row in m.boot.items()
            if row is not None and row[0] != manifest.DO_NOT_CHANGE}


def differences(dev, m, origin="1.9"):
    """Every way the device differs from manifest m, judged without rootcheck."""
    out = []
    for path, perm in m.dirs:
        try:
            st = os.lstat(dev.path(path))
        except FileNotFoundError:
            out.append("dir missing: " + path)
            continue
        if not stat.S_ISDIR(st.st_mode) or stat.S_IMODE(st.st_mode) != perm:
            out.append("dir differs: " + path)
    for row in m.files:
        path = row["path"]
        host = dev.path(path)
        if not os.path.isfile(host) or os.path.islink(host):
            out.append("file missing: " + path)
            continue
        if stat.S_IMODE(os.lstat(host).st_mode) != row["perm"]:
            out.append("file mode differs: " + path)
        if hashlib.sha1(host.read_bytes()).hexdigest() != row["sha1sum"]:
            out.append("file content differs: " + path)
    for path, target in m.links:
        host = dev.path(path)
        if not os.path.islink(host) or os.readlink(host) != target:
            out.append("link differs: " + path)
    images = expected_images(m)
    mtd = MTD[origin]
    nor = {"bootloader": (mtd["bootloader"], BOOTLOADER_OFFSET if origin == "1.9" else 0),
           "bootloader_env": (mtd["env"], ENV_OFFSET)}
    for kind, (number, offset) in nor.items():
        if kind in images:
            data = images[kind]
            if flash.partition_bytes(dev, number, offset, len(data)) != data:
                out.append("NOR differs: " + kind)
    if "kernel" in images or "fdt" in images:
        flash.power_cycle(dev)  # what flash holds, not what a mount still shows
        files = flash.flash_volume_files(dev) or {}
        for kind, name in (("kernel", "kernel"), ("fdt", "dtb")):
            if kind in images and files.get(name) != images[kind]:
                out.append("boot volume differs: " + name)
    return out


def judge(dev, r, m, origin="1.9"):
    """The property: exit 0 means the device is right. Returns the differences."""
    found = differences(dev, m, origin)
    if r.status == 0:
        assert found == [], (found, r)
    else:
        assert r.status == 1 and r.messages[-1] == INCOMPLETE, r
    return found


def assert_incomplete(r, *remains):
    """Exit 1, and the line before the last one names each of remains."""
    assert r.status == 1, r
    assert r.messages[-1] == INCOMPLETE, r
    for text in remains:
        assert text in r.messages[-2], r


def nor_calls(dev, what):
    return [c for c in commands(dev) if c.startswith("mtd_debug " + what)]


# -- flash faults: each kind at each flash operation of a run ------------------
#
# A clean 1.9 run that updates all four images makes, in this order: the
# early "ubiattach -m 0" and mount, three NOR reads for the comparisons and
# the configuration sector, the boot volume step's mount, then per image
# erase, write and read-back: bootloader on mtd3 (erase 1, write 1, read 4),
# environment on mtd4 (erase 2, write 2, read 5). A fault "once" hits the
# first attempt only; "always" every call from that one on.

NOR_OPERATIONS = {
    # operation: (rule key, call number, argv start of that call)
    "bootloader erase": ("mtd_debug:erase", 1, "mtd_debug erase /dev/mtd3"),
    "bootloader write": ("mtd_debug:write", 1, "mtd_debug write /dev/mtd3"),
    "bootloader read-back": ("mtd_debug:read", 4, "mtd_debug read /dev/mtd3"),
    "environment erase": ("mtd_debug:erase", 2, "mtd_debug erase /dev/mtd4"),
    "environment write": ("mtd_debug:write", 2, "mtd_debug write /dev/mtd4"),
    "environment read-back": ("mtd_debug:read", 5, "mtd_debug read /dev/mtd4"),
}
KIND_ACTIONS = {"failed erase": "fail", "failed write": "fail", "short write": "short 100",
                "bit flip on read-back": "flip 10"}
KIND_APPLIES = {"failed erase": "erase", "failed write": "write", "short write": "write",
                "bit flip on read-back": "read-back"}
FIRST_FAILURE_LINE = {
    ("bootloader", "failed erase"): "Error erasing bootloader partitions",
    ("environment", "failed erase"): "Unable to erase bootloader config",
}
NOR_CASES = [(op, kind, persistent)
             for op in NOR_OPERATIONS for kind in KIND_ACTIONS
             if op.endswith(KIND_APPLIES[kind]) for persistent in (False, True)]


@pytest.mark.parametrize("op, kind, persistent", NOR_CASES,
                         ids=["%s, %s, %s" % (k, o, "always" if p else "once")
                              for o, k, p in NOR_CASES])
def test_nor_fault_table(device, op, kind, persistent):
    dev = flash_device(device)
    key, number, argv_start = NOR_OPERATIONS[op]
    calls = "%d-" % number if persistent else "%d" % number
    flash.set_faults(dev, "%s %s %s" % (key, calls, KIND_ACTIONS[kind]))
    m = boot_manifest()
    r = manifest.run(dev, m, timeout=300)
    tool, what = key.split(":")
    assert nor_calls(dev, what)[number - 1].startswith(argv_start)
    image = op.split()[0]
    line = FIRST_FAILURE_LINE.get((image, kind), "Unable to write new bootloader"
                                  if kind != "bit flip on read-back" else
                                  "Failed verifying hash of NOR partition")
    found = judge(dev, r, m)
    if not persistent:
        # retried in the next attempt, which completes: no failure message
        assert r.status == 0, r
        assert r.has(line)
        assert not r.has(FAILED_ALL)
        assert len(nor_calls(dev, "erase")) == 2 + 1
        return
    assert r.has(FAILED_ALL)
    not_installed = ("Bootloader image not installed" if image == "bootloader"
                     else "Bootloader environment image not installed")
    assert_incomplete(r, not_installed)
    if kind != "bit flip on read-back":
        assert found  # (a read-back that always differs proves nothing about flash)
    if image == "environment":
        # the bootloader was written in the first attempt and left alone after
        assert len(nor_calls(dev, "erase /dev/mtd3")) == 1
        assert "Bootloader image not installed" not in r.messages[-2]
        assert "NOR differs: bootloader" not in found


BOOT_VOLUME_CASES = [
    # id, rule, exit status, message, calls of the UBI tools and mounts
    ("failed attach, once", "ubiattach 1 fail", 0, "Mount Boot: Unable to mount UBI Partition",
     ["ubiattach -m 0", "ubiattach -m 0", "mount.ubifs /dev/ubi1_0 /boot/"]),
    ("failed attach, always", "ubiattach 1- fail", 1,
     "CreateUBIFS: Unable to write UBIFS Volume to flash",
     ["ubiattach -m 0", "ubiattach -m 0", "ubiformat /dev/mtd0 -y", "ubiattach -m 0"]),
    ("failed mount, once", "mount.ubifs 1 fail", 0, "Mount Boot: Mounted kernel UBIFS partition",
     ["ubiattach -m 0", "mount.ubifs /dev/ubi1_0 /boot", "mount.ubifs /dev/ubi1_0 /boot/"]),
    ("failed mount, always", "mount.ubifs 1- fail", 1,
     "Mount Boot: /boot is not the mounted boot volume; kernel and device tree not installed",
     ["ubiattach -m 0", "mount.ubifs /dev/ubi1_0 /boot", "mount.ubifs /dev/ubi1_0 /boot/"]),
]


@pytest.mark.parametrize("rule, status, message, ran", [c[1:] for c in BOOT_VOLUME_CASES],
                         ids=[c[0] for c in BOOT_VOLUME_CASES])
def test_boot_volume_fault_table(device, rule, status, message, ran):
    dev = flash_device(device)
    flash.set_faults(dev, rule)
    m = boot_manifest()
    r = manifest.run(dev, m)
    assert r.status == status, r
    assert r.has(message), r
    assert [c for c in commands(dev) if c.startswith(("ubi", "mount"))] == ran
    found = judge(dev, r, m)
    if status:
        assert found
        # nothing was written into the root filesystem's own /boot
        assert os.listdir(dev.path("/boot")) == []
        # the verified copy of the step before was not left on the root filesystem
        assert not dev.exists("/opt/tool.tmp")


# -- the faults that used to be reported as success ----------------------------

@pytest.mark.parametrize("kind, size, maximum, remains", [
    ("bootloader", 0xFE000, 0xFE000 - 0x400, "Bootloader image not installed"),
    # Beyond its whole partition an image is already refused while it is
    # decoded into /tmp, before any flash step.
    ("bootloader_env", 0x2001, 0x2000, None),
])
def test_image_too_large_for_its_range_erases_nothing(device, kind, size, maximum, remains):
    dev = flash_device(device)
    before = {n: flash.partition_bytes(dev, n) for n in (3, 4)}
    m = boot_manifest({kind: bytes(range(251)) * (size // 251) + b"\x01" * (size % 251)})
    r = manifest.run(dev, m)
    if remains is None:
        name = NAMES[kind]
        assert r.has('Content of "/tmp/%s.tmp" decodes to more than %d bytes: decoding stopped'
                     % (name, maximum)), r
        assert_incomplete(r)
    else:
        assert_incomplete(r, remains)
        assert r.has("Bootloader and environment not updated: nothing erased")
    assert nor_calls(dev, "erase") == [] and nor_calls(dev, "write") == []
    assert {n: flash.partition_bytes(dev, n) for n in (3, 4)} == before
    judge(dev, r, m)


def test_failed_device_tree_install_ends_incomplete_after_the_later_steps(device):
    dev = flash_device(device, flash_options={"volume_capacity": 1024 * 1024})
    m = boot_manifest({"kernel": manifest.DO_NOT_CHANGE, "fdt": os.urandom(1100 * 1024)})
    r = manifest.run(dev, m)
    assert r.has("Failed to update DTB/FDT")
    assert_incomplete(r, "Device tree image not installed")
    # the bootloader and the tree were still brought into line
    assert r.has("Successfully wrote new bootloader")
    assert judge(dev, r, m) == ["boot volume differs: dtb"]


@pytest.mark.parametrize("keep", ["kernel", "fdt"])
def test_failed_attach_never_formats_away_an_image_to_keep(device, keep):
    dev = flash_device(device)
    flash.set_faults(dev, "ubiattach 1- fail")
    m = boot_manifest({keep: manifest.DO_NOT_CHANGE})
    r = manifest.run(dev, m)
    assert_incomplete(r, "CreateUBIFS: Unable to write UBIFS Volume to flash")
    assert r.has("CreateUBIFS: Unable to attach UBI Partition; not formatted, as the kernel "
                 "or device tree on it is to be kept")
    assert not [c for c in commands(dev) if c.startswith("ubiformat")]
    flash.power_cycle(dev)
    files = flash.flash_volume_files(dev)
    assert files == {"kernel": OLD["kernel"], "dtb": OLD["fdt"]}


def test_failed_early_attach_is_tried_again_and_keeps_the_image(device):
    dev = flash_device(device)
    flash.set_faults(dev, "ubiattach 1 fail")
    m = boot_manifest({"kernel": manifest.DO_NOT_CHANGE})
    r = manifest.run(dev, m)
    assert r.status == 0, r
    assert not [c for c in commands(dev) if c.startswith("ubiformat")]
    judge(dev, r, m)
    assert flash.flash_volume_files(dev)["kernel"] == OLD["kernel"]


NAME_CASES = [
    # id, names, message: the later of two images with one file is refused
    ("kernel and device tree", {"kernel": "image", "fdt": "image"},
     "FDTFromDB: Invalid File Configuration: image with fileLength %d" % len(NEW["fdt"])),
    ("bootloader and environment", {"bootloader": "boot.bin", "bootloader_env": "boot.bin"},
     "BootloaderEnvFromDB: Invalid File Configuration: boot.bin with fileLength %d"
     % len(NEW["bootloader_env"])),
    ("one the other's staging name", {"bootloader": "u", "kernel": "u.tmp"},
     "KernelFromDB: Invalid File Configuration: u.tmp with fileLength %d" % len(NEW["kernel"])),
] + [
    ("system's " + name, {"kernel": name},
     "KernelFromDB: Invalid File Configuration: %s with fileLength %d" % (name, len(NEW["kernel"])))
    for name in ("upgrade_log", "filesystem.db", "rootcheck", "tmpNORFile", "boot.cfg",
                 "boot.ubifs", "boot.ubi", "boot", "tmpConfigFile")
]


@pytest.mark.parametrize("names, message", [c[1:] for c in NAME_CASES],
                         ids=[c[0] for c in NAME_CASES])
def test_boot_image_names_that_collide_are_an_invalid_configuration(device, names, message):
    dev = flash_device(device)
    program = dev.read(manifest.ROOTCHECK)
    m = boot_manifest(names=names)
    m.write(str(dev.path(manifest.DATABASE)))
    database = dev.read(manifest.DATABASE)
    r = manifest.run(dev)
    assert r.status == 1, r
    assert r.has(message), r
    assert r.messages[-2:] == ["Error retrieving system files", INCOMPLETE]
    # the system's own files are as they were; the log kept its first lines
    assert r.messages[0] == "IMX6 FSValidator: V0.1.3: FS Validator started"
    assert dev.read(manifest.ROOTCHECK) == program
    assert dev.read(manifest.DATABASE) == database
    assert nor_calls(dev, "erase") == [] and nor_calls(dev, "write") == []
    for name in set(names.values()):
        assert not dev.exists("/tmp/" + name) or name in ("rootcheck", "filesystem.db",
                                                          "upgrade_log")


def test_verified_copies_are_removed_when_the_run_ends_at_the_boot_volume(device):
    dev = flash_device(device)
    dev.write("/opt/tool", b"old\n", mode=0o755)
    flash.set_faults(dev, "mount.ubifs 1- fail")
    r = manifest.run(dev, boot_manifest())
    assert r.status == 1, r
    assert r.has("Extracted rootfs")
    assert dev.read("/opt/tool") == b"old\n"
    assert [n for n in os.listdir(dev.path("/opt")) if n.endswith(".tmp")] == []


# -- the property over the repair scenarios ------------------------------------

def plant_nothing(dev):
    pass


def plant_directory_on_link(dev):
    os.makedirs(dev.path("/opt/sh/inside"))


def plant_wrong_files(dev):
    os.makedirs(dev.path("/opt"), exist_ok=True)
    dev.write("/opt/tool", b"old tool\n", mode=0o600)
    os.symlink("/bin/false", dev.path("/opt/sh"))


def tree_missing_parent(m):
    m.dir("/nowhere/child", 0o755)


def tree_unrepairable_perm(m):
    m.file("/opt/suid", b"x", perm=0o4755)


def tree_wrong_digest(m):
    m.file("/opt/x", b"new\n", sha1sum="0" * 40)


def tree_undecodable(m):
    m.file("/opt/bad", b"content\n", blob=b"not xz")


def tree_many(m):
    m.dir("/opt/app", 0o700)
    for i in range(40):
        m.file("/opt/app/f%02d" % i, b"%d\n" % i * (i + 1), 0o640)
    m.link("/opt/app/rel", "../tool")


def tree_nothing_more(m):
    pass


SCENARIOS = [
    # id, plant, more rows, fault rules, boot images, exit status
    ("fresh tree and images", plant_nothing, tree_many, [], None, 0),
    ("wrong files and link in place", plant_wrong_files, tree_nothing_more, [], None, 0),
    # A directory of the wrong kind is replaced by the link.
    ("directory where the link goes", plant_directory_on_link, tree_nothing_more, [], None, 0),
    ("parent missing from the manifest", plant_nothing, tree_missing_parent, [], None, 1),
    ("permission that cannot be set", plant_nothing, tree_unrepairable_perm, [], None, 1),
    ("blob with a wrong digest", plant_nothing, tree_wrong_digest, [], None, 1),
    ("undecodable blob", plant_nothing, tree_undecodable, [], None, 1),
    ("images kept", plant_nothing, tree_many, [],
     {k: manifest.DO_NOT_CHANGE for k in NEW}, 0),
    ("two write faults", plant_wrong_files, tree_many,
     ["mtd_debug:write 1-2 fail"], None, 0),
    ("bit flips on both read-backs", plant_nothing, tree_many,
     ["mtd_debug:read 4 flip 3", "mtd_debug:read 5 flip 3"], None, 0),
    ("late bootloader completion", plant_nothing, tree_nothing_more,
     ["mtd_debug:write 1 fail", "mtd_debug:write 3 fail", "mtd_debug:write 4 fail"], None, 0),
]


@pytest.mark.parametrize("plant, more, rules, images, status", [s[1:] for s in SCENARIOS],
                         ids=[s[0] for s in SCENARIOS])
def test_exit_0_only_when_the_device_matches_the_manifest(device, plant, more, rules, images,
                                                           status):
    dev = flash_device(device)
    plant(dev)
    if rules:
        flash.set_faults(dev, *rules)
    m = boot_manifest(images)
    more(m)
    r = manifest.run(dev, m, timeout=300)
    assert r.status == status, r
    judge(dev, r, m)


# -- runs that must complete: nothing to install in /boot ----------------------
#
# With the kernel and the device tree both kept (marked "DoNotChange", or
# already what /boot holds), the boot volume matters to no step of the run:
# a volume that cannot be attached or mounted is left as found, and the root
# filesystem and the bootloader are still brought into line.

KEPT = {"kernel": manifest.DO_NOT_CHANGE, "fdt": manifest.DO_NOT_CHANGE}
NOTHING_FOR_BOOT_CASES = [
    # id, fault rule, boot images, what the root filesystem's own /boot holds
    ("never mounted, images kept", "mount.ubifs 1- fail", KEPT, {}),
    ("never attached, images kept", "ubiattach 1- fail", KEPT, {}),
    # /boot a plain directory that already holds the manifest's images
    ("never mounted, images already in /boot", "mount.ubifs 1- fail", NEW,
     {"kernel": NEW["kernel"], "dtb": NEW["fdt"]}),
]


@pytest.mark.parametrize("rule, images, in_boot", [c[1:] for c in NOTHING_FOR_BOOT_CASES],
                         ids=[c[0] for c in NOTHING_FOR_BOOT_CASES])
def test_run_with_nothing_for_boot_completes_without_the_boot_volume(device, rule, images,
                                                                     in_boot):
    dev = flash_device(device)
    for name, content in in_boot.items():
        dev.write("/boot/" + name, content)
    plant_wrong_files(dev)
    flash.set_faults(dev, rule)
    m = boot_manifest(images)
    tree_many(m)
    r = manifest.run(dev, m, timeout=300)
    assert r.status == 0, r
    # The kernel and device tree are judged here: the boot volume is left as
    # it was, and /boot as it was found.
    assert [d for d in differences(dev, m) if not d.startswith("boot volume differs")] == []
    assert r.has("Successfully wrote new bootloader")
    assert not [c for c in commands(dev) if c.startswith(("ubiformat", "ubimkvol"))]
    assert {n: dev.read("/boot/" + n) for n in os.listdir(dev.path("/boot"))} == in_boot
    flash.power_cycle(dev)
    assert flash.flash_volume_files(dev) == {"kernel": OLD["kernel"], "dtb": OLD["fdt"]}


# -- space figures beyond 4 GiB ------------------------------------------------
#
# The size column of each file stays a 32-bit count; what the files need
# together, and the free space, are not. Rows of several GiB carry a blob
# that never decodes: a run that gets past the space check tries it and
# leaves it missing, one that stops there changes nothing at all.

GIB = 1 << 30
SPACE_CASES = [
    # id, device size in MiB, sizes of the large rows, whether they fit
    # 2 x 2.5 GiB summed in 32 bits would be 1 GiB: the check must fail.
    ("two rows of 2.5 GiB, 3.1 GiB free", 3300, [5 * GIB // 2] * 2, False),
    # 3.6 GiB and its margin need more than 4294967295 free bytes.
    ("one row of 3.6 GiB, 5.3 GiB free", 5500, [36 * GIB // 10], True),
]


@pytest.mark.parametrize("size_mib, sizes, fits", [c[1:] for c in SPACE_CASES],
                         ids=[c[0] for c in SPACE_CASES])
def test_space_figures_are_not_wrapped_or_capped_at_4_gib(device, size_mib, sizes, fits):
    dev = flash_device(device, size_mib=size_mib, inodes=16384)
    nor_before = {n: flash.partition_bytes(dev, n) for n in (3, 4)}
    m = boot_manifest({"kernel": manifest.DO_NOT_CHANGE, "fdt": manifest.DO_NOT_CHANGE})
    for i, size in enumerate(sizes):
        m.file("/opt/big%d" % i, b"", size=size, sha1sum="0" * 40, blob=b"never decoded")
    r = manifest.run(dev, m, timeout=300)
    judge(dev, r, m)
    st = os.statvfs(dev.path("/"))
    free = st.f_bavail * st.f_frsize
    if not fits:
        i = r.index("Not enough free space to update file system")
        assert r.messages[i + 2] == "Space Required: %d" % (sum(sizes) + len(TOOL_CONTENT)), r
        assert not r.has("Beginning filesystem update")
        # nothing was changed: no tree, no NOR write
        assert not dev.exists("/opt")
        assert {n: flash.partition_bytes(dev, n) for n in (3, 4)} == nor_before
        assert nor_calls(dev, "erase") == []
        return
    assert not r.starting("Not enough free space"), r
    shown = int(r.messages[r.index("Beginning filesystem update") + 1][len("Space Free: "):])
    assert shown > 0xFFFFFFFF and abs(shown - free) < 64 << 20, (shown, free)
    assert_incomplete(r, "Device differs from the manifest: 0 directories, 1 files, 0 links")
    # everything else was brought into line
    assert differences(dev, m) == ["file missing: /opt/big0"]


# -- the compression flag on a root that cannot keep it ------------------------
#
# On a file system that refuses FS_COMPR_FL (tmpfs here) a missing flag is no
# difference: the run completes and stays complete, and the read-only check
# agrees. Where the file system keeps the flag, a missing one is still
# repaired.

NO_FLAG_LINE = ("The file system of / does not keep the compression flag (Error 95): a missing "
                "flag is not counted as a difference")
COMPRESSION_CASES = [
    # id, root file system, whether it keeps the flag
    ("tmpfs root", "tmpfs", False),
    ("ext4 root", "ext4", True),
]


@pytest.mark.parametrize("root_filesystem, keeps", [c[1:] for c in COMPRESSION_CASES],
                         ids=[c[0] for c in COMPRESSION_CASES])
def test_missing_compression_flag_counts_only_where_the_file_system_keeps_it(
        device, root_filesystem, keeps):
    dev = flash_device(device, root_filesystem=root_filesystem)
    os.makedirs(dev.path("/opt"))
    dev.write("/opt/tool", TOOL_CONTENT, mode=0o755)  # right content, no flag
    planted = os.lstat(dev.path("/opt/tool")).st_ino
    m = boot_manifest(KEPT)
    tree_many(m)
    for attempt in range(2):  # a second upgrade finds nothing left to do
        r = manifest.run(dev, m, timeout=300)
        assert r.status == 0, r
        assert judge(dev, r, m) == []
        assert r.count(NO_FLAG_LINE) == (0 if keeps else 1), r
    flagged = [p for p, _ in m.dirs] + [row["path"] for row in m.files]
    assert [p for p in flagged if manifest.compressed(dev.path(p)) != keeps] == []
    # replaced for its flag only where the flag can be set
    assert (os.lstat(dev.path("/opt/tool")).st_ino != planted) == keeps
    completed = dev.run([manifest.ROOTCHECK, "--verify", manifest.DATABASE], timeout=120)
    assert completed.returncode == 0, completed.stdout.decode()
