"""A whole upgrade (fwinstall with a package, in the sandbox) cut short at a
spread of points, and then run again: afterwards the device holds what the
manifest says (judged by sqlite3, hashlib, lstat and readlink, not by the
programs' code), the flash holds the new boot images, and no staging entry
is left anywhere.

Two kinds of cut:
  kill        SIGKILL to every process of the device; the page cache, the
              mounts and the flash simulator's attachments stay, as when the
              upgrader is killed on a running device.
  power cut   every process stopped (SIGSTOP), the device's ext4 image copied
              as the block device holds it (nothing synced first), e2fsck -fy
              on the copy, which is then booted as a new device: /tmp (a RAM
              disk on the device) starts empty and the flash has only what the
              simulator had written back (sim/vornsim flash.boot).

A point is the number of upgrade log lines written before the cut (the cut
lands right after that line appears). CI runs a sample; with
VORN_POWER_CUT_POINTS=all every line of a whole run is a point (or
every:K, or a list N,M,...), and
VORN_POWER_CUT_REPORT=FILE receives the totals (scripts/power-cut-sweep).
"""
import json
import os
import shutil
import subprocess
import threading
import time

import pytest

import manifest
import vornsim
from flash_fixtures import BOOTLOADER_OFFSET, NEW, flash_device
from treecompare import manifest_differences, rsync_differences, staging_entries
from upgrade_fixtures import (FWINSTALL, WATCHDOG, Devices, digests, fwinstall_device, merged_usr_base,
                              no_difference, plant_package, sandbox_own)
from vornsim import flash, standins

LOG = "/tmp/upgrade_log"
PAD = 26 << 20
SPARE_MIB = 200
RUN_TIMEOUT = 300
# Fractions of a whole run's log lines at which CI cuts.
SAMPLE = (0.15, 0.35, 0.5, 0.65, 0.8, 0.95)
# e2fsck: 0 clean, 1 errors corrected, 2 corrected and a reboot advised.
E2FSCK_REPAIRED = (0, 1, 2)


def old_tree(root):
    merged_usr_base(root, ("etc/app", "var/lib/app", "opt/data"))
    for i in range(40):
        (root / ("opt/data/old%02d.bin" % i)).write_bytes(os.urandom(20000))
    (root / "etc/app/app.conf").write_text("level=1\n")
    (root / "etc/app/service").write_text("was a file\n")
    os.mkdir(root / "etc/app/cache")
    (root / "etc/app/cache/entry").write_text("was a directory\n")
    return root


def new_tree(root):
    """What the upgrade brings: new and changed content, kind changes, and
    the attributes real trees carry."""
    merged_usr_base(root, ("usr/lib/app", "etc/app/service", "var/lib/app", "opt/data", "var/tmp"))
    for i in range(60):
        (root / ("opt/data/new%02d.bin" % i)).write_bytes(os.urandom(30000 + 997 * i))
    for i in range(30):
        (root / ("usr/lib/app/part%02d.so" % i)).write_bytes(os.urandom(50000))
    (root / "usr/lib/app/big.img").write_bytes(os.urandom(3 << 20))
    (root / "etc/app/app.conf").write_text("level=2\n")
    (root / "etc/app/service/unit").write_text("now a directory\n")
    (root / "etc/app/cache").write_text("now a file\n")
    (root / "usr/bin/tool").write_bytes(b"#!/bin/sh\necho tool\n")
    os.chmod(root / "usr/bin/tool", 0o4755)
    (root / "etc/app/secret").write_text("s3cret\n")
    os.chown(root / "etc/app/secret", 0, 42)
    os.chmod(root / "etc/app/secret", 0o640)
    os.chmod(root / "var/tmp", 0o1777)
    os.link(root / "usr/lib/app/part00.so", root / "usr/lib/app/part00.so.1")
    os.symlink("part01.so", root / "usr/lib/app/libpart.so")
    return root


def boards_file(d):
    images = d / "images"
    images.mkdir()
    for kind, name in (("kernel", "zImage"), ("fdt", "imx6ull-board.dtb"), ("bootloader", "u-boot.imx"),
                       ("bootloader_env", "u-boot-env.bin")):
        (images / name).write_bytes(NEW[kind])
    (d / "boards.txt").write_text(
        "board 3 sub=7\nkernel zImage images/zImage\nfdt imx6ull-board.dtb images/imx6ull-board.dtb\n"
        "bootloader u-boot.imx images/u-boot.imx\nbootloader_env u-boot-env.bin images/u-boot-env.bin\n")
    return d / "boards.txt"


def fwpack(*args):
    r = subprocess.run([str(vornsim.find_program("fwpack"))] + [str(a) for a in args],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
    assert r.returncode == 0, "fwpack %s: %s" % (args[0], r.stderr.decode(errors="replace"))


@pytest.fixture(scope="module")
def release(tmp_path_factory):
    d = tmp_path_factory.mktemp("power-cut-release")
    old = old_tree(d / "old")
    new = new_tree(d / "new")
    fwpack("manifest", new, "-o", d / "fs.db", "--boot", boards_file(d))
    with open(d / "pad", "wb") as f:
        f.truncate(PAD)
    fwpack("package", "--validator", vornsim.find_program("rootcheck"), "--manifest", d / "fs.db",
           "--inner0", d / "pad", "-o", d / "udpackage")
    return {"old": old, "new": new, "db": d / "fs.db", "package": d / "udpackage", "dir": d}


def fresh_device(devices, release):
    dev = fwinstall_device(devices, release["old"], SPARE_MIB)
    plant_package(dev, release["package"])
    os.sync()
    return dev


def whole_run(dev, release):
    plant_package(dev, release["package"])
    r = standins.session(dev, [FWINSTALL, WATCHDOG], timeout=RUN_TIMEOUT)
    assert not r.timed_out
    log = dev.read("/var/log/upgrade_log").decode(errors="replace")
    return [manifest.STAMP.sub("", line) for line in log.split("\n")[:-1]]


def log_lines(dev):
    try:
        with open(dev.resolve(LOG), "rb") as f:
            return f.read().count(b"\n")
    except FileNotFoundError:
        return 0


def start_upgrade(dev):
    """Runs fwinstall in the background; returns the thread."""
    def go():
        try:
            standins.session(dev, [FWINSTALL, WATCHDOG], timeout=RUN_TIMEOUT)
        except vornsim.SandboxError:
            pass  # its processes were killed under it: that is the cut
    thread = threading.Thread(target=go, daemon=True)
    thread.start()
    return thread


def cut_after(dev, thread, point):
    """Waits until the upgrade log holds point lines (or the run ends), then
    stops every process of the device. Returns where the cut landed: the
    number of log lines and the last one ("after the run" when it had ended)."""
    deadline = time.monotonic() + RUN_TIMEOUT
    while thread.is_alive() and log_lines(dev) < point and time.monotonic() < deadline:
        time.sleep(0.0002)
    dev.freeze()
    if not thread.is_alive():
        return "after the run"
    try:
        with open(dev.resolve(LOG), "rb") as f:
            lines = f.read().decode(errors="replace").splitlines()
    except FileNotFoundError:
        lines = []
    return "at line %d (%s)" % (len(lines), manifest.STAMP.sub("", lines[-1]) if lines else "")


def copy_as_the_disk_holds_it(dev, to):
    # The backing file holds what the loop device wrote; the device's own
    # dirty pages were never written, and nothing here syncs them.
    subprocess.run(["cp", "--sparse=always", str(dev.image), str(to)], check=True)


def boot_the_copy(devices, copy):
    """A new device booted from the disk copy a power cut left."""
    dev = devices(boot_image=copy, flash=True)
    # /tmp is the device's RAM disk: nothing of it survives.
    subprocess.run(["sh", "-c", 'find "$1" -mindepth 1 -delete', "sh", str(dev.path("/tmp"))],
                   check=True)
    return dev


def cut_short(base, dev, thread, kind, point, boot):
    """Cuts the run of thread once the upgrade log holds point lines. A kill
    goes on with dev; a power cut copies the disk as it holds it, repairs the
    copy with e2fsck and goes on with boot(copy). Returns (where the cut
    landed, the device to go on with, None) or, when e2fsck cannot repair
    the copy, (where, None, what e2fsck said)."""
    where = cut_after(dev, thread, point)
    if kind == "kill":
        dev.kill_all()
        thread.join(60)
        return where, dev, None
    copy = base / "cut.img"
    copy_as_the_disk_holds_it(dev, copy)
    dev.kill_all()
    thread.join(60)
    fsck = subprocess.run(["e2fsck", "-fy", str(copy)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if fsck.returncode not in E2FSCK_REPAIRED:
        return where, None, "e2fsck %d: %s" % (fsck.returncode, fsck.stdout.decode()[-2000:])
    return where, boot(copy), None


def check_against_release(dev, release):
    """Everything that differs from the release after a completed run."""
    problems = manifest_differences(release["db"], dev.root)
    problems += ["staging entry left: " + p for p in staging_entries(dev.root)]
    flash.power_cycle(dev)  # what the flash holds, not a live mount
    files = flash.flash_volume_files(dev) or {}
    if files.get("kernel") != NEW["kernel"] or files.get("dtb") != NEW["fdt"]:
        problems.append("boot volume does not hold the new kernel and device tree")
    bl = NEW["bootloader"]
    if flash.partition_bytes(dev, 3, BOOTLOADER_OFFSET, len(bl)) != bl:
        problems.append("bootloader partition does not hold the new bootloader")
    env = NEW["bootloader_env"]
    if flash.partition_bytes(dev, 4, 0, len(env)) != env:
        problems.append("environment partition does not hold the new environment")
    return problems


def cut_and_recover(base, release, kind, point):
    """One point: (survived, what went wrong)."""
    devices = Devices(base)
    try:
        dev = fresh_device(devices, release)
        thread = start_upgrade(dev)
        where, dev, failed = cut_short(base, dev, thread, kind, point,
                                       lambda copy: boot_the_copy(devices, copy))
        if failed:
            return False, "cut %s; %s" % (where, failed)
        assert not thread.is_alive()
        log = whole_run(dev, release)
        if "Successful firmware upgrade" not in log:
            return False, "cut %s; the run after it failed:\n%s" % (where, "\n".join(log[-30:]))
        problems = check_against_release(dev, release)
        return not problems, "cut %s:\n%s" % (where, "\n".join(problems[:40]))
    finally:
        devices.close()


@pytest.fixture(scope="module")
def reference(release, tmp_path_factory):
    """The number of upgrade log lines of a whole run without a cut, and the
    problems found after it (none expected)."""
    devices = Devices(tmp_path_factory.mktemp("power-cut-reference"))
    try:
        dev = fresh_device(devices, release)
        log = whole_run(dev, release)
        return len(log), log, check_against_release(dev, release)
    finally:
        devices.close()


def points(total):
    """The sample, or by VORN_POWER_CUT_POINTS: "all", "every:K" (every K-th
    line) or a list of line numbers "N,M,..."."""
    wanted = os.environ.get("VORN_POWER_CUT_POINTS", "")
    if wanted == "all":
        return list(range(1, total + 1))
    if wanted.startswith("every:"):
        return list(range(1, total + 1, int(wanted.split(":", 1)[1])))
    if wanted:
        return sorted({int(n) for n in wanted.split(",")})
    return sorted({max(1, int(total * f)) for f in SAMPLE})


def test_a_whole_run_without_a_cut_installs_the_release(reference):
    total, log, problems = reference
    assert "Successful firmware upgrade" in log, "\n".join(log[-30:])
    assert problems == []


@pytest.mark.parametrize("kind", ["kill", "power cut"])
def test_upgrade_cut_at_any_point_completes_when_run_again(release, reference, tmp_path, kind):
    total, _, _ = reference
    tried, failures = [], []
    for point in points(total):
        ok, why = cut_and_recover(tmp_path / ("p%d" % point), release, kind, point)
        tried.append(point)
        if not ok:
            failures.append("cut after line %d of %d: %s" % (point, total, why))
    report = os.environ.get("VORN_POWER_CUT_REPORT")
    if report:
        with open(report, "a") as f:
            f.write(json.dumps({"kind": kind, "tried": len(tried),
                                "survived": len(tried) - len(failures),
                                "failures": failures}) + "\n")
    assert failures == [], "\n\n".join(failures)


# -- the way back from a merged /usr, cut at every point -------------------------
#
# The device holds a merged-/usr tree (/bin -> usr/bin, /lib -> usr/lib); the
# manifest is an older tree's, with /bin and /lib populated directories.
# rootcheck alone is run and cut; at the cut the device's /bin/sh must run
# (it is what the run's own shell commands use), and the run after the cut
# must leave a device that rsync finds equal to the older tree.

ROOTCHECK = manifest.ROOTCHECK
DATABASE = manifest.DATABASE
BOARDS_UNCHANGED = vornsim.BOARDS_UNCHANGED


def unmerged_tree(root):
    """The older tree: /bin and /lib are directories of their own."""
    for d in ("bin", "lib/sub", "usr/bin", "usr/lib", "etc"):
        (root / d).mkdir(parents=True, exist_ok=True)
    shutil.copyfile(vornsim.device._find_busybox(), root / "bin/busybox")
    os.chmod(root / "bin/busybox", 0o755)
    for applet in ("sh", "mount", "umount", "sync", "cat", "ls"):
        os.symlink("busybox", root / "bin" / applet)
    for i in range(20):
        (root / ("lib/part%02d.so" % i)).write_bytes(os.urandom(40000))
    (root / "lib/sub/data").write_bytes(b"older\n")
    (root / "bin/tool").write_bytes(b"#!/bin/sh\necho older tool\n")
    os.chmod(root / "bin/tool", 0o755)
    (root / "etc/release").write_text("older\n")
    return root


def merged_tree(root):
    merged_usr_base(root, ("etc",))
    for i in range(20):
        (root / ("usr/lib/part%02d.so" % i)).write_bytes(os.urandom(40000))
    (root / "usr/bin/tool").write_bytes(b"#!/bin/sh\necho newer tool\n")
    os.chmod(root / "usr/bin/tool", 0o755)
    (root / "etc/release").write_text("newer\n")
    return root


@pytest.fixture(scope="module")
def way_back(tmp_path_factory):
    d = tmp_path_factory.mktemp("way-back")
    older = unmerged_tree(d / "older")
    (d / "boards.txt").write_text(BOARDS_UNCHANGED)
    fwpack("manifest", older, "-o", d / "fs.db", "--boot", d / "boards.txt")
    return {"older": older, "merged": merged_tree(d / "merged"), "db": d / "fs.db"}


def rootcheck_device(devices, db, device_at, boot_image=None):
    """The device device_at(devices) builds, or one booted from boot_image (the
    disk as a cut left it) with rootcheck in /tmp; either with the manifest db
    in /tmp."""
    if boot_image is None:
        dev = device_at(devices)
    else:
        dev = boot_the_copy(devices, boot_image)
        dev.install_program("rootcheck", ROOTCHECK)
    shutil.copyfile(db, dev.path(DATABASE))
    os.sync()  # the device as set up is on its disk before a cut copies it
    return dev


def way_back_device(devices, way_back, boot_image=None):
    """A device holding the merged tree (or booted from a cut's copy of it),
    with rootcheck and the older tree's manifest in /tmp."""
    return rootcheck_device(devices, way_back["db"], lambda d: flash_device(d, tree=way_back["merged"]),
                            boot_image)


def shell_runs(dev):
    r = dev.run(["/bin/sh", "-c", "echo ok"], timeout=30)
    return r.returncode == 0 and r.stdout == b"ok\n"


def way_back_problems(dev, way_back):
    problems = rsync_differences(way_back["older"], dev.root)
    problems += ["staging entry left: " + p for p in staging_entries(dev.root)]
    return problems


def cut_rootcheck(base, kind, point, device_at, judge_of, at_the_cut=lambda dev: None):
    """One point of a rootcheck run cut short and then run again whole:
    (survived, what went wrong). device_at(devices, boot_image=None) builds
    the device, or boots the copy a power cut left; judge_of(dev), asked
    before the cut, gives the judge of the device after the run again (its
    problems); at_the_cut(dev) says what is wrong at the cut, if anything."""
    devices = Devices(base)
    try:
        dev = device_at(devices)
        judge = judge_of(dev)
        thread = threading.Thread(target=lambda: _run_quietly(dev), daemon=True)
        thread.start()
        where, dev, failed = cut_short(base, dev, thread, kind, point,
                                       lambda copy: device_at(devices, boot_image=copy))
        if failed:
            return False, "cut %s; %s" % (where, failed)
        wrong = at_the_cut(dev)
        if wrong:
            return False, "cut %s: %s" % (where, wrong)
        if dev.exists(LOG):
            os.unlink(dev.path(LOG))
        r = manifest.run(dev, argv=[ROOTCHECK, DATABASE], timeout=RUN_TIMEOUT)
        if r.status != 0:
            return False, "cut %s; the run after it failed:\n%s" % (where, r)
        problems = judge(dev)
        return not problems, "cut %s:\n%s" % (where, "\n".join(problems[:40]))
    finally:
        devices.close()


def cut_way_back(base, way_back, kind, point):
    return cut_rootcheck(base, kind, point,
                         lambda devices, **boot: way_back_device(devices, way_back, **boot),
                         lambda dev: lambda after: way_back_problems(after, way_back),
                         at_the_cut=lambda dev: None if shell_runs(dev) else "/bin/sh does not run")


def _run_quietly(dev):
    try:
        dev.run([ROOTCHECK, DATABASE], timeout=RUN_TIMEOUT)
    except vornsim.SandboxError:
        pass  # its processes were killed under it: that is the cut


@pytest.fixture(scope="module")
def way_back_reference(way_back, tmp_path_factory):
    devices = Devices(tmp_path_factory.mktemp("way-back-reference"))
    try:
        dev = way_back_device(devices, way_back)
        r = manifest.run(dev, argv=[ROOTCHECK, DATABASE], timeout=RUN_TIMEOUT)
        return len(r.messages), r, way_back_problems(dev, way_back), shell_runs(dev)
    finally:
        devices.close()


def test_way_back_from_merged_usr_without_a_cut(way_back_reference):
    total, r, problems, shell = way_back_reference
    assert r.status == 0, r
    assert r.has("Filled /bin with 8 entries from /usr/bin before it replaces the link"), r
    assert problems == [] and shell


@pytest.mark.parametrize("kind", ["kill", "power cut"])
def test_way_back_cut_at_any_point_keeps_the_shell_and_completes(way_back, way_back_reference,
                                                                  tmp_path, kind):
    total = way_back_reference[0]
    failures = []
    for point in points(total):
        ok, why = cut_way_back(tmp_path / ("p%d" % point), way_back, kind, point)
        if not ok:
            failures.append("cut after line %d of %d: %s" % (point, total, why))
    assert failures == [], "\n\n".join(failures)


# -- what a release dropped, cut at every line of its removal ---------------------
#
# rootcheck alone brings a device at the older release of test_dropped to the
# newer one, whose manifest records what the older release had; it is cut
# right after each line the removal of those entries writes. The run after
# the cut must leave a device that rsync --delete finds equal to the newer
# tree outside the device's own data, with that data untouched.

import test_dropped as dropped  # noqa: E402  (the releases of those tests and their device)


@pytest.fixture(scope="module")
def dropping(tmp_path_factory):
    d = tmp_path_factory.mktemp("dropping")
    (d / "boards.txt").write_text(BOARDS_UNCHANGED)
    one, two = dropped.release_one(d / "one", large=8), dropped.release_two(d / "two")
    fwpack("manifest", one, "-o", d / "one.db", "--boot", d / "boards.txt")
    fwpack("manifest", two, "-o", d / "two.db", "--boot", d / "boards.txt", "--previous", d / "one.db")
    return {"one": one, "two": two, "db": d / "two.db"}


def dropping_device(devices, dropping, boot_image=None):
    return rootcheck_device(devices, dropping["db"], lambda d: dropped.device_at(d, dropping["one"]),
                            boot_image)


def dropping_problems(dev, dropping, own, data):
    # e2fsck makes lost+found on the copy a power cut leaves: the file system's own.
    problems = no_difference(dropping["two"], dev, dropped.DEVICE_OWN + tuple(own) + ("/lost+found",))
    problems += ["staging entry left: " + p for p in staging_entries(dev.root)]
    if digests(dev, dropped.DEVICE_DATA) != data:
        problems.append("the device data changed")
    if dev.read(dropped.EDITED) != b"level=7 (set in the field)\n":
        problems.append("the edited configuration file changed")
    return problems


@pytest.fixture(scope="module")
def dropping_reference(dropping, tmp_path_factory):
    """The log line numbers of the removal phase of a whole run."""
    devices = Devices(tmp_path_factory.mktemp("dropping-reference"))
    try:
        dev = dropping_device(devices, dropping)
        own, data = sandbox_own(dev, dropping["one"]), digests(dev, dropped.DEVICE_DATA)
        r = manifest.run(dev, argv=[ROOTCHECK, DATABASE], timeout=RUN_TIMEOUT)
        first = [i for i, m in enumerate(r.messages) if m.startswith("Removing what the release dropped: ")]
        last = [i for i, m in enumerate(r.messages) if m.startswith("Removed what the release dropped: ")]
        phase = list(range(first[0] + 1, last[0] + 2)) if first and last else []
        return r, phase, dropping_problems(dev, dropping, own, data)
    finally:
        devices.close()


def test_dropped_entries_removed_without_a_cut(dropping_reference):
    r, phase, problems = dropping_reference
    assert r.status == 0, r
    assert len(phase) > 10, r
    assert problems == []


def cut_dropping(base, dropping, kind, point):
    def judge_of(dev):
        own, data = sandbox_own(dev, dropping["one"]), digests(dev, dropped.DEVICE_DATA)
        return lambda after: dropping_problems(after, dropping, own, data)
    return cut_rootcheck(base, kind, point,
                         lambda devices, **boot: dropping_device(devices, dropping, **boot), judge_of)


@pytest.mark.parametrize("kind", ["kill", "power cut"])
def test_a_cut_at_every_line_of_the_removal_is_finished_by_the_next_run(dropping, dropping_reference,
                                                                         tmp_path, kind):
    _, phase, _ = dropping_reference
    failures, landed = [], []
    for point in phase:
        ok, why = cut_dropping(tmp_path / ("p%d" % point), dropping, kind, point)
        if not ok:
            failures.append("cut after line %d: %s" % (point, why))
        landed.append(why.split(":", 1)[0])
    assert failures == [], "\n\n".join(failures)
    # The digests of the large files keep the phase long enough for cuts to land in it.
    assert [w for w in landed if "what the release dropped" in w or "(Removed /" in w or "(Kept " in w], landed
