"""scripts/try-upgrade, as a firmware engineer runs it: their own old tree
(a folder or a tarball) on a simulated device, their own signed package, and
the verdict of the upgrade and of rootcheck --verify, and its exit status."""
import os
import shutil
import subprocess

import pytest

import vornsim
from conftest import REPO
from upgrade_fixtures import merged_usr_base

TRY_UPGRADE = REPO / "scripts" / "try-upgrade"
BOARDS = vornsim.BOARDS_UNCHANGED
# fwinstall takes only a package above 25 MiB.
FILLER = 25 << 20


def fwpack(*args):
    r = subprocess.run([str(vornsim.find_program("fwpack"))] + [str(a) for a in args],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert r.returncode == 0, r.stderr.decode()


def tree(root, version):
    """A small merged-/usr tree with its own shell; version 2 changes a file,
    a mode and a link and adds a file."""
    merged_usr_base(root, ("etc/app", "var/lib/app"))
    (root / "etc/app/app.conf").write_text("level=%d\n" % version)
    (root / "usr/bin/app").write_text("#!/bin/sh\necho app\n")
    os.chmod(root / "usr/bin/app", 0o755 if version == 2 else 0o700)
    os.symlink("app.conf" if version == 2 else "missing.conf", root / "etc/app/current")
    if version == 2:
        (root / "var/lib/app/changelog").write_text("2: level 2\n")
    else:
        # The history of the upgrade to version 1, which no later run's outcome is.
        (root / "var/log").mkdir(parents=True)
        (root / "var/log/upgrade_log").write_text("2024035 14:07:09 - Successful firmware upgrade\n\n")
    return root


@pytest.fixture(scope="module")
def release(tmp_path_factory):
    d = tmp_path_factory.mktemp("try-upgrade")
    old, new = tree(d / "old", 1), tree(d / "new", 2)
    subprocess.run(["tar", "-C", str(old), "--numeric-owner", "-cJf", str(d / "old.tar.xz"), "."],
                   check=True)
    (d / "boards.txt").write_text(BOARDS)
    fwpack("keygen", "-o", d / "release")
    fwpack("keygen", "-o", d / "other")
    with open(d / "filler", "wb") as f:
        f.truncate(FILLER)
    # The old tree's own manifest, without the log the upgrade itself uses.
    same = d / "same"
    shutil.copytree(old, same, symlinks=True)
    os.unlink(same / "var/log/upgrade_log")
    for name, source in (("new", new), ("same", same)):
        fwpack("manifest", source, "-o", d / (name + ".db"), "--boot", d / "boards.txt")
        fwpack("package", "--inner0", d / "filler", "--validator", vornsim.find_program("rootcheck"),
               "--manifest", d / (name + ".db"), "--sign", d / "release.pem",
               "-o", d / ("ud-" + name))
    return d


def try_upgrade(*args):
    r = subprocess.run([str(TRY_UPGRADE)] + [str(a) for a in args], stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=900)
    return r.returncode, r.stdout.decode(errors="replace"), r.stderr.decode(errors="replace")


@pytest.mark.parametrize("source", ["old", "old.tar.xz"])
def test_a_signed_package_upgrades_the_old_tree_and_verifies(release, source):
    status, out, err = try_upgrade(release / source, release / "ud-new", "--key",
                                   release / "release.pub.pem", "--log-lines", "400")
    assert status == 0, out + err
    assert "try-upgrade: outcome: Successful firmware upgrade" in out, out
    assert "rootcheck --verify: the device matches the package's manifest" in out, out
    assert "trusted keys: release.pem" in out, out
    assert "board identity: board=3 board_rev=2 board_mod=0 sub_board=7" in out, out
    assert "Package signature verified with /etc/vorn/package-keys/release.pem" in out, out
    # The run changed what differs and left no simulated device behind.
    assert "Attempting to write /etc/app/app.conf" in out, out


def test_an_upgrade_the_device_refuses_or_that_fails_exits_non_zero(release):
    # Signed with release.pem, but the device trusts only other.pub.pem.
    status, out, err = try_upgrade(release / "old", release / "ud-new", "--key",
                                   release / "other.pub.pem")
    assert status == 1, out + err
    assert "try-upgrade: outcome: Successful firmware upgrade" not in out, out
    # A board the manifest has no variant for: the validator ends early.
    status, out, err = try_upgrade(release / "old", release / "ud-new", "--key",
                                   release / "release.pub.pem", "--board", "board=9")
    assert status == 1, out + err
    assert "board identity: board=9" in out
    assert "try-upgrade: outcome: Unsuccessful firmware upgrade" in out, out


def test_a_package_that_cannot_run_here_is_refused_before_a_device_is_built(release, tmp_path):
    arm = tmp_path / "rootcheck-arm"
    # An ELF header of a 32-bit little-endian ARM executable (e_machine 40).
    arm.write_bytes(b"\x7fELF\x01\x01\x01" + bytes(9) + b"\x02\x00\x28\x00" + bytes(32))
    os.chmod(arm, 0o755)
    package = tmp_path / "ud-arm"
    fwpack("package", "--inner0", release / "filler", "--validator", arm,
           "--manifest", release / "new.db", "-o", package)
    status, out, err = try_upgrade(release / "old", package)
    assert status == 2, out + err
    assert "is a program for 32-bit ARM" in err and "--validator" in err, err
    assert "building a simulated" not in out


@pytest.mark.parametrize("flag,updates", [([], 0), (["--no-compression-flag"], None)])
def test_the_tree_arrives_with_the_compression_flag_of_a_factory_image(release, flag, updates):
    """Upgrading the old tree to its own manifest: with the flag as a factory
    image has it nothing needs an update; without it every file does."""
    status, out, err = try_upgrade(release / "old", release / "ud-same", "--log-lines", "400",
                                   *flag)
    assert status == 0, out + err
    checked = [line for line in out.splitlines() if " - Checked " in line]
    first = checked[0].split(" - ", 1)[1]
    if updates == 0:
        assert " 0 required updates" in first, checked
        assert "Attempting to write" not in out, out
    else:
        assert " 0 required updates" not in first, checked
        assert "Attempting to write /etc/app/app.conf" in out, out
