"""fwinstall on a simulated device: every exit of the upgrade sequence, what
it leaves behind, the commands it runs, the package search, stale package
removal, and package signatures. The device's own software is played by the
stand-ins of sim/standins; packages are written by the independent writer
in pkgtools, with the validator stand-in as inner file 2."""
import hashlib
import os
import re
import subprocess
import threading
import time

import pytest

import manifest
import pkgtools
import vornsim
from vornsim import standins

FWINSTALL = "/usr/bin/fwinstall"
WATCHDOG = "/tmp/wdprog"
KEY_DIR = "/etc/vorn/package-keys"
PREVIOUS_LOG = b"2026011 01:00:00 - previous upgrade\n"
MIB = 1 << 20
MIN_PACKAGE = 26214400
BIG = 224          # device size (MiB) with more than 150 MiB free
MIDDLE = 160       # between 50 and 150 MiB free once a package is in place
SMALL = 64         # less than 50 MiB free
STAMP = re.compile(r"^\d{7,8} \d\d:\d\d:\d\d - ")
MOVE_BACK = "mv /tmp/upgrade_log /var/log/upgrade_log"


# -- packages ------------------------------------------------------------------

HEADER_FIELDS = dict(version=3, upgrade_name=b"vorn-upgrade", release_name=b"2.0.0.0",
                     file_date=b"20261220", upgrade_id=4711)


def sign(private_key, data, tmp_path):
    digest = tmp_path / "digest.bin"
    digest.write_bytes(hashlib.sha512(data).digest())
    return subprocess.run(["openssl", "pkeyutl", "-sign", "-inkey", str(private_key), "-rawin",
                           "-in", str(digest)], check=True, stdout=subprocess.PIPE).stdout


def make_package(contents, size=None, signer=None, tmp_path=None):
    """Package bytes holding the given inner file contents; with size, inner
    file 0 is padded so that the whole file has exactly that many bytes.
    signer: a private key file, to append a signature inner file."""
    contents = list(contents)
    sig_len = 128 + 64 if signer else 0
    if size is not None:
        used = 128 + sum(128 + len(c) for c in contents) + sig_len
        contents[0] = contents[0] + bytes(size - used)
    total = sum(len(c) for c in contents) + (64 if signer else 0)
    data = pkgtools.build_package([pkgtools.Inner(b"", c) for c in contents], total=total,
                                  **HEADER_FIELDS)
    if signer:
        signature = pkgtools.Inner(pkgtools.SIGNATURE_LABEL, sign(signer, data, tmp_path))
        data += pkgtools.inner_header(signature) + signature.content
    if size is not None:
        assert len(data) == size
    return data


def database():
    return b"SQLite format 3\0" + bytes(4080)


def standard_contents(validator=True, db=True):
    contents = [b"", b"inner file one"]
    if validator:
        contents.append(open(standins.validator_program(), "rb").read())
    if db:
        contents.append(database())
    return contents


def package(size=30 * MIB, **kw):
    return make_package(standard_contents(**{k: kw.pop(k) for k in ("validator", "db") if k in kw}),
                        size=size, **kw)


def tamper(data, offset):
    """Changes one byte and reseals every MD5, so that only a signature can tell."""
    data = bytearray(data)
    data[offset] ^= 0xFF
    return pkgtools.reseal(bytes(data))


@pytest.fixture(scope="module")
def keys(tmp_path_factory):
    d = tmp_path_factory.mktemp("keys")
    made = {}
    for name in ("trusted", "other"):
        private = d / (name + ".key")
        subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", str(private)],
                       check=True, stdout=subprocess.DEVNULL)
        public = d / (name + ".pem")
        subprocess.run(["openssl", "pkey", "-in", str(private), "-pubout", "-out", str(public)],
                       check=True, stdout=subprocess.DEVNULL)
        made[name] = (private, public)
    return made


# -- the device and a run --------------------------------------------------------

@pytest.fixture
def make_device(device):
    def make(size_mib=BIG, previous_log=True):
        dev = device(size_mib=size_mib)
        dev.install_program("fwinstall", FWINSTALL)
        standins.install(dev, watchdog_program=WATCHDOG)
        os.makedirs(dev.path("/tmp/ramdisk"))
        if previous_log:
            dev.write("/var/log/upgrade_log", PREVIOUS_LOG)
        return dev
    return make


def stale_safe_name(suffix=""):
    """A name in /tmp that the stale package removal keeps: ud followed by
    the digits of the current time in thousands of seconds."""
    return "ud%d%s" % (int(time.time()) // 1000, suffix)


class Run:
    def __init__(self, dev, result):
        self.dev = dev
        self.returncode = result.returncode
        self.stdout = result.stdout.decode()
        self.stderr = result.stderr.decode()
        self.syslog = standins.syslog_lines(dev)

    def syslog_messages(self, tag="fwinstall"):
        marker = " %s: " % tag
        return [line.split(marker, 1)[1] for line in self.syslog if marker in line]

    def syslog_at(self, priority):
        """fwinstall's system log messages sent at one priority ("err", "debug")."""
        marker = " user.%s fwinstall: " % priority
        return [line.split(marker, 1)[1] for line in self.syslog if marker in line]

    def commands(self):
        """The commands fwinstall ran, in order, as its command runner logged them."""
        found = []
        for message in self.syslog_messages():
            m = re.match(r"^Ran (.*) retval -?\d+$", message)
            if m:
                found.append(m.group(1))
        return found


def run(dev, *args):
    r = standins.session(dev, [FWINSTALL] + list(args), timeout=120)
    assert not r.timed_out
    return Run(dev, r)


def log_messages(data):
    """The upgrade log's lines with their time stamps removed."""
    return [STAMP.sub("", line) for line in data.decode().split("\n")[:-1]]


def persistent_log(dev):
    return log_messages(dev.read("/var/log/upgrade_log"))


HEADER_LINES = ["Version 3", "Upgrade Name: vorn-upgrade", "Release Name: 2.0.0.0",
                "File Date: 20261220", "Upgrade ID: 4711"]
NO_KEY_WARNING = ("Warning: no trusted package key in /etc/vorn/package-keys/, "
                  "package signature not checked")
START = ["cp /var/log/upgrade_log /tmp/upgrade_log", "touch /etc/upgrade_started",
         "touch /tmp/vyn-wait-during-startup", "pkill -SIGINT service-manager"]
FINISH = ["watchdog /dev/watchdog -T 5"]
CHECKED_END = ["systemctl preset-all", "systemctl mask user@example.com"]


def package_lines(size):
    return HEADER_LINES + ["Upgrade file size %d" % size]


def assert_watchdog_handover(dev, started=True, path=WATCHDOG):
    """The watchdog program ran from the start, as its own argument word,
    and is gone with its file; the system watchdog daemon runs."""
    starts = standins.argv_calls(dev, "watchdog-program")
    assert starts == ([[path]] if started else [])
    assert not dev.exists(path)
    assert standins.running(dev, os.path.basename(path)[:15]) == [], (
        standins.processes(dev), standins.syslog_lines(dev))
    assert standins.running(dev, "watchdog") == [["watchdog", "/dev/watchdog", "-T", "5"]]
    assert standins.watchdog_kicks(dev).count(b"\0") >= 1


# -- the exits ---------------------------------------------------------------------

def _plant(pkg_factory):
    def plant(dev):
        dev.write("/tmp/ramdisk/udpackage", pkg_factory())
    return plant


def _corrupt():
    pkg = bytearray(package())
    pkg[128 + 128 + 5] ^= 1
    return bytes(pkg)


def _failing_validator(dev):
    _plant(package)(dev)
    standins.set_validator_status(dev, 1)


def _log_dir_immutable(dev):
    _plant(package)(dev)
    dev.path("/var/log/upgrade_log").unlink()
    subprocess.run(["chattr", "+i", str(dev.path("/var/log"))], check=True)
    dev.add_cleanup(lambda: subprocess.run(["chattr", "-i", str(dev.path("/var/log"))],
                                           check=True))


# Each exit of the sequence and what the device holds afterwards:
# id, device size, setup, argv, exit status, last upgrade log message (the
# outcome lines carry their own newline, so an empty line follows them), where the log ended ("both": left in
# /tmp with its history still in /var/log, "moved": moved back by the "mv" of the
# exits before a checked package, "copied": copied and the
# /tmp copy deleted, "kept": not copied back, kept in /tmp), marker
# /etc/upgrade_started present, package ("untouched", "deleted", None: none
# planted). /tmp/rootcheck is never left behind, whatever the exit.
EXITS = [
    ("no argument", BIG, _plant(package), [], 0, "previous upgrade", "both", False,
     "untouched"),
    ("too little space", SMALL, _plant(package), [WATCHDOG], 0,
     "Unable to sufficiently cleanup the OS", "moved", True, "untouched"),
    ("no package", BIG, lambda dev: None, [WATCHDOG], 0, "Unable to locate upgrade file",
     "moved", True, None),
    ("package fails its check", BIG, _plant(_corrupt), [WATCHDOG], 0,
     "Unable to parse file: Inner header MD5 check failed", "moved", True, "untouched"),
    ("extraction failed", BIG, _plant(lambda: package(db=False)), [WATCHDOG], 1,
     "Unable to extract files: Invalid offset", "copied", True, "untouched"),
    ("validator failed", BIG, _failing_validator, [WATCHDOG], 1,
     "Unsuccessful firmware upgrade", "copied", True, "deleted"),
    ("validator succeeded", BIG, _plant(package), [WATCHDOG], 1, "Successful firmware upgrade",
     "copied", False, "deleted"),
    # The /tmp copy, with the line about it, is kept rather than deleted.
    ("log cannot be copied back", BIG, _log_dir_immutable, [WATCHDOG], 1,
     "Unable to move upgrade_log back to /var/log/", "kept", False, "deleted"),
]


@pytest.mark.parametrize("size_mib, setup, argv, status, last, log_place, marker, pkg",
                         [e[1:] for e in EXITS], ids=[e[0] for e in EXITS])
def test_exits(make_device, size_mib, setup, argv, status, last, log_place, marker, pkg):
    dev = make_device(size_mib=size_mib)
    setup(dev)
    r = run(dev, *argv)
    assert r.returncode == status
    where = {"both": "/tmp/upgrade_log", "moved": "/var/log/upgrade_log",
             "copied": "/var/log/upgrade_log", "kept": "/tmp/upgrade_log"}[log_place]
    present = {"both": ("/tmp/upgrade_log", "/var/log/upgrade_log")}.get(log_place, (where,))
    for place in ("/tmp/upgrade_log", "/var/log/upgrade_log"):
        assert dev.exists(place) == (place in present), place
    if where:
        messages = log_messages(dev.read(where))
        # (the immutable /var/log of "kept" held no earlier history)
        assert messages[0] == ("Running cleanup to allow for upgrade" if log_place == "kept"
                               else "previous upgrade")
        if last.endswith("firmware upgrade"):
            assert messages[-2:] == [last, ""]
        else:
            assert messages[-1] == last
    assert (MOVE_BACK in r.commands()) == (log_place == "moved")
    checked = log_place in ("copied", "kept")
    assert (standins.argv_calls(dev, "systemctl") != []) == checked
    assert dev.exists("/etc/upgrade_started") == marker
    assert dev.exists("/tmp/vyn-wait-during-startup") == bool(argv)
    if pkg is not None:
        assert dev.exists("/tmp/ramdisk/udpackage") == (pkg == "untouched")
    assert not dev.exists("/tmp/rootcheck")
    assert not dev.exists("/tmp/filesystem.db")
    assert r.commands()[-1] == "watchdog /dev/watchdog -T 5"
    if argv:
        assert_watchdog_handover(dev)



@pytest.mark.parametrize("history_first", [True, False],
                         ids=["history before the failed copy", "history written after it"])
def test_a_log_kept_in_tmp_joins_the_history_at_the_next_upgrade(make_device, history_first):
    """The /tmp log that could not be copied back holds the only record of its
    run: the next upgrade adds it to /var/log/upgrade_log before anything
    else, each line once, and then records its own run after it."""
    dev = make_device(previous_log=history_first)
    dev.write("/tmp/ramdisk/udpackage", package())
    log_dir = str(dev.path("/var/log"))
    subprocess.run(["chattr", "+i", log_dir], check=True)
    dev.add_cleanup(lambda: subprocess.run(["chattr", "-i", log_dir], check=True))
    assert run(dev, WATCHDOG).returncode == 1
    kept = log_messages(dev.read("/tmp/upgrade_log"))
    assert kept[-1] == "Unable to move upgrade_log back to /var/log/"
    subprocess.run(["chattr", "-i", log_dir], check=True)
    if not history_first:
        dev.write("/var/log/upgrade_log", PREVIOUS_LOG)
    dev.write("/tmp/ramdisk/udpackage", package())
    assert run(dev, WATCHDOG).returncode == 1
    history = persistent_log(dev)
    earlier = ["previous upgrade"] + (kept[1:] if history_first else kept)
    assert history[:len(earlier)] == earlier
    assert history.count("previous upgrade") == 1
    assert history[len(earlier)] == "Running cleanup to allow for upgrade"
    assert history[-2:] == ["Successful firmware upgrade", ""]
    assert history.count("Successful firmware upgrade") == 2
    assert not dev.exists("/tmp/upgrade_log")


def test_without_argument_runs_only_the_first_and_last_commands(make_device):
    dev = make_device()
    dev.write("/tmp/ramdisk/udpackage", package())
    r = run(dev)
    assert r.returncode == 0
    assert r.stdout == ""
    assert r.syslog_messages()[:3] == [
        "Ran cp /var/log/upgrade_log /tmp/upgrade_log retval 0",
        "Upg: V0.1.0: Beginning upgrade /usr/bin/fwinstall",
        "/usr/bin/fwinstall: No watchdog provided"]
    assert r.commands() == ["cp /var/log/upgrade_log /tmp/upgrade_log",
                            "watchdog /dev/watchdog -T 5"]
    # The log stays in /tmp (its history also still in /var/log), nothing
    # is marked, nobody is signalled.
    assert dev.read("/tmp/upgrade_log") == PREVIOUS_LOG
    assert dev.read("/var/log/upgrade_log") == PREVIOUS_LOG
    assert not dev.exists("/etc/upgrade_started")
    assert not dev.exists("/tmp/vyn-wait-during-startup")
    assert ("signal", ["SIGINT"]) not in standins.records(dev, "service-manager")
    assert standins.argv_calls(dev, "systemctl") == []
    assert dev.exists("/tmp/ramdisk/udpackage") and dev.exists(WATCHDOG)
    assert standins.argv_calls(dev, "watchdog-program") == []
    assert standins.running(dev, "watchdog") == [["watchdog", "/dev/watchdog", "-T", "5"]]


BEGINNING = "Upg: V0.1.0: Beginning upgrade /usr/bin/fwinstall"


@pytest.mark.parametrize("argv, errors", [
    ([], [BEGINNING, "/usr/bin/fwinstall: No watchdog provided"]),
    # A watchdog program that cannot start is one more command outcome.
    ([WATCHDOG], [BEGINNING, "Checking /tmp/ramdisk//udsmall"]),
], ids=["no argument", "watchdog program missing"])
def test_system_log_priorities(make_device, argv, errors):
    dev = make_device()
    dev.write("/tmp/ramdisk/udsmall", b"x")
    os.unlink(dev.path(WATCHDOG))
    r = run(dev, *argv)
    assert r.syslog_at("err") == errors
    # Everything else is the outcome of a command, at debug priority.
    assert r.syslog_at("debug") == [m for m in r.syslog_messages() if m not in errors]
    assert r.syslog_at("debug").count("Unable to start " + WATCHDOG) == (1 if argv else 0)


def test_an_empty_argument_counts_as_given(make_device):
    dev = make_device(size_mib=SMALL)
    r = run(dev, "")
    assert r.returncode == 0
    assert "No watchdog provided" not in "\n".join(r.syslog_messages())
    assert dev.exists("/etc/upgrade_started")
    # No pattern to kill and nothing to delete, but the daemon still starts.
    assert r.commands()[-1] == "watchdog /dev/watchdog -T 5"
    assert not any(c.startswith("pkill") for c in r.commands()[4:])


ALL_STAGES = ["Clearing unused static files", "Clearing unused kernel modules",
              "Clearing logs files", "Clearing extra files"]


def test_too_little_space_ends_before_the_package(make_device):
    dev = make_device(size_mib=SMALL)
    dev.write("/tmp/ramdisk/udpackage", package())
    free = dev.statvfs()
    assert free.f_bavail * free.f_bsize < 52428800
    r = run(dev, WATCHDOG)
    assert r.returncode == 0
    assert r.stdout.splitlines() == ALL_STAGES
    assert log_messages(dev.read("/var/log/upgrade_log")) == [
        "previous upgrade", "Running cleanup to allow for upgrade",
        "Unable to sufficiently cleanup the OS"]
    assert r.commands() == START + [MOVE_BACK] + FINISH
    assert not dev.exists("/tmp/upgrade_log")
    assert dev.exists("/etc/upgrade_started") and dev.exists("/tmp/vyn-wait-during-startup")
    assert dev.exists("/tmp/ramdisk/udpackage")
    assert ("signal", ["SIGINT"]) in standins.records(dev, "service-manager")
    assert_watchdog_handover(dev)


@pytest.mark.parametrize("size_mib, stdout_start", [
    # Short of 150 MiB but above the 50 MiB floor: the upgrade goes on.
    (MIDDLE, ALL_STAGES),
    (BIG, ["Enough space existed without needing to clear files", "FreeSpace: "]),
])
def test_successful_upgrade(make_device, size_mib, stdout_start):
    dev = make_device(size_mib=size_mib)
    pkg = package()
    dev.write("/tmp/ramdisk/udpackage", pkg)
    dev.write("/web/config/ifaces-wan.asp", b"unused")
    r = run(dev, WATCHDOG)
    assert r.returncode == 1
    lines = r.stdout.splitlines()
    assert lines[:len(stdout_start) - 1] == stdout_start[:-1]
    assert lines[len(stdout_start) - 1].startswith(stdout_start[-1])
    assert persistent_log(dev) == (
        ["previous upgrade", "Running cleanup to allow for upgrade"]
        + package_lines(len(pkg) - 128 - 4 * 128) + [NO_KEY_WARNING, "validator stand-in ran",
                                                     "Successful firmware upgrade", ""])
    assert r.commands() == START + ["/tmp/rootcheck /tmp/filesystem.db"] + CHECKED_END + FINISH
    assert "Checking /tmp/ramdisk//udpackage" in r.syslog_messages()
    # The validator ran on the extracted database with /var/log a directory.
    seen = dict((e, f) for e, f in standins.records(dev, "validator"))
    assert seen["argv"] == ["/tmp/rootcheck", "/tmp/filesystem.db"]
    assert seen["database"] == ["file"] and seen["/var/log"] == ["directory"]
    assert seen["/etc/upgrade_started"] == ["file"]
    assert standins.argv_calls(dev, "systemctl") == [["systemctl", "preset-all"],
                                                     ["systemctl", "mask", "user@example.com"]]
    for gone in ("/etc/upgrade_started", "/tmp/ramdisk/udpackage", "/tmp/rootcheck",
                 "/tmp/filesystem.db", "/tmp/upgrade_log"):
        assert not dev.exists(gone), gone
    assert dev.exists("/tmp/vyn-wait-during-startup")
    # Stage 1 ran only when stage 0 was not enough.
    assert dev.exists("/web/config/ifaces-wan.asp") == (size_mib == BIG)
    assert_watchdog_handover(dev)


def test_failed_validator_keeps_the_marker(make_device):
    dev = make_device()
    dev.write("/tmp/ramdisk/udpackage", package())
    standins.set_validator_status(dev, 3)
    r = run(dev, WATCHDOG)
    assert r.returncode == 1
    assert persistent_log(dev)[-4:] == [NO_KEY_WARNING, "validator stand-in ran",
                                        "Unsuccessful firmware upgrade", ""]
    assert r.commands() == START + ["/tmp/rootcheck /tmp/filesystem.db"] + CHECKED_END + FINISH
    assert dev.exists("/etc/upgrade_started")
    for gone in ("/tmp/ramdisk/udpackage", "/tmp/rootcheck", "/tmp/filesystem.db",
                 "/tmp/upgrade_log"):
        assert not dev.exists(gone), gone
    assert_watchdog_handover(dev)


def test_no_package_anywhere(make_device):
    dev = make_device()
    dev.write("/tmp/ramdisk/notapackage", package())
    dev.write("/tmp/ramdisk/udsmall", b"x" * 1000)
    r = run(dev, WATCHDOG)
    assert r.returncode == 0
    assert persistent_log(dev)[-2:] == ["Unable to locate upgrade file in ramdisk",
                                        "Unable to locate upgrade file"]
    assert r.commands() == START + [MOVE_BACK] + FINISH
    assert "Checking /tmp/ramdisk//udsmall" in r.syslog_messages()
    assert not any("notapackage" in m for m in r.syslog_messages())
    assert dev.exists("/etc/upgrade_started") and not dev.exists("/tmp/upgrade_log")
    assert standins.argv_calls(dev, "systemctl") == []
    assert_watchdog_handover(dev)


def test_package_in_tmp_needs_a_time_prefixed_name(make_device):
    dev = make_device()
    name = stale_safe_name(".pkg")
    dev.write("/tmp/" + name, package())
    dev.write("/tmp/ud123", package(size=MIN_PACKAGE + 1))
    r = run(dev, WATCHDOG)
    assert r.returncode == 1
    assert "Unable to locate upgrade file in ramdisk" in persistent_log(dev)
    assert persistent_log(dev)[-2:] == ["Successful firmware upgrade", ""]
    # The double slash of "%s/%s" on a directory that ends in "/".
    assert ("Checking /tmp//" + name)[:31] in r.syslog_messages()
    assert not any("ud123" in m for m in r.syslog_messages())
    assert not dev.exists("/tmp/ud123") and not dev.exists("/tmp/" + name)


def test_package_in_tmp_under_a_stale_name_is_removed_first(make_device):
    dev = make_device()
    dev.write("/tmp/ud123", package())
    os.makedirs(dev.path("/tmp/ud456/sub"))
    dev.write("/tmp/ud456/sub/f", b"x")
    r = run(dev, WATCHDOG)
    assert r.returncode == 0
    assert persistent_log(dev)[-1] == "Unable to locate upgrade file"
    assert not dev.exists("/tmp/ud123") and not dev.exists("/tmp/ud456")


@pytest.mark.parametrize("size, accepted", [(MIN_PACKAGE, False), (MIN_PACKAGE + 1, True)])
def test_package_must_be_larger_than_25_mib(make_device, size, accepted):
    dev = make_device()
    pkg = package(size=size)
    dev.write("/tmp/ramdisk/udpackage", pkg)
    r = run(dev, WATCHDOG)
    assert r.returncode == (1 if accepted else 0)
    assert ("Successful firmware upgrade" in persistent_log(dev)) == accepted
    assert ("Unable to locate upgrade file" in persistent_log(dev)) != accepted
    assert dev.exists("/tmp/ramdisk/udpackage") != accepted


LONG = "ud_package_long_name_v2.bin"
CUT = ("/tmp/ramdisk//" + LONG)[:31]


def _plant_file(name, size):
    return lambda dev: dev.write("/tmp/ramdisk/" + name, bytes(size))


# What stands in the ramdisk under a ud name, and the line that says why it was
# passed over (the package itself is in /tmp/).
PASSED_OVER = [
    ("exactly 25 MiB", _plant_file("udsmall", MIN_PACKAGE),
     "Passed over /tmp/ramdisk//udsmall: 26214400 bytes, a package is larger than 26214400 bytes"),
    ("empty", _plant_file("udempty", 0),
     "Passed over /tmp/ramdisk//udempty: 0 bytes, a package is larger than 26214400 bytes"),
    ("dangling link", lambda dev: os.symlink("/tmp/none", dev.path("/tmp/ramdisk/udlink")),
     "Passed over /tmp/ramdisk//udlink: cannot be examined: No such file or directory"),
    ("long name, nothing at the cut path", _plant_file(LONG, MIN_PACKAGE + 1),
     "Passed over %s: cannot be examined: No such file or directory (its path cut to 31 "
     "characters)" % CUT),
]


@pytest.mark.parametrize("plant, line", [p[1:] for p in PASSED_OVER],
                         ids=[p[0] for p in PASSED_OVER])
def test_each_ud_file_passed_over_is_logged_with_the_reason(make_device, plant, line):
    dev = make_device()
    plant(dev)
    dev.write("/tmp/" + stale_safe_name(), package())
    r = run(dev, WATCHDOG)
    assert r.returncode == 1
    log = persistent_log(dev)
    assert log.index(line) < log.index("Unable to locate upgrade file in ramdisk"), log
    assert log[-2:] == ["Successful firmware upgrade", ""]


@pytest.mark.parametrize("plant_cut, found", [(False, False), (True, True)])
def test_candidate_path_is_cut_to_31_characters(make_device, plant_cut, found):
    dev = make_device()
    assert CUT == "/tmp/ramdisk//ud_package_long_n"
    dev.write("/tmp/ramdisk/" + LONG, package())
    if plant_cut:
        # The long name is tiny; the cut path names the package.
        dev.write("/tmp/ramdisk/" + LONG, b"tiny")
        dev.write(CUT.replace("//", "/"), package())
    r = run(dev, WATCHDOG)
    assert "Checking " + CUT in r.syslog_messages()
    assert r.returncode == (1 if found else 0)
    assert ("Successful firmware upgrade" in persistent_log(dev)) == found
    if found:
        assert not dev.exists(CUT.replace("//", "/")) and dev.exists("/tmp/ramdisk/" + LONG)


def test_package_that_fails_its_check(make_device):
    dev = make_device()
    pkg = bytearray(package())
    pkg[128 + 128 + 5] ^= 1  # inner file 0's content, without resealing
    dev.write("/tmp/ramdisk/udpackage", bytes(pkg))
    r = run(dev, WATCHDOG)
    assert r.returncode == 0
    assert persistent_log(dev)[-1] == "Unable to parse file: Inner header MD5 check failed"
    assert r.commands() == START + [MOVE_BACK] + FINISH
    assert dev.exists("/tmp/ramdisk/udpackage") and dev.exists("/etc/upgrade_started")
    assert not dev.exists("/tmp/rootcheck") and not dev.exists("/tmp/filesystem.db")
    assert standins.argv_calls(dev, "systemctl") == []
    assert_watchdog_handover(dev)


def test_extraction_failure_copies_the_log_and_exits_1(make_device):
    dev = make_device()
    dev.write("/tmp/ramdisk/udpackage", package(db=False))
    r = run(dev, WATCHDOG)
    assert r.returncode == 1
    assert persistent_log(dev)[-1] == "Unable to extract files: Invalid offset"
    assert r.commands() == START + CHECKED_END + FINISH
    # Inner file 2 was written while the package was read; a validator
    # without its manifest is removed again.
    assert not dev.exists("/tmp/rootcheck") and not dev.exists("/tmp/filesystem.db")
    assert dev.exists("/tmp/ramdisk/udpackage") and dev.exists("/etc/upgrade_started")
    assert not dev.exists("/tmp/upgrade_log")
    assert standins.records(dev, "validator") == []
    assert_watchdog_handover(dev)


def plant_link_to_etc(dev):
    dev.write("/etc/x", b"precious\n", mode=0o644)
    os.symlink("/etc/x", dev.path("/tmp/filesystem.db"))


def plant_unexecutable_validator(dev):
    dev.write("/tmp/rootcheck", b"leftover", mode=0o644)


def plant_directory(dev):
    dev.write("/tmp/rootcheck/inside", b"leftover", mode=0o644)


@pytest.mark.parametrize("plant", [plant_link_to_etc, plant_unexecutable_validator,
                                   plant_directory],
                         ids=["link to /etc", "leftover 0644 file", "directory"])
def test_inner_files_are_created_anew_whatever_stood_in_tmp(make_device, plant):
    dev = make_device()
    dev.write("/tmp/ramdisk/udpackage", package())
    plant(dev)
    r = run(dev, WATCHDOG)
    assert r.returncode == 1
    seen = dict(standins.records(dev, "validator"))
    assert seen["database"] == ["file"]
    assert persistent_log(dev)[-2:] == ["Successful firmware upgrade", ""]
    if dev.exists("/etc/x"):
        assert dev.read("/etc/x") == b"precious\n"
    assert not dev.exists("/tmp/rootcheck") and not dev.exists("/tmp/filesystem.db")


def test_upgrade_log_history_stays_on_persistent_storage_while_the_validator_runs(make_device):
    """A power cut during the run (/tmp is RAM) must not lose earlier logs."""
    dev = make_device()
    dev.write("/tmp/ramdisk/udpackage", package())
    r = run(dev, WATCHDOG)
    assert r.returncode == 1
    seen = dict(standins.records(dev, "validator"))
    assert seen["/var/log/upgrade_log"] == ["file"]
    assert seen["/tmp/upgrade_log"] == ["file"]
    messages = persistent_log(dev)
    assert messages[0] == "previous upgrade" and messages.count("previous upgrade") == 1


def test_var_log_link_is_replaced_by_a_directory(make_device):
    dev = make_device(previous_log=False)
    os.rmdir(dev.path("/var/log"))
    os.makedirs(dev.path("/data/logs"))
    dev.write("/data/logs/upgrade_log", PREVIOUS_LOG)
    dev.write("/data/logs/other", b"kept")
    os.symlink("/data/logs", dev.path("/var/log"))
    dev.write("/tmp/ramdisk/udpackage", package())
    r = run(dev, WATCHDOG)
    assert r.returncode == 1
    seen = dict(standins.records(dev, "validator"))
    assert seen["/var/log"] == ["directory"]
    assert not os.path.islink(dev.path("/var/log"))
    assert sorted(os.listdir(dev.path("/var/log"))) == ["upgrade_log"]
    # The log was fetched through the link and copied into the new directory.
    assert persistent_log(dev)[0] == "previous upgrade"
    assert persistent_log(dev)[-2:] == ["Successful firmware upgrade", ""]
    # The history stays where it was until the copy back replaces it.
    assert sorted(os.listdir(dev.path("/data/logs"))) == ["other", "upgrade_log"]


@pytest.mark.parametrize("path", [
    "/tmp/wdprog",
    "/usr/bin/wd",
    "/wd",
    # Longer than the 15 characters of a process name.
    "/usr/sbin/watchdog-keeper-program",
    # The start of fwinstall's own path: a pattern would have matched it.
    "/tmp/inst",
])
def test_watchdog_program_paths(make_device, path):
    """Exactly the program fwinstall started is ended, whatever its name."""
    dev = make_device(size_mib=SMALL)
    standins.install_watchdog_program(dev, path)
    r = run(dev, path)
    assert r.returncode == 0
    assert not [c for c in r.commands() if c.startswith("pkill -9")]
    assert standins.argv_calls(dev, "watchdog-program") == [[path]]
    assert any(m.startswith("Killed the watchdog program %s (pid " % path)
               for m in r.syslog_messages()), r.syslog_messages()
    assert standins.running(dev, os.path.basename(path)[:15]) == []
    assert not dev.exists(path)
    assert standins.running(dev, "watchdog") == [["watchdog", "/dev/watchdog", "-T", "5"]]


@pytest.mark.parametrize("mode", ["detach", "daemon", "orphan"])
def test_watchdog_program_and_every_process_it_started_are_ended(make_device, mode):
    """However the watchdog program's processes leave it (a new session, a
    parent that exits), none outlives the finish; the service manager, which
    the program did not start, runs on, and the system watchdog daemon takes
    over."""
    dev = make_device()
    dev.write("/tmp/ramdisk/udpackage", package())
    standins.set_watchdog_program_mode(dev, mode)
    # the upgrade reaches the finish only once the processes linger
    standins.set_validator_wait(dev, "lingering")
    r = run(dev, WATCHDOG)
    assert r.returncode == 1
    assert persistent_log(dev)[-2:] == ["Successful firmware upgrade", ""]
    lingering = standins.lingering_pids(dev)
    assert lingering, standins.records(dev, "watchdog-program")
    alive = {pid for pid, _, state, _ in standins.processes(dev) if state != "Z"}
    assert not alive & set(lingering), standins.processes(dev)
    assert_watchdog_handover(dev)
    assert len(standins.running(dev, "service-manager")) == 1


def test_watchdog_program_is_started_without_a_shell(make_device):
    dev = make_device(size_mib=SMALL)
    path = "/tmp/wd x;touch /tmp/pwned"
    standins.install_watchdog_program(dev, path)
    r = run(dev, path)
    assert r.returncode == 0
    assert standins.argv_calls(dev, "watchdog-program") == [[path]]
    starts = dict(standins.records(dev, "watchdog-program"))
    assert starts["stdin"] == ["/dev/null"]
    assert not dev.exists("/tmp/pwned")
    assert not dev.exists(path)
    assert not [c for c in r.commands() if c.startswith("pkill -9")]


def test_hostile_names_in_tmp_remove_only_themselves(make_device):
    dev = make_device(size_mib=SMALL)
    # Split into words, a name would also name things relative to the
    # program's working directory, "/".
    dev.write("/tmp/keep", b"keep")
    dev.write("/victim/data", b"keep")
    dev.write("/keep", b"keep")
    os.makedirs(dev.path("/tmp/victim dir"))
    dev.write("/tmp/victim dir/data", b"keep")
    kept = stale_safe_name()
    dev.write("/tmp/" + kept, b"keep")
    hostile = ["ud x keep", "ud\nkeep", "ud\tkeep", "ud -rf keep", "ud victim dir",
               "ud\n\nvictim dir", "ud;rm -rf keep", "ud$(touch boom)", "ud x " + kept,
               "ud *", "ud\n..\n" + kept, "ud victim", "ud\nvictim", "ud x\tvictim x"]
    for name in hostile:
        dev.write("/tmp/" + name, b"stale")
    os.makedirs(dev.path("/tmp/ud tree/ud x keep"))
    os.symlink("/tmp/victim dir", dev.path("/tmp/ud tree/link"))
    os.symlink("/tmp/victim dir", dev.path("/tmp/udlink"))
    r = run(dev, WATCHDOG)
    assert r.returncode == 0
    left = sorted(os.listdir(dev.path("/tmp")))
    assert left == sorted(["keep", "victim dir", kept, "ramdisk", "vyn-wait-during-startup"])
    assert dev.read("/tmp/victim dir/data") == b"keep"
    assert dev.read("/victim/data") == b"keep" and dev.read("/keep") == b"keep"
    assert dev.exists("/etc/passwd") and dev.exists("/bin/busybox")
    assert not dev.exists("/boom") and not dev.exists("/tmp/boom")


# -- hostile packages ----------------------------------------------------------------------

VICTIMS = {"/tmp/rootcheck": "/etc/victim-validator", "/tmp/filesystem.db": "/etc/victim-db"}


def plant_links(dev):
    """Links at fwinstall's two /tmp names, to files that must keep their bytes."""
    for name, victim in VICTIMS.items():
        dev.write(victim, b"keep " + victim.encode())
        os.symlink(victim, dev.path(name))


def assert_victims_kept(dev):
    for victim in VICTIMS.values():
        assert dev.read(victim) == b"keep " + victim.encode()


def inner3_header(data):
    return len(data) - 128 - len(database())


def _set_big32(data, at, value):
    data = bytearray(data)
    data[at:at + 4] = value.to_bytes(4, "big")
    return pkgtools.reseal(bytes(data))


def _overlong():
    data = package()
    at = inner3_header(data)
    grown = len(database()) + 1000
    data = _set_big32(data, at + 12, grown)
    total = int.from_bytes(data[88:92], "big") - len(database()) + grown
    return _set_big32(data, 88, total)


def _total(delta):
    def make():
        data = package()
        return _set_big32(data, 88, int.from_bytes(data[88:92], "big") + delta)
    return make


def extra_inner_files(count, size=30 * MIB):
    """The standard inner files followed by `count` empty ones, padded to size;
    the total is met only after the last."""
    contents = standard_contents()
    inners = [pkgtools.Inner(b"", c) for c in contents] + \
        [pkgtools.Inner(b"extra", b"") for _ in range(count - 1)] + [pkgtools.Inner(b"last", b"x")]
    used = 128 + sum(128 + len(i.content) for i in inners)
    inners[0].content = bytes(size - used)
    total = sum(len(i.content) for i in inners)
    return pkgtools.package_header(total, **HEADER_FIELDS) + b"".join(
        pkgtools.inner_header(i) + i.content for i in inners)


def _ends_early(what, expected):
    return "%s: /tmp/ramdisk//udpackage ends after %%d bytes, where its headers give at least %d" % (
        what, expected)


# id, package, the reader's message after "Unable to parse file: " (%d: the
# package's length). The standard package is 30 MiB.
HOSTILE = [
    ("truncated", lambda: package()[:-100], _ends_early("Unable to read bytes", 30 * MIB)),
    # inner file 3, the last, claims 1000 bytes more than there are
    ("content size beyond the file", _overlong,
     _ends_early("Unable to read bytes", 30 * MIB + 1000)),
    # one more inner file (a header and the byte still owed) would be due
    ("total above the sum", _total(+1),
     _ends_early("Unable to read inner file header", 30 * MIB + 128 + 1)),
    ("total below the sum", _total(-1),
     _ends_early("Unable to read inner file header", 30 * MIB + 128)),
]


@pytest.mark.parametrize("make, message", [h[1:] for h in HOSTILE], ids=[h[0] for h in HOSTILE])
def test_hostile_package_is_refused_and_leaves_nothing(make_device, make, message):
    dev = make_device()
    pkg = make()
    dev.write("/tmp/ramdisk/udpackage", pkg)
    plant_links(dev)
    r = run(dev, WATCHDOG)
    assert r.returncode == 0
    log = persistent_log(dev)
    assert log[-1] == "Unable to parse file: " + message % len(pkg)
    assert r.commands() == START + [MOVE_BACK] + FINISH
    # Both names were reached and made new while the package was read, then
    # removed with the failure; what the links pointed at is untouched.
    for name in VICTIMS:
        assert not os.path.lexists(dev.path(name)), name
    assert_victims_kept(dev)
    assert standins.records(dev, "validator") == []
    assert dev.read("/tmp/ramdisk/udpackage") == pkg
    assert_watchdog_handover(dev)


@pytest.mark.parametrize("count", [6, 10000])
def test_packages_with_any_number_of_inner_files_are_accepted(make_device, count):
    dev = make_device()
    dev.write("/tmp/ramdisk/udpackage", extra_inner_files(count - len(standard_contents())))
    r = run(dev, WATCHDOG)
    assert r.returncode == 1
    assert persistent_log(dev)[-2:] == ["Successful firmware upgrade", ""]
    assert standins.argv_calls(dev, "validator") == [["/tmp/rootcheck", "/tmp/filesystem.db"]]
    assert dict(standins.records(dev, "validator"))["database"] == ["file"]
    assert not dev.exists("/tmp/ramdisk/udpackage")
    assert_watchdog_handover(dev)


def test_planted_links_are_replaced_not_followed(make_device):
    dev = make_device()
    dev.write("/tmp/ramdisk/udpackage", package())
    plant_links(dev)
    r = run(dev, WATCHDOG)
    assert r.returncode == 1
    assert persistent_log(dev)[-2:] == ["Successful firmware upgrade", ""]
    assert standins.argv_calls(dev, "validator") == [["/tmp/rootcheck", "/tmp/filesystem.db"]]
    assert_victims_kept(dev)


def test_forged_names_cannot_forge_log_lines(make_device):
    dev = make_device()
    forged = b"v2\n2026011 01:00:00 - forged"
    # The only candidate in the ramdisk, too small to take; the package is in /tmp/.
    dev.write("/tmp/ramdisk/ud\nforged", bytes(MIN_PACKAGE))
    data = pkgtools.build_package([pkgtools.Inner(b"", c) for c in standard_contents()]
                                  + [pkgtools.Inner(b"", bytes(26 * MIB))],
                                  **dict(HEADER_FIELDS, upgrade_name=forged,
                                         release_name=b"2.0\r\x1b[2J"))
    dev.write("/tmp/" + stale_safe_name(), data)
    r = run(dev, WATCHDOG)
    assert r.returncode == 1
    raw = dev.read("/var/log/upgrade_log").decode()
    for line in raw.split("\n")[:-1]:
        # (the validator stand-in's own line carries no stamp)
        assert line in ("", "validator stand-in ran") or STAMP.match(line), line
    log = persistent_log(dev)
    assert "Upgrade Name: v2\\n2026011 01:00:00 - forged" in log
    assert "Release Name: 2.0\\r\\x1b[2J" in log
    assert "forged" not in [m for m in log if not m.startswith("Upgrade Name: ")]
    assert "Checking /tmp/ramdisk//ud\\nforged" in r.syslog_messages()


def max_rss_kib(time_output):
    found = re.search(rb"Maximum resident set size \(kbytes\): (\d+)", time_output)
    assert found, time_output
    return int(found.group(1))


class PeakWatch(threading.Thread):
    """The largest VmHWM of processes named `comm` started below this test,
    polled from /proc every millisecond while they run."""

    def __init__(self, comm):
        super().__init__(daemon=True)
        self.comm, self.peak, self.done = comm, None, threading.Event()

    @staticmethod
    def _below_us(pid):
        for _ in range(16):
            try:
                stat = open("/proc/%d/stat" % pid, "rb").read()
            except OSError:
                return False
            pid = int(stat[stat.rindex(b")") + 2:].split()[1])
            if pid == os.getpid():
                return True
            if pid <= 1:
                return False
        return False

    def run(self):
        while not self.done.is_set():
            for entry in filter(str.isdigit, os.listdir("/proc")):
                try:
                    status = open("/proc/%s/status" % entry, "rb").read().decode(errors="replace")
                except OSError:
                    continue
                fields = dict(line.split(":", 1) for line in status.splitlines() if ":" in line)
                if fields.get("Name", "").strip() != self.comm or "VmHWM" not in fields:
                    continue
                if self._below_us(int(entry)):
                    self.peak = max(self.peak or 0, int(fields["VmHWM"].split()[0]))
            time.sleep(0.001)

    def stop(self):
        self.done.set()
        self.join()
        return self.peak


# fwinstall keeps the records of the two inner files it writes out and its
# read buffers whatever the package holds (docs/packages.md): its own peak
# resident set stays
# within this bound. GNU time's figure covers the largest process of the
# whole tree (the shell commands included), so it gets a looser one that
# still catches any growth with the number of inner files.
OWN_PEAK_BOUND_KIB = 16 * 1024
TREE_PEAK_BOUND_KIB = 32 * 1024


def test_memory_stays_bounded_whatever_the_package_holds(make_device, tmp_path):
    # 215,000 empty inner files with valid digests in 30 MiB.
    many = extra_inner_files(215000)
    dev = make_device()
    dev.write("/tmp/ramdisk/udpackage", many)
    watch = PeakWatch("fwinstall")
    watch.start()
    try:
        r = standins.session(dev, ["/usr/bin/time", "-v", "-o", "/var/fwinstall-time.txt",
                                   FWINSTALL, WATCHDOG], timeout=120)
    finally:
        own = watch.stop()
    assert not r.timed_out and r.returncode == 1, r.stderr
    assert persistent_log(dev)[-2:] == ["Successful firmware upgrade", ""]
    assert own is not None and own < OWN_PEAK_BOUND_KIB
    assert max_rss_kib(dev.read("/var/fwinstall-time.txt")) < TREE_PEAK_BOUND_KIB
    assert_watchdog_handover(dev)

    # The host tool reads such a package too, and lists every inner file (a
    # record each: its memory grows with their number, the device's does not).
    (tmp_path / "udmany").write_bytes(many)
    inspect = subprocess.run([str(vornsim.find_program("fwpack")), "inspect",
                              str(tmp_path / "udmany")],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    assert inspect.returncode == 0, inspect.stdout[-2000:]
    assert b'  215003  "last"' in inspect.stdout
    assert inspect.stdout.rstrip().endswith(b"check: ok")


# -- signatures ------------------------------------------------------------------------

def install_key(dev, public, name="release.pem"):
    dev.install(public, KEY_DIR + "/" + name, mode=0o644)


def signed_package(keys, tmp_path, key="trusted"):
    return make_package(standard_contents(), size=30 * MIB, signer=keys[key][0],
                        tmp_path=tmp_path)


def test_signed_package_with_its_key_installed(make_device, keys, tmp_path):
    dev = make_device()
    install_key(dev, keys["other"][1], "a-other.pem")
    install_key(dev, keys["trusted"][1], "b-trusted.pem")
    dev.write("/tmp/ramdisk/udpackage", signed_package(keys, tmp_path))
    r = run(dev, WATCHDOG)
    assert r.returncode == 1
    log = persistent_log(dev)
    assert "Package signature verified with /etc/vorn/package-keys/b-trusted.pem" in log
    assert log[-2:] == ["Successful firmware upgrade", ""]


def test_signed_package_without_any_key_installed_warns_and_goes_on(make_device, keys,
                                                                     tmp_path):
    dev = make_device()
    dev.write("/tmp/ramdisk/udpackage", signed_package(keys, tmp_path))
    r = run(dev, WATCHDOG)
    assert r.returncode == 1
    log = persistent_log(dev)
    assert log.count(NO_KEY_WARNING) == 1
    assert log[-2:] == ["Successful firmware upgrade", ""]


def unsigned(keys, tmp_path):
    return package()


def tampered(keys, tmp_path):
    data = signed_package(keys, tmp_path)
    return tamper(data, len(data) - 64 - 128 - 100)  # a byte of the database


def wrongly_signed(keys, tmp_path):
    return signed_package(keys, tmp_path, key="other")


@pytest.mark.parametrize("make, reason", [
    (unsigned, "the package carries no signature"),
    (tampered, "keys in /etc/vorn/package-keys verifies the signature"),
    (wrongly_signed, "keys in /etc/vorn/package-keys verifies the signature"),
])
def test_package_without_a_valid_signature_is_refused(make_device, keys, tmp_path, make,
                                                      reason):
    dev = make_device()
    install_key(dev, keys["trusted"][1])
    pkg = make(keys, tmp_path)
    dev.write("/tmp/ramdisk/udpackage", pkg)
    r = run(dev, WATCHDOG)
    assert r.returncode == 0
    log = persistent_log(dev)
    assert log[-1].startswith("Unable to parse file: ")
    assert reason in log[-1]
    assert r.commands() == START + [MOVE_BACK] + FINISH
    assert not dev.exists("/tmp/rootcheck") and not dev.exists("/tmp/filesystem.db")
    assert dev.read("/tmp/ramdisk/udpackage") == pkg
    assert dev.exists("/etc/upgrade_started")
    assert standins.records(dev, "validator") == []


def test_a_damaged_key_file_refuses_rather_than_accepts(make_device, keys, tmp_path):
    dev = make_device()
    dev.write(KEY_DIR + "/broken.pem", b"-----BEGIN PUBLIC KEY-----\nnot a key\n")
    dev.write("/tmp/ramdisk/udpackage", package())
    r = run(dev, WATCHDOG)
    assert r.returncode == 0
    assert persistent_log(dev)[-1].startswith("Unable to parse file: ")
    assert NO_KEY_WARNING not in persistent_log(dev)


# -- a whole upgrade -------------------------------------------------------------------

def fwpack(*args):
    r = subprocess.run([str(vornsim.find_program("fwpack"))] + [str(a) for a in args],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
    assert r.returncode == 0, (args, r.stderr.decode())
    return r.stdout.decode()


def test_signed_package_upgrades_the_device_with_the_real_validator(device, tmp_path):
    tree = tmp_path / "rootfs"
    (tree / "opt/app").mkdir(parents=True)
    (tree / "etc").mkdir()
    (tree / "etc/app.conf").write_bytes(b"level=2\n")
    (tree / "opt/app/run").write_bytes(b"#!/bin/sh\necho version 2\n")
    os.chmod(tree / "opt/app/run", 0o755)
    os.symlink("run", tree / "opt/app/start")
    (tmp_path / "boards.txt").write_text("board 3 sub=7\nkernel DoNotChange\nfdt DoNotChange\n"
                                         "bootloader DoNotChange\nbootloader_env DoNotChange\n")
    fwpack("manifest", tree, "-o", tmp_path / "fs.db", "--boot", tmp_path / "boards.txt")
    fwpack("keygen", "-o", tmp_path / "key")
    (tmp_path / "payload").write_bytes(bytes(26 * MIB))
    name = stale_safe_name("-v2")
    fwpack("package", "--validator", vornsim.find_program("rootcheck"), "--manifest",
           tmp_path / "fs.db", "--inner0", tmp_path / "payload", "--sign", tmp_path / "key.pem",
           "-o", tmp_path / name)

    # Flash with the installed boot images and an intact configuration sector.
    dev = manifest.new_device(device, size_mib=BIG)
    dev.install_program("fwinstall", FWINSTALL)
    standins.install(dev, watchdog_program=WATCHDOG)
    dev.write("/var/log/upgrade_log", PREVIOUS_LOG)
    dev.write("/etc/app.conf", b"level=1\n")
    dev.install(tmp_path / "key.pub.pem", KEY_DIR + "/release.pem", mode=0o644)
    dev.install(tmp_path / name, "/tmp/" + name, mode=0o644)
    r = run(dev, WATCHDOG)

    assert r.returncode == 1, r.stderr
    log = persistent_log(dev)
    assert log[0] == "previous upgrade"
    assert "Package signature verified with /etc/vorn/package-keys/release.pem" in log
    assert "IMX6 FSValidator finished successfully" in log, "\n".join(log)
    assert log[-2:] == ["Successful firmware upgrade", ""]
    assert dev.read("/etc/app.conf") == b"level=2\n"
    assert dev.read("/opt/app/run") == b"#!/bin/sh\necho version 2\n"
    assert os.stat(dev.path("/opt/app/run")).st_mode & 0o777 == 0o755
    assert os.readlink(dev.path("/opt/app/start")) == "run"
    for gone in ("/etc/upgrade_started", "/tmp/" + name, "/tmp/rootcheck", "/tmp/filesystem.db"):
        assert not dev.exists(gone), gone
    assert_watchdog_handover(dev)


def test_first_upgrade_without_an_earlier_log_is_silent_on_standard_error(make_device):
    """A device that never logged an upgrade has no /var/log/upgrade_log:
    nothing to fetch, and no complaint about it."""
    dev = make_device(previous_log=False)
    dev.write("/tmp/ramdisk/udpackage", package())
    r = run(dev, WATCHDOG)
    assert r.returncode == 1
    assert r.stderr == "", r.stderr
    assert r.commands()[:3] == START[1:]
    messages = persistent_log(dev)
    assert messages[0] == "Running cleanup to allow for upgrade"
    assert messages[-2:] == ["Successful firmware upgrade", ""]
