"""Install rules and manual pages: `cmake --install` of the build into
staging folders (the host's tools, the device's root file system), and
fwpack's --help and --version against its manual page."""
import os
import pathlib
import re
import stat
import subprocess

import pytest

import vornsim

REPO = pathlib.Path(__file__).resolve().parents[2]
MAN = REPO / "man"


def fwpack(*args):
    return subprocess.run([str(vornsim.find_program("fwpack"))] + list(args), stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=60)


def install(staging, component, prefix, destdir=None):
    env = dict(os.environ)
    env.pop("DESTDIR", None)
    if destdir is not None:
        env["DESTDIR"] = str(destdir)
    r = subprocess.run(["cmake", "--install", str(vornsim.build_dir()), "--component", component,
                        "--prefix", prefix], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       preexec_fn=lambda: os.umask(0o077), timeout=120)
    assert r.returncode == 0, r.stdout.decode()


def installed(root):
    """path below root -> (kind, permission bits) of everything installed."""
    found = {}
    for base, dirs, files in os.walk(root):
        for name in files:
            st = os.lstat(os.path.join(base, name))
            kind = "file" if stat.S_ISREG(st.st_mode) else "other"
            found["/" + os.path.relpath(os.path.join(base, name), root)] = (kind, stat.S_IMODE(st.st_mode))
    return found


# component, --prefix, DESTDIR used, what lands where (under the staging
# folder) with its mode, and the source of each.
INSTALLS = [
    ("host", "{staging}/tools", False, {
        "/tools/bin/fwpack": (0o755, "fwpack"),
        "/tools/share/man/man1/fwpack.1": (0o644, "man/fwpack.1"),
    }),
    ("device", "/usr", True, {
        "/usr/sbin/rootcheck": (0o755, "rootcheck"),
        "/usr/sbin/fwinstall": (0o755, "fwinstall"),
        "/usr/share/man/man8/rootcheck.8": (0o644, "man/rootcheck.8"),
        "/usr/share/man/man8/fwinstall.8": (0o644, "man/fwinstall.8"),
    }),
]


@pytest.mark.parametrize("component,prefix,destdir,want", [i for i in INSTALLS], ids=[i[0] for i in INSTALLS])
def test_install_puts_each_component_in_its_place(tmp_path, component, prefix, destdir, want):
    staging = tmp_path / "staging"
    install(staging, component, prefix.format(staging=staging), staging if destdir else None)
    # Exactly these files, whatever the installing user's umask.
    assert installed(staging) == {path: ("file", mode) for path, (mode, _) in want.items()}
    for path, (_, source) in want.items():
        origin = REPO / source if source.startswith("man/") else vornsim.find_program(source)
        assert (staging / path.lstrip("/")).read_bytes() == origin.read_bytes(), path
    if component == "host":
        r = subprocess.run([str(staging / "tools/bin/fwpack"), "--version"], stdout=subprocess.PIPE, timeout=30)
        assert r.returncode == 0 and r.stdout.decode().startswith("fwpack ")


# -- fwpack --help against the manual page ------------------------------------------

OPTION = re.compile(r"(?<![\w-])(--?[a-z][a-z0-9-]*)")


def help_options(text):
    """The options a --help text lists under "options:", and those its usage
    line names."""
    usage, listed = text.split("\noptions:\n", 1)
    names = set()
    for line in listed.splitlines():
        if line.startswith("  ") and not line.startswith("   "):
            names.update(OPTION.findall(re.split(r"\s{2,}", line.strip())[0]))
    return names, set(OPTION.findall(usage.split("\n\n", 1)[0]))


def man_unescape(word):
    return word.replace("\\-", "-")


def mdoc_options(line):
    """The options an mdoc line names: the words after each Fl macro."""
    words = [man_unescape(w) for w in line.split()]
    names = set()
    for i, w in enumerate(words):
        if w in ("Fl", ".Fl") and i + 1 < len(words) and re.match(r"^-?[a-z0-9]", words[i + 1]):
            names.add("-" + words[i + 1])
    return names


def man_page_commands():
    """fwpack.1: command -> (options of its SYNOPSIS lines, options of the
    tagged list in its DESCRIPTION subsection)."""
    lines = (MAN / "fwpack.1").read_text().splitlines()
    synopsis, listed = {}, {}
    section = subsection = command = None
    for line in lines:
        if line.startswith(".Sh "):
            section, subsection, command = line[4:], None, None
        elif line.startswith(".Ss ") and section == "DESCRIPTION":
            subsection = line[4:]
            listed[subsection] = set()
        elif section == "SYNOPSIS":
            if line == ".Nm":
                command = None
            elif line.startswith(".Cm ") and command is None:
                command = line[4:]
                synopsis[command] = set()
            elif command:
                synopsis[command] |= mdoc_options(line)
        elif subsection and line.startswith(".It "):
            listed[subsection] |= mdoc_options(line)
    return synopsis, listed


def help_commands():
    out = fwpack("--help")
    assert out.returncode == 0
    return re.findall(r"^  ([a-z]+) ", out.stdout.decode(), re.M)


def test_the_manual_page_names_the_commands_fwpack_has():
    synopsis, listed = man_page_commands()
    commands = help_commands()
    assert commands == list(synopsis) == list(listed)
    r = fwpack("nosuch", "--help")
    assert r.returncode == 2 and b"unknown command nosuch" in r.stderr


@pytest.mark.parametrize("command", ["manifest", "package", "inspect", "diff", "keygen"])
def test_each_command_help_and_the_manual_page_list_the_same_options(command):
    r = fwpack(command, "--help")
    assert r.returncode == 0 and r.stderr == b""
    text = r.stdout.decode()
    assert text.startswith("usage: fwpack %s " % command)
    assert max(len(line) for line in text.splitlines()) < 80, text
    listed, in_usage = help_options(text)
    synopsis, man_listed = man_page_commands()
    assert listed, text
    # Every option is explained where it is named, in both texts.
    assert in_usage <= listed and listed - in_usage <= {"--output"}, text
    assert synopsis[command] <= man_listed[command] and man_listed[command] - synopsis[command] <= {"--output"}
    assert listed == man_listed[command]
    # "fwpack help COMMAND", "fwpack --help COMMAND" and -h anywhere among
    # the words say the same.
    for words in (["help", command], ["--help", command], [command, "some-file", "-h"]):
        assert fwpack(*words).stdout.decode() == text, words


def project_version():
    text = (REPO / "CMakeLists.txt").read_text()
    return re.search(r"^project\(\S+ VERSION ([0-9.]+)", text, re.M).group(1)


def test_version_and_overall_help():
    r = fwpack("--version")
    assert (r.returncode, r.stdout.decode(), r.stderr) == (0, "fwpack %s\n" % project_version(), b"")
    helped = fwpack("--help")
    assert helped.returncode == 0 and helped.stdout.startswith(b"usage: fwpack COMMAND")
    # Without a command: the same text on standard error, as a usage error.
    bare = fwpack()
    assert (bare.returncode, bare.stdout, bare.stderr) == (2, b"", helped.stdout)
