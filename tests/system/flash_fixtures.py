"""Simulated devices with their flash set up as a device of each origin
release has it, for the flash tests (tests/system/test_flash_*.py).

A 1.9 device holds a UBI boot volume on mtd0 with /kernel and /dtb, the
bootloader at 0x400 of mtd3, the environment at 0 of mtd4 and an intact
configuration sector at 0 of mtd5. A 1.8.8.9 device holds the bootloader at
0 of mtd2 and the configuration sector at 0 of mtd3.
"""
import struct
import zlib

from vornsim import flash

import manifest

PROBE = "/tmp/rootcheck-flash-probe"

# The flash layout the program gives (main): sizes and offsets in bytes.
KERNEL_PART = 0x2000000
DTB_PART = 0x100000
BOOTLOADER_PART = 0xFE000
BOOTLOADER_OFFSET = 0x400
ENV_PART = 0x2000
ENV_OFFSET = 0
CONFIG_PART = 0x80000
LAYOUT = (KERNEL_PART, DTB_PART, BOOTLOADER_PART, BOOTLOADER_OFFSET, ENV_PART, ENV_OFFSET,
          CONFIG_PART)

# MTD numbers by origin release.
MTD = {
    "1.9": {"kernel": 0, "bootloader": 3, "env": 4, "config": 5},
    "1.8.8.9": {"kernel": 0, "bootloader": 2, "env": 2, "config": 3},
}

OLD = {"kernel": b"old kernel " * 3000, "fdt": b"old device tree " * 200,
       "bootloader": b"old bootloader " * 2000, "bootloader_env": b"bootcmd=old\0" + b"\0" * 500}
NEW = {"kernel": b"new kernel image " * 4000, "fdt": b"new device tree " * 300,
       "bootloader": b"new bootloader " * 2500, "bootloader_env": b"bootcmd=new\0" + b"\0" * 700}
NAMES = {"kernel": "zImage", "fdt": "imx6ull-board.dtb", "bootloader": "u-boot.imx",
         "bootloader_env": "u-boot-env.bin"}

FLASH_WRITES = ("mtd_debug erase", "mtd_debug write", "flash_erase", "nandwrite", "ubiformat",
                "ubimkvol", "ubinize", "mkfs.ubifs")


def config_sector(payload=b"serial=VX1234;mac=00:11:22:33:44:55\0", covered=None):
    """An intact configuration sector: header, payload, CRC-32 (little-endian)."""
    if covered is None:
        covered = 4 + len(payload)
    body = b"\x01\x00" + struct.pack("<H", covered) + payload
    body = body[:covered].ljust(covered, b"\0")
    return body + struct.pack("<I", zlib.crc32(body))


def build_boot_volume(dev, files):
    """Formats mtd0 with a UBI image whose volume 0 ("kernel") holds files
    ({name: bytes}), with the tools as the device has them; nothing stays
    attached."""
    dev.sh("rm -rf /tmp/bvsrc && mkdir /tmp/bvsrc")
    for name, data in files.items():
        dev.write("/tmp/bvsrc/" + name, data)
    dev.write("/tmp/bv.cfg", b"[kernel]\nmode=ubi\nimage=/tmp/bv.ubifs\nvol_id=0\n"
                             b"vol_size=12MiB\nvol_type=dynamic\nvol_name=kernel\n")
    r = dev.sh("mkfs.ubifs -r /tmp/bvsrc/ -m 2048 -e 126976 -c 100 -o /tmp/bv.ubifs && "
               "ubinize -p 128KiB -m 2048 -s 2048 -o /tmp/bv.ubi /tmp/bv.cfg && "
               "ubiformat /dev/mtd0 -y -f /tmp/bv.ubi && "
               "rm -rf /tmp/bvsrc /tmp/bv.ubifs /tmp/bv.ubi /tmp/bv.cfg")
    assert r.returncode == 0, r.stderr.decode()


def flash_device(device, origin="1.9", images=None, config=None, board=None, flash_options=None,
                 boot_volume=True, **more):
    """A device with rootcheck and the probe in /tmp and its flash holding the
    installed images (images: {type: bytes}, OLD by default; None leaves a
    type out). Calls and fault counters start afresh."""
    dev = device(origin=origin, board=board, flash=flash_options or True, **more)
    dev.install_program("rootcheck", manifest.ROOTCHECK)
    dev.install_program("rootcheck-flash-probe", PROBE)
    installed = dict(OLD, **(images or {}))
    mtd = MTD[origin]
    if origin == "1.9":
        if boot_volume:
            files = {}
            if installed.get("kernel") is not None:
                files["kernel"] = installed["kernel"]
            if installed.get("fdt") is not None:
                files["dtb"] = installed["fdt"]
            build_boot_volume(dev, files)
        if installed.get("bootloader") is not None:
            flash.write_partition(dev, mtd["bootloader"], installed["bootloader"],
                                  BOOTLOADER_OFFSET)
        if installed.get("bootloader_env") is not None:
            flash.write_partition(dev, mtd["env"], installed["bootloader_env"], ENV_OFFSET)
    else:
        if installed.get("bootloader") is not None:
            flash.write_partition(dev, mtd["bootloader"], installed["bootloader"], 0)
    flash.write_partition(dev, mtd["config"], config_sector() if config is None else config)
    flash.clear_faults(dev)
    flash.clear_calls(dev)
    return dev


def images_manifest(images=None, **kw):
    """A manifest with the four boot images (NEW by default; a value of
    "DoNotChange" keeps that type's installed image)."""
    m = manifest.Manifest()
    chosen = dict(NEW, **(images or {}))
    for kind, content in chosen.items():
        if content == manifest.DO_NOT_CHANGE:
            m.boot_image(kind, manifest.DO_NOT_CHANGE, None, 0)
        else:
            m.boot_image(kind, NAMES[kind], content)
    return m


def run_as(dev, origin, m=None, timeout=180):
    """A whole run with the program's layout but the origin marks given
    ("1.9", "1.8.8.9" or "both"), through the probe."""
    argv = [PROBE, "run", origin, manifest.DATABASE] + ["%d" % v for v in LAYOUT]
    return manifest.run(dev, m, timeout=timeout, argv=argv)


def commands(dev):
    """The tool calls so far as command texts."""
    return [" ".join(c.argv) for c in flash.calls(dev)]


def flash_writes(dev):
    """The calls that change flash."""
    return [c for c in commands(dev) if c.startswith(FLASH_WRITES)]


class ProbeResult:
    def __init__(self, completed, run):
        # the probe's own result lines, without what the tools printed
        self.out = "".join(line + "\n" for line in completed.stdout.decode().splitlines()
                           if line.startswith("result="))
        self.messages = run.messages
        self.status = completed.returncode

    def has(self, message):
        return message in self.messages

    def __repr__(self):
        return "%s\n%s" % (self.out, "\n".join(self.messages))


def probe(dev, *words, debug=False):
    """Runs one probe operation: its printed result and the upgrade log it wrote."""
    argv = [PROBE] + (["--debug"] if debug else []) + [str(w) for w in words]
    completed = dev.run(argv, timeout=120)
    log = b""
    if dev.exists(manifest.LOG):
        log = dev.read(manifest.LOG)
        dev.path(manifest.LOG).unlink()
    result = ProbeResult(completed, manifest.Run(completed, log.decode("utf-8", "surrogateescape")))
    assert result.status == 0, (result, completed.stderr)
    return result


class SystemLog:
    """Receives what the programs of a device send to the system log: a
    datagram socket bound at the device's /dev/log, which syslog(3) inside
    the sandbox reaches through the shared device root.

        with SystemLog(dev) as log: ...run...
        log.lines() -> [(severity, message)]
    """

    def __init__(self, dev):
        import socket
        self.path = dev.path("/dev/log")
        if self.path.exists() or self.path.is_symlink():
            self.path.unlink()
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(str(self.path))
        self.sock.setblocking(False)
        self.received = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.sock.close()
        self.path.unlink()

    def lines(self):
        while True:
            try:
                self.received.append(self.sock.recv(65536).decode(errors="replace"))
            except BlockingIOError:
                break
        out = []
        for text in self.received:
            pri, rest = text[1:].split(">", 1)
            # "Mmm dd hh:mm:ss ident: message"
            message = rest[16:].split(": ", 1)[1] if ": " in rest[16:] else rest[16:]
            out.append((int(pri) & 7, message.rstrip("\n")))
        return out

    def messages(self, severity=None):
        return [m for s, m in self.lines() if severity is None or s == severity]
