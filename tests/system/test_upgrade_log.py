"""The upgrade log /tmp/upgrade_log as the device programs write it, watched
inside a device through our probe program (sim/probe)."""
import os
import re
import time

import pytest

LOG = "/tmp/upgrade_log"
PROBE = "/usr/bin/vornprobe"
LINE = re.compile(rb"^(\d{4})(\d\d)(\d{1,2}) (\d\d):(\d\d):(\d\d) - (.*)\n\Z", re.S)


@pytest.fixture
def logdev(device, build):
    dev = device(size_mib=16)
    dev.install_program("vornprobe", PROBE)
    return dev


def stamp(t):
    """The date and time part of a line for a time.struct_time."""
    return "%d%02d%d %02d:%02d:%02d" % (t.tm_year, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min,
                                        t.tm_sec)


def log_once(dev, message, wanted_local):
    """Logs message with the device's local time set to wanted_local; returns
    the log's bytes and the stamps possible for the moment the probe ran."""
    offset = dev.set_local_time(wanted_local)
    before = int(time.time())
    r = dev.run([PROBE, "log", message])
    after = int(time.time())
    assert r.returncode == 0, r
    possible = {stamp(time.gmtime(t + offset)) for t in range(before, after + 1)}
    return dev.read(LOG), possible


@pytest.mark.parametrize("local,begins", [
    ((2024, 3, 5, 14, 7, 9), "2024035 14:07:"),     # day unpadded, month padded
    ((2024, 11, 11, 8, 0, 0), "20241111 08:00:0"),
    ((2024, 1, 5, 0, 0, 0), "2024015 00:00:0"),      # midnight
])
def test_line_form_uses_local_time_with_unpadded_day(logdev, local, begins):
    content, possible = log_once(logdev, "Removing unused 1.8 files", local)
    assert content.startswith(begins.encode())
    m = LINE.match(content)
    assert m, content
    assert content.decode().split(" - ")[0] in possible
    assert m.group(7) == b"Removing unused 1.8 files"


def test_rollover_at_year_end_keeps_the_form(logdev):
    content, possible = log_once(logdev, "x", (2023, 12, 31, 23, 59, 59))
    assert possible <= {"20231231 23:59:59", "2024011 00:00:00", "2024011 00:00:01",
                        "2024011 00:00:02", "2024011 00:00:03"}
    assert content.decode().split(" - ")[0] in possible


@pytest.mark.parametrize("message", [
    "", "100% done: %s %d %n", "tab\there \\ back", "caf\u00e9 \u2713", "- leading dash",
])
def test_message_is_written_byte_for_byte(logdev, message):
    r = logdev.run([PROBE, "log", message])
    assert r.returncode == 0, r
    line = logdev.read(LOG)
    assert line.endswith(b" - " + message.encode() + b"\n")
    assert LINE.match(line), line
    assert line.count(b"\n") == 1


@pytest.mark.parametrize("umask,mode", [(0o022, 0o644), (0o000, 0o666), (0o077, 0o600),
                                        (0o027, 0o640)])
def test_created_with_0666_less_umask(logdev, umask, mode):
    assert not logdev.exists(LOG)
    r = logdev.run([PROBE, "log", "first"], umask=umask)
    assert r.returncode == 0, r
    st = os.stat(logdev.path(LOG))
    assert st.st_mode & 0o7777 == mode
    assert LINE.match(logdev.read(LOG))


def test_existing_content_is_kept_and_lines_are_appended(logdev):
    earlier = b"2024035 14:07:09 - from the last upgrade\nno newline at the end"
    logdev.write(LOG, earlier, mode=0o600)
    r = logdev.run([PROBE, "log", "one", "two"])
    assert r.returncode == 0, r
    content = logdev.read(LOG)
    assert content.startswith(earlier)
    rest = content[len(earlier):].splitlines(keepends=True)
    assert [LINE.match(l).group(7) for l in rest] == [b"one", b"two"]
    assert os.stat(logdev.path(LOG)).st_mode & 0o7777 == 0o600  # mode of a file left alone


def test_lines_are_whole_with_several_concurrent_writers(logdev):
    writers, lines_each = 6, 400
    logdev.write(LOG, b"before\n")
    script = " ".join("%s log-many %d writer%d &" % (PROBE, lines_each, w)
                      for w in range(writers)) + " wait"
    r = logdev.sh(script, timeout=120)
    assert r.returncode == 0, r
    content = logdev.read(LOG)
    assert content.startswith(b"before\n")
    seen = {w: [] for w in range(writers)}
    for line in content[len(b"before\n"):].splitlines(keepends=True):
        m = LINE.match(line)
        assert m, line
        writer, number = re.fullmatch(rb"writer(\d+) (\d+)", m.group(7)).groups()
        seen[int(writer)].append(int(number))
    # Every line of every writer is there, whole and in its writer's order.
    assert seen == {w: list(range(lines_each)) for w in range(writers)}


def test_short_write_on_a_full_device_is_a_failure(logdev):
    # A log that ends 6 bytes before its block's end on a device with no free
    # block: only part of the line can be written.
    logdev.write(LOG, b"x" * 4090 + b"\n")
    r = logdev.sh("dd if=/dev/zero of=/tmp/fill bs=4096 2>/dev/null; sync; "
                  "dd if=/dev/zero of=/tmp/fill2 bs=1 count=8192 2>/dev/null; sync; "
                  "stat -f -c %a /")
    assert r.stdout.split() == [b"0"], r
    r = logdev.run([PROBE, "log", "this line does not fit"])
    assert r.returncode == 1, r
    assert logdev.read(LOG).startswith(b"x" * 4090 + b"\n")


def test_log_that_cannot_be_opened_is_a_failure_and_nothing_is_written(logdev):
    os.mkdir(logdev.path(LOG))
    before = sorted(os.listdir(logdev.path("/tmp")))
    r = logdev.run([PROBE, "log", "nowhere to go"])
    assert r.returncode == 1, r
    assert sorted(os.listdir(logdev.path("/tmp"))) == before
    assert os.listdir(logdev.path(LOG)) == []
    assert r.stdout == b"" and r.stderr == b""
