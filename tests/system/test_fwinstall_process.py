"""check_process and kill_process against real processes inside the device,
through fwinstall-probe. Each script starts its targets in the background of
one shell, which reaps them as soon as they end."""
import re

import pytest

PROBE = "/usr/bin/fwinstall-probe"
LONG_TAIL = "x" * 70


@pytest.fixture
def dev(device):
    d = device(size_mib=64)
    d.install_program("fwinstall-probe", PROBE)
    return d


def run_script(dev, script, timeout=60):
    r = dev.run(["/bin/sh", "-c", "PROBE=%s\n%s" % (PROBE, script)], timeout=timeout)
    assert r.returncode == 0, r
    return r.stdout.decode()


def values(out, key):
    return re.findall(r"^%s=(\S*)$" % key, out, re.M)


# Targets: a=sleep 300, b=sleep 3011, c=sleep 3012 (b and c share "sleep 301"),
# d=a shell whose command line is longer than 64 characters.
TARGETS = r'''
sleep 300 & echo a=$!
sleep 3011 & echo b=$!
sleep 3012 & echo c=$!
/bin/sh -c "sleep 300; : %s" & echo d=$!
sleep 0.2
''' % LONG_TAIL


@pytest.mark.parametrize("text, target", [
    ("sleep 300", "a"),
    # Trailing white space is not part of the text.
    ("sleep 300   ", "a"),
    ("sleep 300\n", "a"),
    ("sleep 300 \t\n ", "a"),
    # A prefix of the command line matches; the first process in /proc wins.
    ("sleep 301", "b"),
    ("sleep 3012", "c"),
    # Longer than 64 characters: compared over the whole text.
    ("/bin/sh -c sleep 300; : " + LONG_TAIL, "d"),
    ("/bin/sh -c sleep 300; : " + LONG_TAIL[:-1] + "y", None),
    # Longer than the command line, or not its beginning.
    ("sleep 3000", None),
    ("leep 300", None),
    ("sleep", "a"),
])
def test_check_process_finds_the_first_command_line_beginning_with_the_text(dev, text, target):
    out = run_script(dev, TARGETS + '$PROBE check-process "$1"\n'.replace("$1", text))
    pids = {k: values(out, k)[0] for k in "abcd"}
    # /proc lists processes in ascending order.
    assert int(pids["a"]) < int(pids["b"]) < int(pids["c"]) < int(pids["d"])
    assert values(out, "pid") == [pids[target] if target else "0"]


@pytest.mark.parametrize("text", ["", "   ", " \n\t"])
def test_check_process_without_a_command(dev, text):
    r = dev.run([PROBE, "check-process", text])
    assert r.stdout.decode() == "Util: no command specified\npid=0\n"


def test_check_process_without_proc(dev):
    out = run_script(dev, "umount /proc && rmdir /proc && $PROBE check-process sleep")
    assert out == ("Util: unable to open the /proc directory, No such file or directory\n"
                   "pid=0\n")


@pytest.mark.parametrize("wait, prefix, verbose, lines, result, status", [
    # Without wait: one SIGTERM, the result of that kill().
    ("0", "-", "1", ["Util: sending SIGTERM to sleep 305"], "0", "143"),
    ("0", "fwi", "0", [], "0", "143"),
    # With wait, a process that ends: the failed probe (-1) says it is gone.
    ("1", "fwi", "1", ["fwi: sending SIGTERM to sleep 305"], "-1", "143"),
])
def test_kill_process_terminates(dev, wait, prefix, verbose, lines, result, status):
    out = run_script(dev, '''
sleep 305 & pid=$!
sleep 0.1
$PROBE kill-process "sleep 305" %s %s %s
wait $pid; echo status=$?
''' % (wait, prefix, verbose))
    assert out.splitlines() == lines + ["result=" + result, "status=" + status]


def test_kill_process_without_a_process_signals_nothing(dev):
    out = run_script(dev, '''
sleep 306 & pid=$!
sleep 0.1
$PROBE kill-process "sleep 3060" 1 - 1
kill -0 $pid && echo alive
''')
    assert out.splitlines() == ["result=0", "alive"]


def test_kill_process_kills_a_process_that_ignores_sigterm_after_eleven_probes(dev):
    out = run_script(dev, '''
(trap '' TERM; exec sleep 307) & pid=$!
sleep 0.1
start=$(date +%s)
$PROBE kill-process "sleep 307  " 1 - 1
end=$(date +%s)
wait $pid; echo status=$?
echo elapsed=$((end - start))
''', timeout=60)
    lines = out.splitlines()
    assert lines[:4] == ["Util: sending SIGTERM to sleep 307  ",
                         "Util: sending SIGKILL to sleep 307  ",
                         "result=0", "status=137"]
    # Eleven probes one second apart before the SIGKILL.
    assert 10 <= int(values(out, "elapsed")[0]) <= 13
