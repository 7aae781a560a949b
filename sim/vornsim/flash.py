"""Simulated MTD flash and UBI for a sandbox device (Device(..., flash=True)).

setup() installs the flash simulator (sim/flashsim, one static program) under
the names of the MTD and UBI tools, writes /sys/class/mtd/mtdN for the origin
release's partition layout and an empty (erased) /dev/mtdN image file for each
partition. Bytes past the end of an image file read as erased flash (0xFF).

Device(..., flash=True) uses the origin's layout; flash={"layout": [...]} a
layout of its own (a list of Partition), flash={"partitions": {3: {"size":
0x4000}}} changes single attributes of the origin's layout.

The simulator keeps its own state in /.flashsim of the device root: the fault
control file, call counters, the call log, the UBI attachments and the live
trees of attached volumes (on a tmpfs of the boot volume's capacity). Mounting
a volume bind-mounts its live tree; the mount lasts until the end of the
dev.run that made it. Live trees go back into flash at ubidetach, at
sync_volumes()/power_cycle() and when the device is closed (power-off).

write_configuration_sector(dev) writes the intact configuration sector a
device leaves its factory with (configuration_sector(payload) gives its bytes).

Helpers for tests: partition_bytes, write_partition, format_boot_volume,
volume_files, flash_volume_files, set_faults, clear_faults, calls,
clear_calls, set_partition, attached, power_cycle, sync_volumes.
docs/sandbox-flash.md tells more.
"""
import collections
import os
import shutil
import struct
import subprocess
import zlib

FLASHSIM = "/usr/sbin/flashsim"
# The program itself stays out of the tools' places, so that whatever a test
# installs there, the power-off at close() still runs our simulator.
PROGRAM = "/.flashsim/bin/flashsim"
TOOLS = ("flash_erase", "nandwrite", "nanddump", "mtd_debug", "ubiattach", "ubidetach",
         "ubiformat", "ubimkvol", "mkfs.ubifs", "ubinize")
# mount(8) hands "-t ubifs" to this helper when the kernel has no UBIFS.
MOUNT_HELPER = "/sbin/mount.ubifs"
STATE_DIR = "/.flashsim"
FAULT_FILE = STATE_DIR + "/faults"
COUNT_FILE = STATE_DIR + "/counts"
CALL_LOG = STATE_DIR + "/calls.log"
ATTACH_FILE = STATE_DIR + "/attached"
MOUNT_FILE = STATE_DIR + "/mounts"
LIVE_DIR = STATE_DIR + "/live"

Geometry = collections.namedtuple("Geometry", "type erasesize writesize oobsize subpagesize")
NAND = Geometry("nand", 131072, 2048, 64, 2048)
NOR = Geometry("nor", 4096, 1, 0, 1)


class Partition(collections.namedtuple("Partition", "name size geometry")):
    @property
    def type(self):
        return self.geometry.type


# The partitions as the device's kernel reports them, by origin release.
LAYOUTS = {
    "1.9": [
        Partition("kernel", 0x2000000, NAND),
        Partition("dtb", 0x100000, NAND),
        Partition("rootfs", 0x1F00000, NAND),
        Partition("u-boot", 0xFE000, NOR),
        Partition("u-boot-env", 0x2000, NOR),
        Partition("factory-config", 0x100000, NOR),
    ],
    "1.8.8.9": [
        Partition("gpmi-nfc-0-kernel", 0x2000000, NAND),
        Partition("gpmi-nfc-0-rootfs", 0x2000000, NAND),
        Partition("bootloader", 0xFE000, NOR),
        Partition("config", 0x100000, NOR),
    ],
}
# The root filesystem's UBI device: attached at boot as ubi0, so that
# "ubiattach -m 0" yields ubi1.
ROOTFS_MTD = {"1.9": 2, "1.8.8.9": 1}
ROOTFS_UBI = 0
# The configuration sector's partition by origin release, and the payload a
# simulated device's factory writes into it.
CONFIG_MTD = {"1.9": 5, "1.8.8.9": 3}
CONFIG_PAYLOAD = b"serial=VX0001;mac=00:11:22:33:44:55\0"
# Room for files in a mounted 12 MiB UBIFS volume: what incompressible files
# fill on the real one (its statfs reports a little less, 9516 KiB).
VOLUME_CAPACITY = 9800 << 10


def setup(dev, value=True):
    options = value if isinstance(value, dict) else {}
    unknown = set(options) - {"layout", "partitions", "volume_capacity"}
    if unknown:
        raise ValueError("unknown flash options: %s" % ", ".join(sorted(unknown)))
    layout = list(options.get("layout") or LAYOUTS[dev.origin])
    for number, changes in (options.get("partitions") or {}).items():
        part = layout[number]
        geometry = part.geometry._replace(**{k: v for k, v in changes.items()
                                             if k in Geometry._fields})
        layout[number] = Partition(changes.get("name", part.name), changes.get("size", part.size),
                                   geometry)
    _install_tools(dev)
    os.chmod(dev.path(STATE_DIR), 0o755)
    live = dev.path(LIVE_DIR)
    live.mkdir(mode=0o755, parents=True, exist_ok=True)
    capacity = int(options.get("volume_capacity", VOLUME_CAPACITY))
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d,mode=0755" % capacity, "flashsim-live",
                    str(live)], check=True)
    dev.add_cleanup(lambda: _power_off(dev, live))
    for number, part in enumerate(layout):
        _write_partition_sysfs(dev, number, part)
        image = dev.path("/dev/mtd%d" % number)
        with open(image, "wb"):
            pass
        os.chmod(image, 0o600)
    dev.write("/sys/class/ubi/version", b"1\n", mode=0o444)
    rootfs = ROOTFS_MTD.get(dev.origin)
    if rootfs is not None and rootfs < len(layout):
        base = "/sys/class/ubi/ubi0/"
        dev.write(base + "mtd_num", b"%d\n" % rootfs, mode=0o444)
        dev.write(base + "volumes_count", b"1\n", mode=0o444)
        dev.write(base + "ubi0_0/name", b"rootfs\n", mode=0o444)
    dev.flash_layout = layout


def _install_tools(dev):
    dev.install_program("flashsim", PROGRAM)
    for name in TOOLS + ("flashsim",):
        _link(dev, "/usr/sbin/" + name)
    _link(dev, MOUNT_HELPER)


def _link(dev, device_path):
    # The folder may be reached through a link of a loaded tree (/sbin ->
    # usr/sbin): the relative target is taken from where the link really lies.
    parent = dev.resolve(os.path.dirname(device_path))
    parent.mkdir(parents=True, exist_ok=True)
    link = parent / os.path.basename(device_path)
    if os.path.lexists(link):
        link.unlink()  # never write through a busybox applet link
    # relative, so that following it on the host stays inside the root
    device_parent = "/" + os.path.relpath(parent, dev.root)
    os.symlink(os.path.relpath(PROGRAM, device_parent), link)


def _write_partition_sysfs(dev, number, part):
    base = "/sys/class/mtd/mtd%d/" % number
    values = {"name": part.name, "size": part.size, "type": part.type,
              "erasesize": part.geometry.erasesize, "writesize": part.geometry.writesize,
              "oobsize": part.geometry.oobsize, "subpagesize": part.geometry.subpagesize}
    for key, val in values.items():
        dev.write(base + key, b"%s\n" % str(val).encode(), mode=0o444)


def format_boot_volume(dev, files, attach=False):
    """Makes mtd0 hold a fresh boot volume ("kernel", 12 MiB) with these files
    ({name: bytes}), built and written by the simulated tools as the rebuild
    from 1.8.8.9 does; with attach=True it is attached afterwards (as after
    an early "ubiattach -m 0"). Test set-up: the call log and the fault
    counters are left as they were."""
    stage = STATE_DIR + "/stage"
    saved = {p: dev.read(p) for p in (CALL_LOG, COUNT_FILE) if dev.exists(p)}
    faults = dev.read(FAULT_FILE) if dev.exists(FAULT_FILE) else None
    if faults is not None:
        os.unlink(dev.path(FAULT_FILE))
    try:
        for name, data in files.items():
            dev.write("%s/root/%s" % (stage, name), data)
        dev.write(stage + "/boot.cfg", b"[boot-volume]\nmode=ubi\nimage=%s/boot.ubifs\nvol_id=0\n"
                  b"vol_size=12MiB\nvol_type=dynamic\nvol_name=kernel\n" % stage.encode())
        os.makedirs(dev.path(stage + "/root"), exist_ok=True)
        text = ("d=%s; mkfs.ubifs -r $d/root -m 2048 -e 126976 -c 100 -o $d/boot.ubifs && "
                "ubinize -p 128KiB -m 2048 -s 2048 -o $d/boot.ubi $d/boot.cfg && "
                "ubiformat /dev/mtd0 -y -f $d/boot.ubi" % stage)
        if attach:
            text += " && ubiattach -m 0"
        _checked(dev.sh(text))
    finally:
        subprocess.run(["rm", "-rf", str(dev.path(stage))], check=True)
        for p in (CALL_LOG, COUNT_FILE):
            if p in saved:
                dev.write(p, saved[p], mode=0o644)
            elif dev.exists(p):
                os.unlink(dev.path(p))
        if faults is not None:
            dev.write(FAULT_FILE, faults, mode=0o600)


def boot(dev):
    """Powers on a device whose image was taken as the power failed (Device(
    boot_image=..., flash=True)): the partitions hold what the simulator had
    written to them; what lived only in attached volumes is gone, and nothing
    is attached or mounted. The simulator's state files may hold anything a
    cut leaves in a file being written (zeros, a torn line): a boot does not
    read them, it starts as sysfs and /dev start, empty of every UBI device
    but the root filesystem's."""
    live = dev.path(LIVE_DIR)
    live.mkdir(mode=0o755, parents=True, exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d,mode=0755" % VOLUME_CAPACITY,
                    "flashsim-live", str(live)], check=True)
    dev.add_cleanup(lambda: _power_off(dev, live))
    # Forgets what the attachment file names; a torn one names nothing.
    subprocess.run(["chroot", str(dev.root), PROGRAM, "power-cut"], stdout=subprocess.PIPE,
                   stderr=subprocess.PIPE, env={"PATH": "/usr/sbin"})
    for state in (ATTACH_FILE, MOUNT_FILE):
        try:
            os.unlink(dev.path(state))
        except FileNotFoundError:
            pass
    for folder in ("/sys/class/ubi", "/dev"):
        for entry in os.listdir(dev.path(folder)):
            if _published_ubi(entry):
                path = os.path.join(dev.path(folder), entry)
                if os.path.isdir(path) and not os.path.islink(path):
                    shutil.rmtree(path)
                else:
                    os.unlink(path)
    dev.flash_layout = _layout_from_sysfs(dev)


def _published_ubi(name):
    """ubiN or ubiN_M for an N the simulator attached (ubi0 is the root
    filesystem's, described at set-up)."""
    if not name.startswith("ubi"):
        return False
    number = name[3:].split("_", 1)[0]
    return number.isdigit() and int(number) != ROOTFS_UBI


def _layout_from_sysfs(dev):
    layout = []
    while dev.exists("/sys/class/mtd/mtd%d/name" % len(layout)):
        base = "/sys/class/mtd/mtd%d/" % len(layout)
        value = lambda key: dev.read(base + key).decode().strip()  # noqa: E731
        geometry = Geometry(value("type"), *(int(value(k)) for k in
                                             ("erasesize", "writesize", "oobsize", "subpagesize")))
        layout.append(Partition(value("name"), int(value("size")), geometry))
    return layout


def set_partition(dev, number, **attributes):
    """Changes sysfs attributes of mtdN (name, size, type, erasesize, writesize)."""
    for key, val in attributes.items():
        dev.write("/sys/class/mtd/mtd%d/%s" % (number, key), b"%s\n" % str(val).encode(),
                  mode=0o444)


def _power_off(dev, live):
    try:
        if dev.path(PROGRAM).exists():
            # The device is going away: run the simulator confined to its root.
            r = subprocess.run(["chroot", str(dev.root), PROGRAM, "power-off"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, env={"PATH": "/usr/sbin"})
            if r.returncode != 0:
                raise RuntimeError("flashsim power-off: " + r.stderr.decode(errors="replace"))
    finally:
        subprocess.run(["umount", str(live)], check=True)


def power_cycle(dev):
    """Powers the device off and on: the live volumes are written into flash,
    nothing stays attached or mounted."""
    _checked(dev.run([FLASHSIM, "power-off"]))


def sync_volumes(dev):
    """Writes the live trees of attached volumes into flash (they stay attached)."""
    _checked(dev.run([FLASHSIM, "sync"]))


def _checked(r):
    if r.returncode != 0:
        raise RuntimeError("flashsim: " + r.stderr.decode(errors="replace"))
    return r


# -- flash content ---------------------------------------------------------

def partition_size(dev, number):
    return int(dev.read("/sys/class/mtd/mtd%d/size" % number).split()[0])


def partition_bytes(dev, number, offset=0, length=None):
    """The bytes of mtdN as the flash holds them (erased parts as 0xFF)."""
    size = partition_size(dev, number)
    if length is None:
        length = size - offset
    data = dev.read("/dev/mtd%d" % number)[:size]
    data += b"\xff" * (size - len(data))
    return data[offset:offset + length]


def write_partition(dev, number, data, offset=0):
    """Puts bytes into mtdN as they are, whatever was there (test set-up)."""
    size = partition_size(dev, number)
    if offset + len(data) > size:
        raise ValueError("%d bytes at %d do not fit mtd%d (%d bytes)" % (len(data), offset, number, size))
    content = bytearray(partition_bytes(dev, number))
    content[offset:offset + len(data)] = data
    dev.write("/dev/mtd%d" % number, bytes(content).rstrip(b"\xff"), mode=0o600)


def configuration_sector(payload=CONFIG_PAYLOAD):
    """The sector as the factory writes it: format 1, covered length,
    payload, CRC-32 of the covered bytes (little-endian)."""
    body = b"\x01\x00" + struct.pack("<H", 4 + len(payload)) + payload
    return body + struct.pack("<I", zlib.crc32(body))


def write_configuration_sector(dev, payload=CONFIG_PAYLOAD):
    """Writes an intact configuration sector at 0 of the origin's partition,
    without which an upgrade ends "Unable to validate config on filesystem"."""
    write_partition(dev, CONFIG_MTD[dev.origin], configuration_sector(payload))


# -- UBI and UBIFS images (the simulator's formats, see sim/flashsim/formats.h)

UbiVolume = collections.namedtuple("UbiVolume", "id type reserved name data")


def decode_ubi(data):
    """(peb, min_io, leb, [UbiVolume]) of a UBI image; None for erased flash."""
    if data.strip(b"\xff") == b"":
        return None
    if not data.startswith(b"VSIMUBI1\n"):
        raise ValueError("not a UBI image")
    pos = len(b"VSIMUBI1\n")
    lines = []
    while True:
        end = data.index(b"\n", pos)
        line = data[pos:end].decode()
        pos = end + 1
        if line == "end":
            break
        lines.append(line)
    geometry = {}
    volumes = []
    for line in lines:
        words = line.split(" ")
        if words[0] == "vol":
            vid, vtype, reserved, length, crc = words[1:6]
            name = " ".join(words[6:])
            body = data[pos:pos + int(length)]
            pos += int(length)
            if zlib.crc32(body) != int(crc, 16):
                raise ValueError("volume %s: CRC mismatch" % vid)
            volumes.append(UbiVolume(int(vid), vtype, int(reserved), name, body))
        else:
            geometry[words[0]] = int(words[1])
    return geometry["peb"], geometry["min-io"], geometry["leb"], volumes


def decode_ubifs(data):
    """{relative path: bytes} of a UBIFS image (directories as None, links as
    ("link", target)); an empty volume has no files."""
    if data == b"":
        return {}
    if not data.startswith(b"VSIMUBIFS1\n"):
        raise ValueError("not a UBIFS image")
    pos = len(b"VSIMUBIFS1\n")
    files = {}
    header = 0
    while True:
        end = data.index(b"\n", pos)
        line = data[pos:end].decode()
        pos = end + 1
        if header < 3:
            header += 1
            continue
        if line == "end":
            return files
        kind, rest = line.split(" ", 1)
        if kind == "d":
            mode, mtime, path = rest.split(" ", 2)
            files[path] = None
            continue
        if kind == "f":
            mode, mtime, size, path = rest.split(" ", 3)
        else:
            size, path = rest.split(" ", 1)
        body = data[pos:pos + int(size)]
        pos += int(size) + 1
        files[path] = body if kind == "f" else ("link", body.decode())


def flash_volume_files(dev, mtd=0, volume=0):
    """Files of a volume as the flash holds them (not what a live mount has
    not written back yet). None when the partition holds no such volume."""
    ubi = decode_ubi(partition_bytes(dev, mtd))
    if ubi is None:
        return None
    for v in ubi[3]:
        if v.id == volume:
            return decode_ubifs(v.data)
    return None


def attached(dev):
    """{ubi number: mtd number} of the simulator's attachments."""
    try:
        text = dev.read(ATTACH_FILE).decode()
    except FileNotFoundError:
        return {}
    pairs = (line.split() for line in text.splitlines() if line.strip())
    return {int(u): int(m) for u, m in pairs}


def volume_files(dev, ubi=1, volume=0, mtd=0):
    """Files of the volume as a mount shows them: the live tree while the UBI
    device is attached, otherwise what the flash holds."""
    live = dev.path("%s/ubi%d_%d" % (LIVE_DIR, ubi, volume))
    if ubi in attached(dev) and live.is_dir():
        files = {}
        for dirpath, dirnames, filenames in os.walk(live):
            rel = os.path.relpath(dirpath, live)
            for d in dirnames:
                p = os.path.join(dirpath, d)
                key = os.path.normpath(os.path.join(rel, d))
                files[key] = ("link", os.readlink(p)) if os.path.islink(p) else None
            for f in filenames:
                p = os.path.join(dirpath, f)
                key = os.path.normpath(os.path.join(rel, f))
                if os.path.islink(p):
                    files[key] = ("link", os.readlink(p))
                else:
                    with open(p, "rb") as fh:
                        files[key] = fh.read()
        return files
    return flash_volume_files(dev, mtd, volume)


# -- fault injection and the call log ---------------------------------------

def set_faults(dev, *rules):
    """Replaces the fault rules. Each rule is a line "TOOL CALLS ACTION [ARG]":

    TOOL    a tool name, or mtd_debug:erase / mtd_debug:read / mtd_debug:write
    CALLS   N, N-M, N- or * (calls counted per TOOL from 1, since clear_faults)
    ACTION  fail [STATUS]   the call exits with STATUS (default: the tool's
                            failure status) and changes nothing
            erase-fail [N]  an erase fails after N bytes (default 0)
            short N         a read-back (nanddump, mtd_debug read) loses its last N bytes;
                            a write (nandwrite, mtd_debug write) programs all but its
                            last N bytes and still succeeds
            flip OFFSET     bit 0 of byte OFFSET of what is read back or written is inverted
    """
    text = "".join(rule.rstrip("\n") + "\n" for rule in rules)
    dev.write(FAULT_FILE, text.encode(), mode=0o600)


def clear_faults(dev):
    """Removes every fault rule and restarts the call counters."""
    for p in (FAULT_FILE, COUNT_FILE):
        try:
            os.unlink(dev.path(p))
        except FileNotFoundError:
            pass


Call = collections.namedtuple("Call", "argv status")


def calls(dev):
    """Every tool call so far: [Call(argv words, exit status)]."""
    try:
        text = dev.read(CALL_LOG).decode()
    except FileNotFoundError:
        return []
    out = []
    for line in text.splitlines():
        words, _, status = line.rpartition(" => ")
        out.append(Call(words.split(" "), int(status)))
    return out


def clear_calls(dev):
    try:
        os.unlink(dev.path(CALL_LOG))
    except FileNotFoundError:
        pass
