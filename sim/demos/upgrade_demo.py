"""The main job that scripts/demo runs: one whole signed upgrade.

A simulated device of release 1.9 holds a sample version-1 root filesystem.
On the host, fwpack describes the version-2 tree as a manifest database,
makes a key pair and writes a signed package with the validator (rootcheck)
inside. The public key goes into the device's trusted key folder, the
package into /tmp/ramdisk/, and fwinstall runs on the device among stand-ins
for the device's own software. Then the upgrade log is shown, and a short
summary of what changed.
"""
import hashlib
import os
import pathlib
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), ".."))
from vornsim import BOARDS_UNCHANGED, KEY_DIR, RAMDISK, Device, SandboxError, find_program  # noqa: E402
from vornsim.demo import run, say  # noqa: E402
from vornsim import flash, standins  # noqa: E402

DEVICE_MIB = 288
WATCHDOG_PROGRAM = standins.DEFAULT_WATCHDOG_PROGRAM
# A package must be larger than 25 MiB; inner file 0 carries the payload for
# the device's own software, here plain padding.
PAYLOAD_BYTES = 26 << 20
BOARDS = ("# the simulated device's board: main board 3 with sub-board 7; boot images stay\n"
          + BOARDS_UNCHANGED)

# path -> (mode, content) for files, (None, target) for links
VERSION_1 = {
    "/etc/app.conf": (0o644, b"level=1\nlisten=8080\n"),
    "/usr/bin/app": (0o755, b"#!/bin/sh\necho 'app version 1'\n"),
    "/usr/share/app/help.txt": (0o644, b"Press any key.\n"),
    "/opt/app/run": (0o700, b"#!/bin/sh\nexec /usr/bin/app\n"),
    "/opt/app/start": (None, "run-old"),
}
VERSION_2 = {
    "/etc/app.conf": (0o644, b"level=2\nlisten=8443\ntls=on\n"),
    "/usr/bin/app": (0o755, b"#!/bin/sh\necho 'app version 2'\n"),
    "/usr/share/app/help.txt": (0o644, b"Press any key.\n"),
    "/usr/share/app/changelog.txt": (0o644, b"2.0: TLS on by default\n"),
    "/opt/app/run": (0o755, b"#!/bin/sh\nexec /usr/bin/app\n"),
    "/opt/app/start": (None, "run"),
}


def fwpack(*args):
    argv = [str(find_program("fwpack"))] + [str(a) for a in args]
    say("host: fwpack " + " ".join(str(a) for a in args))
    r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    sys.stdout.write("".join("    " + line + "\n" for line in r.stdout.decode().splitlines()))
    if r.returncode != 0:
        raise SandboxError("fwpack %s failed with status %d" % (args[0], r.returncode))
    return r.stdout.decode()


def write_tree(root, tree):
    for path, (mode, data) in tree.items():
        host = pathlib.Path(str(root) + path)
        host.parent.mkdir(parents=True, exist_ok=True)
        if mode is None:
            os.symlink(data, host)
        else:
            host.write_bytes(data)
            os.chmod(host, mode)


def snapshot(dev, paths):
    """path -> what is there: ("file", mode, sha1), ("link", target) or None."""
    found = {}
    for path in paths:
        host = dev.path(path)
        if os.path.islink(host):
            found[path] = ("link", os.readlink(host))
        elif host.is_file():
            found[path] = ("file", os.stat(host).st_mode & 0o777,
                           hashlib.sha1(host.read_bytes()).hexdigest())
        else:
            found[path] = None
    return found


def describe_changes(before, after):
    lines = []
    for path in sorted(after):
        old, new = before.get(path), after[path]
        if old == new:
            continue
        if old is None:
            lines.append("added     %s" % path)
        elif new is None:
            lines.append("removed   %s" % path)
        elif old[0] == "link" and new[0] == "link":
            lines.append("relinked  %s: -> %s  became  -> %s" % (path, old[1], new[1]))
        elif old[0] == new[0] == "file" and old[2] == new[2]:
            lines.append("mode      %s: %04o -> %04o" % (path, old[1], new[1]))
        else:
            lines.append("replaced  %s (content differs)" % path)
    return lines


def build_package(work):
    tree = work / "rootfs-v2"
    write_tree(tree, VERSION_2)
    (work / "boards.txt").write_text(BOARDS)
    fwpack("manifest", tree, "-o", work / "filesystem.db", "--boot", work / "boards.txt")
    fwpack("keygen", "-o", work / "release")
    (work / "payload").write_bytes(bytes(PAYLOAD_BYTES))
    # A name ud<digits of now / 1000> would also survive in /tmp/; in
    # /tmp/ramdisk/ any ud... name is found.
    package = work / "ud-vorn-2.0.0.0"
    fwpack("package", "--validator", find_program("rootcheck"), "--manifest",
           work / "filesystem.db", "--inner0", work / "payload", "--sign", work / "release.pem",
           "--release-name", "2.0.0.0", "--upgrade-name", "vorn sample upgrade",
           "--file-date", time.strftime("%Y%m%d"), "--upgrade-id", "2", "-o", package)
    return package


def prepare_device(dev, package, work):
    flash.write_configuration_sector(dev)
    write_tree(dev.root, VERSION_1)
    dev.write("/var/log/upgrade_log",
              time.strftime("%Y%m%-d %H:%M:%S").encode() + b" - previous upgrade: 1.9.6.0\n")
    standins.install(dev, watchdog_program=WATCHDOG_PROGRAM)
    dev.install_program("fwinstall", "/usr/bin/fwinstall")
    dev.install(work / "release.pub.pem", KEY_DIR + "/release.pem", mode=0o644)
    dev.path(RAMDISK).mkdir(exist_ok=True)
    dev.install(package, RAMDISK + package.name, mode=0o644)
    say("device: version-1 files in place; trusted key at %s/release.pem; package at "
        "%s%s (%d bytes)" % (KEY_DIR, RAMDISK, package.name, package.stat().st_size))


def summary(dev, r, before, package_name):
    after = snapshot(dev, set(VERSION_1) | set(VERSION_2))
    log = dev.read("/var/log/upgrade_log").decode(errors="replace")
    outcome = ("Successful firmware upgrade" if "Successful firmware upgrade" in log else
               "Unsuccessful firmware upgrade" if "Unsuccessful firmware upgrade" in log else
               "no outcome line (the run ended before the validator)")
    records = standins.records(dev, "service-manager")
    say("summary")
    print("    fwinstall exit status  %s (1: the package passed its check)" % r.returncode)
    print("    outcome                %s" % outcome)
    print("    signature              %s" % next(
        (line.split(" - ", 1)[1] for line in log.splitlines() if "signature" in line),
        "no signature line"))
    print("    /etc/upgrade_started   %s" % ("still there" if dev.exists("/etc/upgrade_started")
                                            else "removed (the validator succeeded)"))
    print("    package                %s" % ("still there" if dev.exists(
        RAMDISK + package_name) else "deleted"))
    print("    service manager        %s" % ("got SIGINT" if ("signal", ["SIGINT"]) in records
                                            else "not signalled"))
    for call in standins.argv_calls(dev, "systemctl"):
        print("    ran                    %s" % " ".join(call))
    print("    watchdog program       %s" % (
        "started, then killed and deleted"
        if standins.argv_calls(dev, "watchdog-program") and not dev.exists(WATCHDOG_PROGRAM)
        else "still present"))
    for argv in standins.running(dev, "watchdog"):
        print("    system watchdog        running: %s" % " ".join(argv))
    print("    what changed on the device:")
    for line in describe_changes(before, after) or ["nothing"]:
        print("      " + line)
    return after == snapshot_of_tree(VERSION_2) and outcome == "Successful firmware upgrade"


def snapshot_of_tree(tree):
    return {path: ("link", data) if mode is None else
            ("file", mode, hashlib.sha1(data).hexdigest())
            for path, (mode, data) in tree.items()} | {
        path: None for path in VERSION_1 if path not in tree}


def main():
    with tempfile.TemporaryDirectory(prefix="vorn-upgrade-demo-") as workdir:
        work = pathlib.Path(workdir)
        package = build_package(work)
        say("building a simulated 1.9 device (%d MiB ext4 root, flash partitions)" % DEVICE_MIB)
        with Device(work / "device", size_mib=DEVICE_MIB, origin="1.9", flash=True) as dev:
            prepare_device(dev, package, work)
            before = snapshot(dev, set(VERSION_1) | set(VERSION_2))
            fwpack("diff", dev.root, work / "filesystem.db")
            say("device: fwinstall %s" % WATCHDOG_PROGRAM)
            r = standins.session(dev, ["/usr/bin/fwinstall", WATCHDOG_PROGRAM], timeout=600)
            sys.stdout.write("".join("    " + line + "\n"
                                     for line in r.stdout.decode().splitlines()))
            if not dev.exists("/var/log/upgrade_log"):
                say("FAILED: no upgrade log in /var/log (exit status %s): %s"
                    % (r.returncode, r.stderr.decode(errors="replace")))
                return 1
            say("device: /var/log/upgrade_log")
            sys.stdout.write(dev.read("/var/log/upgrade_log").decode(errors="replace"))
            fwpack("diff", dev.root, work / "filesystem.db")
            ok = summary(dev, r, before, package.name)
        left = dev.leftovers()
        if left:
            say("FAILED: teardown left " + "; ".join(left))
            return 1
        say("device torn down: nothing of it is left mounted or attached")
        if not ok:
            say("FAILED: the device does not hold version 2")
            return 1
    return 0


if __name__ == "__main__":
    run(main)
