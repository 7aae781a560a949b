"""try-upgrade: one's own package tried on a simulated device that holds
one's own old root filesystem.

The device holds OLD (a folder or a tarball) as a factory-made image has it
(compression flag set), with its flash: an intact configuration sector and,
on a 1.9 device, a boot volume; stand-ins for the device's own software;
the public key in the trusted key folder. The package goes into
/tmp/ramdisk/ and fwinstall runs as the device's own software starts it.
Then the outcome line, the upgrade log's tail and the verdict of `rootcheck
--verify` on the package's manifest are printed.

Exit status: 0 only when the upgrade succeeded and verify found the device
matching the manifest; 1 when either did not; 2 for a wrong command line or
a package that cannot be tried here; 125 when the simulated device could not
be built.
"""
import argparse
import os
import pathlib
import sqlite3
import struct
import sys
import tempfile

from . import flash, standins
from .cli import _board_arg
from .device import TOOLS_BIN, TOOLS_PREFIX, Device, SandboxError, find_program, tree_usage
from .profiles import KEY_DIR, PROFILES, RAMDISK

PROG = "try-upgrade"
WATCHDOG_PROGRAM = standins.DEFAULT_WATCHDOG_PROGRAM
# The sandbox's own programs live apart from the tree (TOOLS_BIN), so that
# the tree's files are the device's and the manifest sees none of ours.
FWINSTALL = TOOLS_BIN + "/fwinstall"
VERIFIER = TOOLS_BIN + "/rootcheck"
VERIFY_DB = TOOLS_PREFIX + "/try-upgrade.db"
LOG = "/var/log/upgrade_log"
# Where the log stays when fwinstall did not get to put it back.
RUN_LOG = "/tmp/upgrade_log"
OUTCOMES = ("Successful firmware upgrade", "Unsuccessful firmware upgrade")
# fwinstall's rules for a package candidate: a name beginning with ud, a
# path of at most 31 bytes, strictly more than 25 MiB.
PACKAGE_PREFIX = "ud"
LONGEST_PATH = 31
SMALLEST_PACKAGE = 26214400
FALLBACK_NAME = "ud-try-upgrade"
# Room beside the trees: the cleanup's free-space goal and some slack.
CLEANUP_MIB = 150
SLACK_MIB = 64
HEADER_SIZE = 128
VALIDATOR_INDEX, MANIFEST_INDEX = 2, 3
BOOT_VOLUME_FILES = {"kernel": b"factory kernel\n", "dtb": b"factory device tree\n"}
ELF_MACHINES = {3: "x86 (32-bit)", 40: "32-bit ARM", 62: "x86-64", 183: "64-bit ARM"}


class Refused(Exception):
    """The package or command line cannot be tried; the text says why."""


def parse(argv):
    p = argparse.ArgumentParser(
        prog=PROG, description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("old", metavar="OLD", help="the root filesystem the device holds before the "
                   "upgrade: a folder or a tarball")
    p.add_argument("package", metavar="PACKAGE", help="the upgrade package to try")
    p.add_argument("--key", metavar="PUBLIC-KEY", help="a public key (NAME.pub.pem from fwpack "
                   "keygen) to put into the device's trusted key folder " + KEY_DIR)
    p.add_argument("--board", type=_board_arg, action="append", default=[], metavar="KEY=VALUE",
                   help="board identity value of the simulated device (default board=3 "
                   "board_rev=2 board_mod=0 sub_board=7 sub_board_rev=1 sub_board_mod=0; an "
                   "empty VALUE leaves that file out)")
    p.add_argument("--origin", choices=sorted(PROFILES), default="1.9",
                   help="the release the device runs, which fixes its flash layout (default 1.9)")
    p.add_argument("--spare", type=int, metavar="MIB", help="free room on the device beside OLD "
                   "(default: the package, its manifest's files and %d MiB)" % (CLEANUP_MIB + SLACK_MIB))
    p.add_argument("--no-compression-flag", dest="compression_flag", action="store_false",
                   help="leave OLD's entries without the compression flag a factory image carries")
    p.add_argument("--log-lines", type=int, default=25, metavar="N",
                   help="lines of the upgrade log's end to print (default 25)")
    p.add_argument("--timeout", type=float, default=1800, metavar="S",
                   help="seconds fwinstall may take (default 1800)")
    return p.parse_args(argv)


def inner_files(package):
    """(offset, size) of each inner file's content: a 128-byte package
    header, then per inner file a 128-byte header (content size at 12,
    big-endian) and the content."""
    found = []
    total = os.path.getsize(package)
    with open(package, "rb") as f:
        offset = HEADER_SIZE
        while offset + HEADER_SIZE <= total:
            f.seek(offset)
            size, = struct.unpack(">I", f.read(HEADER_SIZE)[12:16])
            found.append((offset + HEADER_SIZE, size))
            offset += HEADER_SIZE + size
    return found


def extract(package, index, out):
    offset, size = inner_files(package)[index]
    with open(package, "rb") as f, open(out, "wb") as o:
        f.seek(offset)
        o.write(f.read(size))


def elf_machine(path):
    with open(path, "rb") as f:
        head = f.read(20)
    if len(head) < 20 or head[:4] != b"\x7fELF":
        return None
    return struct.unpack("<H" if head[5] == 1 else ">H", head[18:20])[0]


def check_package(package, work):
    """The package's manifest copied out, after the checks that would make
    trying it here pointless."""
    if not package.is_file():
        raise Refused("%s is no package file" % package)
    with open(package, "rb") as f:
        if f.read(6) != bytes.fromhex("55DEADBEEF55"):
            raise Refused("%s is no upgrade package (fwpack inspect tells more)" % package)
    inners = inner_files(package)
    if len(inners) <= MANIFEST_INDEX:
        raise Refused("%s has %d inner files; fwinstall needs inner files 2 (the validator) and "
                      "3 (the manifest)" % (package, len(inners)))
    validator = work / "validator"
    extract(package, VALIDATOR_INDEX, validator)
    here, theirs = elf_machine(find_program("fwinstall")), elf_machine(validator)
    if theirs != here:
        raise Refused(
            "the validator in %s (inner file 2) is %s; the simulated device runs programs of "
            "this machine (%s): make the package to try with --validator %s" % (
                package, "a program for " + ELF_MACHINES.get(theirs, "machine %s" % theirs)
                if theirs is not None else "no ELF program",
                ELF_MACHINES.get(here, "machine %s" % here), find_program("rootcheck")))
    db = work / "filesystem.db"
    extract(package, MANIFEST_INDEX, db)
    return db


def manifest_bytes(db):
    con = sqlite3.connect("file:%s?mode=ro" % db, uri=True)
    try:
        return con.execute("SELECT COALESCE(SUM(size), 0) FROM files").fetchone()[0]
    finally:
        con.close()


def device_name(package):
    """The package's own name when fwinstall would take it, else ours."""
    name = package.name
    if name.startswith(PACKAGE_PREFIX) and len((RAMDISK + name).encode()) <= LONGEST_PATH:
        return name, None
    return FALLBACK_NAME, ("fwinstall takes only names beginning with %s whose path in %s has "
                           "at most %d bytes" % (PACKAGE_PREFIX, RAMDISK, LONGEST_PATH))


def say(text):
    print("%s: %s" % (PROG, text), flush=True)


def prepare(dev, package, name, key):
    flash.write_configuration_sector(dev)
    if dev.origin == "1.9":
        flash.format_boot_volume(dev, BOOT_VOLUME_FILES)
    standins.install(dev, watchdog_program=WATCHDOG_PROGRAM)
    dev.install_program("fwinstall", FWINSTALL)
    if key is not None:
        keyname = key.name[:-len(".pub.pem")] if key.name.endswith(".pub.pem") else key.stem
        dev.path(KEY_DIR).mkdir(parents=True, exist_ok=True)
        dev.install(key, "%s/%s.pem" % (KEY_DIR, keyname), mode=0o644)
    os.makedirs(dev.resolve(RAMDISK), exist_ok=True)
    dev.install(package, RAMDISK + name, mode=0o644)


def outcome_of(log_lines):
    for line in reversed(log_lines):
        for outcome in OUTCOMES:
            if line.endswith(" - " + outcome):
                return outcome
    return None


def verify(dev, db):
    dev.install_program("rootcheck", VERIFIER)
    dev.install(db, VERIFY_DB, mode=0o644)
    try:
        return dev.run([VERIFIER, "--verify", VERIFY_DB], timeout=600)
    finally:
        os.unlink(dev.path(VERIFY_DB))


def try_upgrade(args, work):
    old, package = pathlib.Path(args.old), pathlib.Path(args.package)
    if not old.is_dir() and not old.is_file():
        raise Refused("%s is neither a folder nor a tarball" % old)
    key = None if args.key is None else pathlib.Path(args.key)
    if key is not None and not key.is_file():
        raise Refused("the key %s is no file" % key)
    db = check_package(package, work)
    name, renamed = device_name(package)
    if renamed:
        say("the package goes into %s as %s (%s)" % (RAMDISK, name, renamed))
    if package.stat().st_size <= SMALLEST_PACKAGE:
        say("warning: %s has %d bytes; fwinstall takes only a package larger than %d bytes "
            "(pad it with --inner0, see README \"Size\")" % (package, package.stat().st_size,
                                                            SMALLEST_PACKAGE))
    spare = args.spare
    if spare is None:
        spare = ((package.stat().st_size + db.stat().st_size + manifest_bytes(db)) >> 20) \
            + CLEANUP_MIB + SLACK_MIB
    say("building a simulated %s device holding %s (%d MiB of files, %d MiB spare)"
        % (args.origin, old, tree_usage(old)[0] >> 20, spare))
    with Device(work / "device", origin=args.origin, board=dict(args.board), tree=old,
                spare_mib=spare, flash=True, compression_flag=args.compression_flag) as dev:
        if not os.path.exists(dev.resolve("/bin/sh")):
            raise Refused("%s holds no /bin/sh, through which fwinstall and rootcheck run their "
                          "commands" % old)
        prepare(dev, package, name, key)
        board = " ".join("%s=%s" % (k, v) for k, v in dev.board.items() if v is not None)
        say("board identity: %s" % board)
        say("trusted keys: %s" % (", ".join(sorted(p.name for p in dev.path(KEY_DIR).glob("*.pem")))
                                  if dev.path(KEY_DIR).is_dir() else "none (digests alone)"))
        # The log keeps the history of earlier upgrades in front of this
        # run's lines: only what comes after it is this run's outcome.
        history = len(dev.read(LOG)) if dev.exists(LOG) else 0
        say("running fwinstall %s with %s%s in place" % (WATCHDOG_PROGRAM, RAMDISK, name))
        r = standins.session(dev, [FWINSTALL, WATCHDOG_PROGRAM], timeout=args.timeout)
        if r.timed_out:
            say("fwinstall did not end within %g s; its processes were killed" % args.timeout)
        log = next((p for p in (LOG, RUN_LOG) if dev.exists(p)), LOG)
        text = dev.read(log) if dev.exists(log) else b""
        lines = text.decode(errors="replace").splitlines()
        outcome = outcome_of(text[history:].decode(errors="replace").splitlines())
        print("---- %s, last %d lines" % (log, min(args.log_lines, len(lines))))
        for line in lines[-args.log_lines:] if args.log_lines > 0 else []:
            print(line)
        print("----")
        say("outcome: %s" % (outcome or "no outcome line (the run ended before the validator "
                                        "or the log was not put back)"))
        v = verify(dev, db)
        report = v.stdout.decode(errors="replace").splitlines()
        for line in report[-args.log_lines:]:
            print("  " + line)
        if v.returncode == 0:
            say("rootcheck --verify: the device matches the package's manifest")
        else:
            say("rootcheck --verify: status %d (%s)" % (v.returncode, (
                "the device differs from the manifest" if v.returncode == 1 else
                v.stderr.decode(errors="replace").strip())))
    left = dev.leftovers()
    if left:
        raise SandboxError("the device was not torn down: " + "; ".join(left))
    return 0 if outcome == OUTCOMES[0] and v.returncode == 0 else 1


def main(argv=None):
    args = parse(sys.argv[1:] if argv is None else argv)
    with tempfile.TemporaryDirectory(prefix="try-upgrade-") as work:
        try:
            status = try_upgrade(args, pathlib.Path(work))
        except Refused as e:
            print("%s: %s" % (PROG, e), file=sys.stderr)
            return 2
        except SandboxError as e:
            print("%s: %s" % (PROG, e), file=sys.stderr)
            return 125
    say("upgrade %s" % ("succeeded and verified" if status == 0 else "NOT verified as succeeded"))
    return status
