"""rootcheck --verify: the read-only check of a device against a manifest.

A device is first brought into line by a plain rootcheck run (its boot
images are the ones the flash already holds, so nothing is installed), then
changed in one way per case. Every verify run must find exactly that change
and leave the device as it was: the root tree (content, modes, owners,
mtimes, ctimes, xattrs, compression flags, no new entry anywhere, /tmp and
the upgrade log included), the flash partitions and the boot volume.

The JSON variant of each case is judged against the schema tables of
docs/json.md (json_schema.py).
"""
import hashlib
import json
import os
import shutil
import sqlite3
import stat

import pytest

from vornsim import flash

import flash_fixtures
import json_schema
import manifest

VERIFY = [manifest.ROOTCHECK, "--verify", manifest.DATABASE]
BOOT_MOUNT = "mount -t ubifs /dev/ubi1_0 /boot"

CONTENT = b"#!/bin/sh\necho intact\n"
DATA = b"configuration=1\n"
XATTR = ("user.origin", b"factory")

# -- the device and what must not change on it ------------------------------

def base_manifest(rootfs=False):
    m = manifest.Manifest(rootfs=rootfs)
    m.dir("/opt", 0o755)
    m.dir("/opt/app", 0o755)
    m.dir("/opt/app/data", 0o750)
    m.file("/opt/app/run", CONTENT, 0o755)
    m.file("/opt/app/data/settings", DATA, 0o640)
    m.link("/opt/app/sh", "/bin/busybox")
    if rootfs:
        m.xattr("/opt/app/data/settings", XATTR[0], XATTR[1])
        m.node("/opt/app/events", "fifo", mode=0o620)
        m.hardlink("/opt/app/run-again", "/opt/app/run")
    # The images the flash already holds: compared, never installed.
    for kind in manifest.BOOT_TYPES:
        m.boot_image(kind, flash_fixtures.NAMES[kind], flash_fixtures.OLD[kind])
    return m


def intact_device(device, rootfs=False):
    dev = flash_fixtures.flash_device(device)
    m = base_manifest(rootfs)
    r = manifest.run(dev, m)
    assert r.status == 0, r
    # run() took the log away; the verify runs reuse the database
    assert dev.exists(manifest.DATABASE)
    assert not dev.exists(manifest.LOG)
    return dev


def snapshot(dev):
    """Everything a verify run could change: every entry of the root (the
    sandbox's own state files aside), the flash partitions (they are files
    under /dev) and the boot volume as a mount shows it."""
    root = str(dev.root)
    seen = {}
    for dirpath, dirnames, filenames in os.walk(root):
        rel = "/" + os.path.relpath(dirpath, root) if dirpath != root else "/"
        if rel in ("/.flashsim", "/.vornsim"):
            dirnames[:] = []
            continue
        for name in dirnames + filenames:
            if os.path.join(rel, name) in ("/.flashsim", "/.vornsim"):
                continue  # the sandbox's own state: its call log records the reads
            path = os.path.join(dirpath, name)
            st = os.lstat(path)
            # the change time as well: no chmod, chown, xattr or inode flag
            # change may hide behind restored values
            record = [stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid,
                      st.st_mtime_ns, st.st_ctime_ns, st.st_rdev if stat.S_ISCHR(st.st_mode) else 0]
            if stat.S_ISREG(st.st_mode) or stat.S_ISDIR(st.st_mode):
                record.append(manifest.compressed(path))
            if stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    record.append(hashlib.sha1(f.read()).hexdigest())
            elif stat.S_ISLNK(st.st_mode):
                record.append(os.readlink(path))
            if not stat.S_ISLNK(st.st_mode):
                record.append(sorted((x, os.getxattr(path, x, follow_symlinks=False))
                                     for x in os.listxattr(path, follow_symlinks=False)))
            seen[os.path.join(rel, name)] = record
    volume = flash.volume_files(dev)
    return seen, volume


def verify(dev, json_output=False, mount_boot=True):
    """A verify run, with the boot volume mounted at /boot by the test (the
    check itself never mounts); the tool calls of the run are returned
    without the test's own mount."""
    flash.clear_calls(dev)
    argv = VERIFY + (["--json"] if json_output else [])
    if mount_boot:
        # the attachment of the plain run lasts; the mount lasts this run only
        completed = dev.sh("%s && exec %s" % (BOOT_MOUNT, " ".join(argv)), timeout=120)
    else:
        completed = dev.run(argv, timeout=120)
    calls = [" ".join(c.argv) for c in flash.calls(dev) if c.argv[0] != "mount.ubifs"]
    return completed, calls


def run_unchanged(dev, json_output, mount_boot=True):
    before = snapshot(dev)
    completed, calls = verify(dev, json_output, mount_boot)
    after = snapshot(dev)
    assert set(after[0]) == set(before[0]), "entries appeared or vanished: %s" % (
        set(after[0]) ^ set(before[0]))
    changed = [p for p in before[0] if before[0][p] != after[0][p]]
    assert changed == [], changed
    assert after[1] == before[1], "the boot volume changed"
    assert not dev.exists(manifest.LOG)
    # reads of the two NOR images, nothing else
    assert all(c.startswith("mtd_debug read ") for c in calls), calls
    return completed


# -- the cases ----------------------------------------------------------------

def change_content(dev):
    dev.path("/opt/app/run").write_bytes(CONTENT.replace(b"intact", b"broken"))


def change_mode(dev):
    os.chmod(dev.path("/opt/app/data/settings"), 0o666)


def change_link(dev):
    os.unlink(dev.path("/opt/app/sh"))
    os.symlink("/bin/false", dev.path("/opt/app/sh"))


def remove_file(dev):
    os.unlink(dev.path("/opt/app/data/settings"))


def file_for_directory(dev):
    p = dev.path("/opt/app/data")
    for name in os.listdir(p):
        os.unlink(os.path.join(p, name))
    os.rmdir(p)
    p.write_bytes(b"not a directory")


def add_setuid(dev):
    os.chmod(dev.path("/opt/app/run"), 0o4755)


def change_owner(dev):
    os.chown(dev.path("/opt/app/run"), 1000, 1000)


def change_xattr(dev):
    os.setxattr(dev.path("/opt/app/data/settings"), XATTR[0], b"tampered")


def fifo_for_file(dev):
    os.unlink(dev.path("/opt/app/events"))
    dev.path("/opt/app/events").write_bytes(b"")


def split_hardlink(dev):
    os.unlink(dev.path("/opt/app/run-again"))
    shutil.copy2(dev.path("/opt/app/run"), dev.path("/opt/app/run-again"))


def change_bootloader(dev):
    flash.write_partition(dev, flash_fixtures.MTD["1.9"]["bootloader"], b"tampered",
                          flash_fixtures.BOOTLOADER_OFFSET + 100)


def change_kernel(dev):
    # A new volume, attached again as the plain run had left it.
    assert dev.sh("ubidetach -m 0").returncode == 0
    flash_fixtures.build_boot_volume(dev, {"kernel": b"another kernel",
                                           "dtb": flash_fixtures.OLD["fdt"]})
    assert dev.sh("ubiattach -m 0").returncode == 0


def change_content_and_mode(dev):
    change_content(dev)
    os.chmod(dev.path("/opt/app/run"), 0o700)


def change_content_and_owner(dev):
    change_content(dev)
    change_owner(dev)


def add_unlisted_name(dev):
    os.link(dev.path("/opt/app/data/settings"), dev.path("/opt/settings-too"))


def digest(data):
    return hashlib.sha1(data).hexdigest()


OLD_KERNEL = digest(flash_fixtures.OLD["kernel"])
OLD_BOOTLOADER = digest(flash_fixtures.OLD["bootloader"])
# write_partition plants the bytes as they are
TAMPERED_BOOTLOADER = (flash_fixtures.OLD["bootloader"][:100] + b"tampered" +
                       flash_fixtures.OLD["bootloader"][108:])

# id: (extension manifest, change, expected differences as
# (path, entry, aspect, expected, actual); None: not compared)
CASES = {
    "content": (False, change_content,
                [("/opt/app/run", "file", "content", digest(CONTENT),
                  digest(CONTENT.replace(b"intact", b"broken")))]),
    # A file with new content is listed once for the run; each way it differs is named.
    "content and mode": (False, change_content_and_mode,
                         [("/opt/app/run", "file", "content", digest(CONTENT),
                           digest(CONTENT.replace(b"intact", b"broken"))),
                          ("/opt/app/run", "file", "mode", "0755", "0700")]),
    "content and owner": (True, change_content_and_owner,
                          [("/opt/app/run", "file", "content", digest(CONTENT),
                            digest(CONTENT.replace(b"intact", b"broken"))),
                           ("/opt/app/run", "file", "owner", "0:0", "1000:1000")]),
    "mode": (False, change_mode,
             [("/opt/app/data/settings", "file", "mode", "0640", "0666")]),
    "link": (False, change_link,
             [("/opt/app/sh", "link", "target", "/bin/busybox", "/bin/false")]),
    "missing": (False, remove_file,
                [("/opt/app/data/settings", "file", "missing", "file", None)]),
    "kind": (False, file_for_directory,
             [("/opt/app/data", "directory", "kind", "directory", "file"),
              ("/opt/app/data/settings", "file", "missing", "file", None)]),
    "setuid": (True, add_setuid,
               [("/opt/app/run", "file", "mode", "0755", "4755")]),
    "owner": (True, change_owner,
              [("/opt/app/run", "file", "owner", "0:0", "1000:1000")]),
    "xattr": (True, change_xattr,
              [("/opt/app/data/settings", "file", "xattr", "user.origin=0x" + XATTR[1].hex(),
                "user.origin=0x" + b"tampered".hex())]),
    "node": (True, fifo_for_file, [("/opt/app/events", "node", "kind", "fifo", "file")]),
    "unlisted name": (True, add_unlisted_name,
                      [("/opt/app/data/settings", "file", "names", "1", "2")]),
    "hardlink": (True, split_hardlink,
                 [("/opt/app/run-again", "hardlink", "target", "/opt/app/run", None)]),
    "bootloader": (False, change_bootloader,
                   [("/dev/mtd3", "boot-image", "content", OLD_BOOTLOADER,
                     digest(TAMPERED_BOOTLOADER))]),
    "kernel": (False, change_kernel,
               [("/boot/kernel", "boot-image", "content", OLD_KERNEL,
                 digest(b"another kernel"))]),
}


def differences(doc):
    return [(d["path"], d["entry"], d["aspect"], d["expected"], d["actual"])
            for d in doc["differences"]]


@pytest.mark.parametrize("rootfs", [False, True], ids=["base", "extension"])
def test_intact_device_matches(device, rootfs):
    dev = intact_device(device, rootfs)
    text = run_unchanged(dev, json_output=False)
    assert text.returncode == 0, (text.stdout, text.stderr)
    lines = text.stdout.decode().splitlines()
    assert len(lines) == 1 and lines[0].startswith("Device matches the manifest: "), lines
    assert "2 kept" not in lines[0] and "4 boot images compared" in lines[0], lines
    doc = run_unchanged(dev, json_output=True)
    assert doc.returncode == 0
    parsed = json.loads(doc.stdout)
    json_schema.verify_report(parsed)
    assert parsed["matches"] is True and parsed["differences"] == []
    assert parsed["checked"]["bootImagesCompared"] == 4
    # dirs, files and links rows; with the extension the node and the hard link
    assert parsed["checked"]["entries"] == (8 if rootfs else 6)


@pytest.mark.parametrize("case", sorted(CASES))
def test_one_change_is_found_and_nothing_changes(device, case):
    rootfs, change, expected = CASES[case]
    dev = intact_device(device, rootfs)
    change(dev)
    text = run_unchanged(dev, json_output=False)
    assert text.returncode == 1, (text.stdout, text.stderr)
    lines = text.stdout.decode().splitlines()
    assert len(lines) == len(expected) + 1, lines
    for line, (path, entry, aspect, _, actual) in zip(lines, expected):
        assert line.startswith("%s %s" % (entry, path)), line
        if actual is not None:
            assert "actual " + actual in line, line
    assert lines[-1].startswith("Device differs from the manifest: %d differences, 0 not checked"
                                % len(expected)), lines[-1]

    doc = run_unchanged(dev, json_output=True)
    assert doc.returncode == 1
    parsed = json.loads(doc.stdout)
    json_schema.verify_report(parsed)
    assert differences(parsed) == expected
    assert parsed["matches"] is False


# What the simulator itself changes when a partition is attached and detached
# again: its sysfs and device entries come and go (on a device they are
# virtual), so the folders that hold them change times.
UBI_ENTRIES = ("/sys/class/ubi/ubi1", "/dev/ubi1")
UBI_FOLDERS = ("/sys/class/ubi", "/dev")


def without_ubi_entries(entries):
    out = {}
    for path, record in entries.items():
        if path.startswith(UBI_ENTRIES):
            continue
        if path in UBI_FOLDERS:
            record = record[:4] + record[6:]  # not the modification and change times
        out[path] = record
    return out


BOOT_STATE_CASES = [
    # id, attached when the check starts, fault rule, exit status
    ("attached, not mounted", True, None, 0),
    ("not attached", False, None, 0),
    ("not attached, cannot be attached", False, "ubiattach 1- fail", 3),
    ("attached, cannot be mounted", True, "mount.ubifs 1- fail", 3),
]


@pytest.mark.parametrize("attached, rule, status", [c[1:] for c in BOOT_STATE_CASES],
                         ids=[c[0] for c in BOOT_STATE_CASES])
def test_boot_volume_not_mounted_is_compared_without_a_visible_change(device, attached, rule,
                                                                     status):
    dev = intact_device(device)
    if not attached:
        flash.power_cycle(dev)
    attach_state = flash.attached(dev)
    assert (1 in attach_state) == attached
    if rule:
        flash.set_faults(dev, rule)
    before = snapshot(dev)
    completed, calls = verify(dev, json_output=True, mount_boot=False)
    after = snapshot(dev)
    assert flash.attached(dev) == attach_state
    assert without_ubi_entries(after[0]) == without_ubi_entries(before[0])
    assert after[1] == before[1], "the boot volume changed"
    assert not dev.exists(manifest.LOG)
    attach_calls = [] if attached else ["ubiattach -m 0"] + (["ubidetach -m 0"] if not rule else [])
    assert [c for c in calls if not c.startswith("mtd_debug read ")] == attach_calls, calls
    assert completed.returncode == status, completed.stdout
    parsed = json.loads(completed.stdout)
    json_schema.verify_report(parsed)
    if status == 0:
        assert parsed["matches"] is True and parsed["checked"]["bootImagesCompared"] == 4
        return
    assert [(d["path"], d["aspect"], d["image"]) for d in parsed["differences"]] == [
        ("/boot/dtb", "not-checked", "fdt"), ("/boot/kernel", "not-checked", "kernel")]
    assert parsed["notChecked"] == 2
    text = dev.run(VERIFY, timeout=120)
    assert text.returncode == 3
    assert text.stdout.decode().splitlines()[-1].startswith(
        "Device not shown intact: 0 differences, 2 not checked")


def test_not_checked_alongside_a_difference_is_exit_1(device):
    dev = intact_device(device)
    dev.write("/opt/app/run", b"changed\n", mode=0o755)
    flash.set_faults(dev, "mount.ubifs 1- fail")
    completed, _ = verify(dev, json_output=True, mount_boot=False)
    assert completed.returncode == 1
    parsed = json.loads(completed.stdout)
    assert parsed["notChecked"] == 2 and len(parsed["differences"]) == 3


def test_a_changed_kernel_in_an_unmounted_volume_is_found(device):
    dev = intact_device(device)
    flash.power_cycle(dev)
    flash.format_boot_volume(dev, {"kernel": b"other kernel", "dtb": flash_fixtures.OLD["fdt"]})
    completed, _ = verify(dev, json_output=True, mount_boot=False)
    assert completed.returncode == 1
    parsed = json.loads(completed.stdout)
    assert [(d["path"], d["aspect"]) for d in parsed["differences"]] == [("/boot/kernel",
                                                                          "content")]


def test_path_bytes_round_trip_through_json(device):
    """A name that is no UTF-8 (and one with a newline) comes back byte for
    byte from the documented escaping."""
    dev = flash_fixtures.flash_device(device)
    names = [b"/opt/caf\xe9", b'/opt/q"b\\s', "/opt/\u00e9t\u00e9".encode(), b"/opt/\xed\xa0\x80"]
    m = manifest.Manifest()
    m.dir("/opt", 0o755)
    db = m.write(str(dev.path(manifest.DATABASE)))
    con = sqlite3.connect(db)
    # text columns holding the bytes as they are
    con.executemany("INSERT INTO dirs(path, perm) VALUES(CAST(? AS TEXT), 493)",
                    [(n,) for n in names])
    con.commit()
    con.close()
    completed = dev.sh(" ".join(VERIFY + ["--json"]))
    assert completed.returncode == 1  # boot volume not mounted; the directories missing
    parsed = json.loads(completed.stdout)
    json_schema.verify_report(parsed)
    missing = [d["path"].encode("utf-8", "surrogateescape") for d in parsed["differences"]
               if d["aspect"] == "missing"]
    assert sorted(missing) == sorted(names + [b"/opt"])


@pytest.mark.parametrize("argv,status", [
    ([manifest.ROOTCHECK, "--verify"], 2),
    ([manifest.ROOTCHECK, "--verify", "--jsn", manifest.DATABASE], 2),
    ([manifest.ROOTCHECK, "--verify", manifest.DATABASE, "/tmp/other.db"], 2),
    ([manifest.ROOTCHECK, "--verify", "/tmp/none.db"], 2),
])
def test_usage_and_missing_manifest(device, argv, status):
    dev = flash_fixtures.flash_device(device)
    completed = dev.run(argv)
    assert completed.returncode == status, completed
    assert completed.stdout == b""
    assert completed.stderr != b""
    assert not dev.exists(manifest.LOG)


def test_rejected_manifest_is_a_usage_error(device):
    dev = flash_fixtures.flash_device(device)
    m = manifest.Manifest()
    m.dir("/opt/../tmp", 0o755)
    m.write(str(dev.path(manifest.DATABASE)))
    completed = dev.run(VERIFY)
    assert completed.returncode == 2
    assert b"Manifest rejected before any change" in completed.stderr
    assert completed.stdout == b"" and not dev.exists(manifest.LOG)


def test_a_kept_environment_is_whatever_the_device_holds_even_an_erased_one(device):
    """A new bootloader with the environment DoNotChange: the upgrade erases
    the device's environment and leaves it erased (the new bootloader starts
    from its built-in one), and verify counts that erased environment as
    kept, in words that say that "kept" is whatever the device holds."""
    dev = flash_fixtures.flash_device(device)
    keep = manifest.DO_NOT_CHANGE
    m = flash_fixtures.images_manifest({"kernel": keep, "fdt": keep, "bootloader_env": keep})
    run = manifest.run(dev, m)
    assert run.status == 0 and run.has("Successfully erased bootloader config"), run
    assert flash.partition_bytes(dev, 4) == b"\xff" * flash_fixtures.ENV_PART
    m.write(str(dev.path(manifest.DATABASE)))
    completed = run_unchanged(dev, json_output=False, mount_boot=False)
    assert (completed.returncode, completed.stdout.decode()) == (
        0, "Device matches the manifest: 0 entries checked, 1 boot images compared, 3 kept, not compared: "
           "whatever the device holds counts, erased or not\n"), completed.stderr


def test_kept_images_need_no_comparison_and_other_boards_are_not_checked(device):
    dev = flash_fixtures.flash_device(device)
    m = manifest.Manifest()  # "DoNotChange" for all four images
    m.write(str(dev.path(manifest.DATABASE)))
    # nothing to compare, so an unmounted /boot does not matter
    parsed = json.loads(run_unchanged(dev, json_output=True, mount_boot=False).stdout)
    json_schema.verify_report(parsed)
    assert parsed["matches"] is True
    assert parsed["checked"] == {"entries": 0, "bootImagesCompared": 0, "bootImagesKept": 4}

    m = manifest.Manifest().boards([{"mainboard_id": 9, "subboard_id": None}])
    for kind in manifest.BOOT_TYPES:
        m.boot_image(kind, flash_fixtures.NAMES[kind], flash_fixtures.OLD[kind])
    m.write(str(dev.path(manifest.DATABASE)))
    completed = run_unchanged(dev, json_output=True, mount_boot=False)
    assert completed.returncode == 3  # nothing differs; nothing could be compared
    parsed = json.loads(completed.stdout)
    json_schema.verify_report(parsed)
    assert [(d["path"], d["image"]) for d in parsed["differences"]] == [
        ("/boot/dtb", "fdt"), ("/boot/kernel", "kernel"), ("/dev/mtd3", "bootloader"),
        ("/dev/mtd4", "bootloader_env")], parsed
    assert {d["aspect"] for d in parsed["differences"]} == {"not-checked"}
    assert parsed["notChecked"] == 4
