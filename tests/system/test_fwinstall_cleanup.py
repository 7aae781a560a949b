"""Space reclamation before an upgrade, the oldest-log operations and the
kernel version test, run one operation at a time inside the device through
fwinstall-probe."""
import os

import pytest

PROBE = "/usr/bin/fwinstall-probe"

STATIC_FILES = [
    "/tmp/filesystem.db", "/tmp/rootcheck",
    "/web/config/ifaces-dmz.asp", "/web/config/ifaces-dsl-conn-data-def.asp",
    "/web/config/ifaces-dsl-conn-data-inc.asp", "/web/config/ifaces-dsl-conn-data.asp",
    "/web/config/ifaces-dsl.asp", "/web/config/ifaces-wan.asp", "/web/config/ifaces-wls-csd.asp",
    "/web/config/ifaces-wls-pin.asp", "/web/config/ifaces-wls-pkt-adv-data.asp",
    "/web/config/ifaces-wls-pkt-adv.asp", "/web/config/ifaces-wls-pkt.asp",
    "/web/config/ifaces-wls-sms.asp", "/web/config/ifaces-wls.asp",
    "/web/status/ifaces-dsl-data.asp", "/web/status/ifaces-dsl.asp", "/web/status/ifaces-wls.asp",
    "/usr/etc/bgpd.conf.sample", "/usr/etc/bgpd.conf.sample2", "/usr/etc/ospfd.conf.sample",
    "/usr/etc/ripd.conf.sample", "/usr/etc/zebra.conf.sample", "/usr/sbin/ip6tables",
    "/usr/sbin/ip6tables-multi", "/usr/sbin/ip6tables-save", "/usr/sbin/ip6tables-restore",
]
ALL_STAGES = ["Clearing unused static files", "Clearing unused kernel modules",
              "Clearing logs files", "Clearing extra files"]
MIB = 1 << 20


@pytest.fixture
def dev(device):
    d = device(size_mib=64)
    d.install_program("fwinstall-probe", PROBE)
    return d


def probe(dev, *args):
    r = dev.run([PROBE] + [str(a) for a in args])
    assert r.returncode == 0, r
    return r.stdout.decode().splitlines()


def result_fields(line):
    return dict(field.split("=", 1) for field in line.split())


# -- stages ------------------------------------------------------------------

def plant_static_files(dev, size):
    for path in STATIC_FILES:
        dev.write(path, b"s" * size)


@pytest.mark.parametrize("planted, delta, lines, enough", [
    # Exactly the requirement: stage 0 is enough, nothing is deleted.
    (0, 0, ["Enough space existed without needing to clear files"], True),
    (MIB // 4, 0, ["Enough space existed without needing to clear files"], True),
    # The static files make the difference.
    (MIB // 4, 3 * MIB, ["Clearing unused static files",
                         "Enough space created after clearing static files"], True),
    # One byte short and nothing to delete: every stage announced, no figures.
    (0, 1, ALL_STAGES, False),
    (MIB // 4, 20 * MIB, ALL_STAGES, False),
])
def test_stages_print_their_lines_and_stop_once_space_suffices(dev, planted, delta, lines,
                                                               enough):
    if planted:
        plant_static_files(dev, planted)
    out = probe(dev, "cleanup", delta)
    result = result_fields(out[-1])
    assert result["result"] == "1"
    assert result["enough"] == ("1" if enough else "0")
    if enough:
        assert out[:-1] == lines + ["FreeSpace: " + result["free"],
                                    "Required: " + result["required"]]
        assert int(result["free"]) >= int(result["required"])
    else:
        assert out[:-1] == lines
    deleted = lines != ["Enough space existed without needing to clear files"]
    for path in STATIC_FILES:
        assert dev.exists(path) == (bool(planted) and not deleted), path


def test_stage_one_deletes_only_listed_files_and_leaves_directories(dev):
    dev.write("/usr/sbin/ip6tables-save", b"x" * MIB)
    os.makedirs(dev.path("/web/config/ifaces-wan.asp"))
    dev.write("/web/config/ifaces-wan.asp/inside", b"keep")
    dev.write("/web/config/ifaces-keep.asp", b"keep")
    dev.write("/usr/sbin/ip6tables-keep", b"keep")
    os.symlink("/usr/sbin/ip6tables-keep", dev.path("/usr/sbin/ip6tables"))
    out = probe(dev, "cleanup", 10 * MIB)
    assert out[:-1] == ALL_STAGES
    assert not dev.exists("/usr/sbin/ip6tables-save")
    # A link is removed itself; its target and unlisted neighbours stay.
    assert not os.path.lexists(dev.path("/usr/sbin/ip6tables"))
    assert dev.read("/usr/sbin/ip6tables-keep") == b"keep"
    assert dev.read("/web/config/ifaces-wan.asp/inside") == b"keep"
    assert dev.read("/web/config/ifaces-keep.asp") == b"keep"


@pytest.mark.parametrize("delta, needed", [(0, "0"), (-4096, "0"), (1, "1"), (MIB, "1")])
def test_require_cleanup_compares_free_space_with_the_requirement(dev, delta, needed):
    result = result_fields(probe(dev, "require-cleanup", delta)[-1])
    assert result["result"] == "1"
    assert result["needed"] == needed


# -- oldest log files ----------------------------------------------------------

HOME = "/home/logs/log-%s.txt.gz"
MESSAGES = "/var/log/messages.%s.gz"
SYSLOG = "/var/log/sys.log.%s.gz"

LOG_CASES = [
    # family, pattern, names present, the one that counts as oldest (None: none)
    ("home", HOME, ["00003", "00007"], "00003"),
    ("home", HOME, ["00000", "00001"], "00000"),
    ("home", HOME, ["09999"], "09999"),
    ("home", HOME, ["3", "10000", "0003"], None),
    ("messages", MESSAGES, ["3", "12"], "12"),
    ("messages", MESSAGES, ["0", "51"], None),
    ("messages", MESSAGES, ["50", "49"], "50"),
    ("messages", MESSAGES, ["1"], "1"),
    ("syslog", SYSLOG, ["3", "12"], "12"),
    ("syslog", SYSLOG, ["0", "51", "03"], None),
    ("syslog", SYSLOG, ["1", "50"], "50"),
]


def plant_logs(dev, pattern, names):
    times = {}
    for i, name in enumerate(names):
        path = pattern % name
        dev.write(path, b"log")
        times[name] = 1600000000 + 1000 * i
        os.utime(dev.path(path), (times[name], times[name]))
    return times


@pytest.mark.parametrize("family, pattern, names, oldest", LOG_CASES)
def test_find_earliest_log_reports_the_oldest_file_time(dev, family, pattern, names, oldest):
    times = plant_logs(dev, pattern, names)
    result = result_fields(probe(dev, "find-log", family)[-1])
    if oldest is None:
        assert result == {"found": "0", "time": "-1"}  # out-value untouched
    else:
        assert result == {"found": "1", "time": str(times[oldest])}


@pytest.mark.parametrize("family, pattern, names, oldest", LOG_CASES)
def test_unlink_earliest_log_deletes_exactly_the_oldest_file(dev, family, pattern, names,
                                                             oldest):
    plant_logs(dev, pattern, names)
    result = result_fields(probe(dev, "unlink-log", family)[-1])
    assert result["found"] == ("0" if oldest is None else "1")
    for name in names:
        assert dev.exists(pattern % name) == (name != oldest), name


def test_oldest_log_skips_directories_and_follows_links(dev):
    os.makedirs(dev.path(HOME % "00001"))
    dev.write("/home/logs/real", b"log")
    os.utime(dev.path("/home/logs/real"), (1500000000, 1500000000))
    os.symlink("real", dev.path(HOME % "00002"))
    dev.write(HOME % "00005", b"log")
    assert result_fields(probe(dev, "find-log", "home")[-1]) == {"found": "1",
                                                                  "time": "1500000000"}
    assert result_fields(probe(dev, "unlink-log", "home")[-1]) == {"found": "1"}
    # The link went, not what it points to; the directory stays.
    assert not os.path.lexists(dev.path(HOME % "00002"))
    assert dev.exists("/home/logs/real")
    assert dev.exists(HOME % "00001") and dev.exists(HOME % "00005")


def test_oldest_log_of_an_empty_family_is_none(dev):
    assert result_fields(probe(dev, "find-log", "messages")[-1]) == {"found": "0", "time": "-1"}
    assert result_fields(probe(dev, "unlink-log", "syslog")[-1]) == {"found": "0"}


# -- kernel version ------------------------------------------------------------

def kernel_version(dev, content, version):
    """Runs the test with /proc/version showing content (None: /proc unmounted)."""
    if content is None:
        setup = "umount /proc"
    else:
        dev.write("/tmp/version", content)
        setup = "mount --bind /tmp/version /proc/version"
    r = dev.run(["/bin/sh", "-c", setup + ' && exec "$0" kernel-version "$1"', PROBE, version])
    assert r.returncode == 0, r
    return result_fields(r.stdout.decode().splitlines()[-1])


LONG_VERSION = b"Linux version 9.9.9-vorn (builder@host) " + b"x" * 100 + b" TAILMARK #1\n"


@pytest.mark.parametrize("content, version, matches", [
    (LONG_VERSION, "9.9.9-vorn", "1"),
    (LONG_VERSION, "", "1"),
    (LONG_VERSION, "9.9.8", "0"),
    # Only the first 128 bytes count.
    (LONG_VERSION, "TAILMARK", "0"),
    (LONG_VERSION[:128], LONG_VERSION[120:128].decode(), "1"),
    # The text ends at the first NUL byte.
    (b"Linux version 1.2\0after", "after", "0"),
    (b"Linux version 1.2\0after", "1.2", "1"),
])
def test_kernel_version_is_searched_in_the_first_128_bytes(dev, content, version, matches):
    assert len(LONG_VERSION) > 128 + len(" TAILMARK")
    assert kernel_version(dev, content, version) == {"read": "1", "matches": matches}


@pytest.mark.parametrize("content, message", [
    (b"", "Unsuccessful read from /proc/version"),
    (None, "Unable to open /proc/version"),
])
def test_kernel_version_unreadable_is_logged(dev, content, message):
    assert kernel_version(dev, content, "") == {"read": "0", "matches": "0"}
    log = dev.read("/tmp/upgrade_log").decode()
    assert log.endswith(" - " + message + "\n") and log.count("\n") == 1
