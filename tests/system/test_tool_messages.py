"""What the tools say when they are given the wrong thing: each message
names the file and the cause, and the exit status says the same."""
import json
import os
import subprocess

import pytest

import json_schema
import manifest as rootcheck_run
import vornsim

# Reading without the capabilities that let root read any file, so that a
# file of mode 0000 cannot be read, as for a user running fwpack.
NO_DAC = ["setpriv", "--bounding-set", "-dac_override,-dac_read_search", "--"]


@pytest.fixture(scope="module")
def work(tmp_path_factory):
    d = tmp_path_factory.mktemp("messages")
    fwpack = str(vornsim.find_program("fwpack"))
    tree = d / "rootfs"
    (tree / "etc").mkdir(parents=True)
    (tree / "etc/shadow").write_bytes(b"root:*:19000:0:99999:7:::\n")
    (tree / "etc/hostname").write_bytes(b"device\n")
    subprocess.run([fwpack, "manifest", str(tree), "-o", str(d / "fs.db")], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.chmod(tree / "etc/shadow", 0)
    subprocess.run([fwpack, "keygen", "-o", str(d / "release")], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    (d / "boards.txt").write_text("board 3\nkernel DoNotChange\n")
    (d / "empty").write_bytes(b"")
    return d


def fwpack(*args):
    return [str(vornsim.find_program("fwpack"))] + [str(a) for a in args]


def validator():
    return vornsim.find_program("rootcheck")


# id, argv (from the work folder), exit status, in stdout, in stderr
CASES = [
    ("sign-with-public-key",
     lambda d: fwpack("package", "--validator", validator(), "--manifest", d / "fs.db",
                      "--sign", d / "release.pub.pem", "-o", d / "ud-out"),
     1, [], ["release.pub.pem is a public key", "cannot sign",
             "give --sign the private key %s/release.pem"]),
    ("inspect-text-file", lambda d: fwpack("inspect", d / "boards.txt"),
     1, [], ["boards.txt (27 bytes) is neither an upgrade package",
             "does not begin with the package identity 55 DE AD BE EF 55",
             "nor a manifest database (it does not begin with \"SQLite format 3\")"]),
    ("inspect-empty-file", lambda d: fwpack("inspect", d / "empty", "--json"),
     1, [], ["empty (0 bytes) is neither an upgrade package"]),
    ("diff-unreadable-file", lambda d: NO_DAC + fwpack("diff", d / "rootfs", d / "fs.db"),
     1, ["not compared (1)", "/etc/shadow (could not be compared: Permission denied)",
         "1 files not compared"],
     ["cannot read %s/rootfs/etc/shadow: Permission denied; /etc/shadow could not be compared",
      "1 files could not be read and were not compared; the report is incomplete"]),
]


@pytest.mark.parametrize("argv,status,out,err", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_a_message_names_the_file_and_the_cause(work, argv, status, out, err):
    r = subprocess.run(argv(work), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    stdout, stderr = r.stdout.decode(), r.stderr.decode()
    assert r.returncode == status, stdout + stderr
    for text in out:
        assert text in stdout, stdout
    for text in err:
        assert (text % work if "%s" in text else text) in stderr, stderr
    if status != 0 and not out:
        assert stdout == ""


def test_diff_json_reports_an_unreadable_file_as_not_compared(work):
    r = subprocess.run(NO_DAC + fwpack("diff", work / "rootfs", work / "fs.db", "--json"),
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert r.returncode == 1, r.stderr.decode()
    doc = json.loads(r.stdout)
    json_schema.diff_report(doc)
    assert doc["matches"] is False
    shadow = [d for d in doc["differences"] if d["path"] == "/etc/shadow"]
    assert {d["aspect"] for d in shadow} == {"not-checked", "mode"}, shadow
    unread = next(d for d in shadow if d["aspect"] == "not-checked")
    assert unread["actual"] is None and len(unread["expected"]) == 40
    assert unread["detail"] == ("could not be compared: cannot read %s/rootfs/etc/shadow: "
                                "Permission denied" % work)
    assert "could not be compared" in r.stderr.decode()
    # Readable, the same tree compares in full and matches but for the mode.
    r = subprocess.run(fwpack("diff", work / "rootfs", work / "fs.db"), stdout=subprocess.PIPE)
    assert r.returncode == 0 and "not compared" not in r.stdout.decode()


@pytest.mark.parametrize("word", ["--help", "-h"])
def test_rootcheck_help_prints_the_usage_and_runs_nothing(device, word):
    dev = device()
    dev.install_program("rootcheck", rootcheck_run.ROOTCHECK)
    r = dev.run([rootcheck_run.ROOTCHECK, word])
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode().startswith("usage: rootcheck DB ")
    assert "rootcheck --verify [--json] DB" in r.stdout.decode()
    assert not dev.exists(rootcheck_run.LOG)
    assert not dev.exists("/tmp/" + word)
