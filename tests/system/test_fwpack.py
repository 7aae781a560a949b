"""fwpack: manifests from root filesystem trees (judged by plain sqlite3,
lzma and hashlib, and by rootcheck on a simulated device), packages, diff,
keygen, and the failures a user meets."""
import hashlib
import io
import lzma
import os
import pathlib
import random
import shutil
import signal
import socket
import sqlite3
import stat
import struct
import subprocess
import tarfile
import tempfile
import time

import pytest

import manifest as rootcheck_run
import pkgtools
import vornsim

BOARDS = "# the sandbox's default board: main board 3 with sub-board 7\n" + vornsim.BOARDS_UNCHANGED + """
board 5 rev=2 mod=*   # no sub-board
kernel zImage images/zImage
fdt vorn5.dtb images/vorn5.dtb
bootloader u-boot.imx images/u-boot.imx
bootloader_env DoNotChange
"""


def fwpack(*args, check=True, timeout=300, env=None):
    r = subprocess.run([str(vornsim.find_program("fwpack"))] + [str(a) for a in args],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout, env=env)
    if check and r.returncode != 0:
        raise AssertionError("fwpack %s failed (%d): %s" % (args, r.returncode, r.stderr.decode()))
    return r


def sample_tree(root):
    """A small root filesystem with what a real one holds."""
    (root / "opt/app/lib").mkdir(parents=True)
    (root / "opt/app/private").mkdir(mode=0o700)
    os.chmod(root / "opt/app/private", 0o700)
    (root / "opt/app/run").write_bytes(b"#!/bin/sh\necho run\n")
    os.chmod(root / "opt/app/run", 0o755)
    (root / "opt/app/lib/data.bin").write_bytes(os.urandom(700 * 1024))
    (root / "opt/app/lib/zeros.bin").write_bytes(bytes(3 * 1024 * 1024))
    (root / "opt/app/lib/empty").write_bytes(b"")
    (root / "opt/app/private/secret.conf").write_bytes(b"key=value\n")
    os.chmod(root / "opt/app/private/secret.conf", 0o600)
    os.symlink("run", root / "opt/app/start")
    os.symlink("/opt/app/lib", root / "opt/app/libs")
    os.symlink("/nowhere/at/all", root / "opt/app/dangling")
    (root / "etc").mkdir()
    (root / "etc/app.conf").write_bytes(b"level=3\n")
    return root


def entries(root):
    """path -> (kind, mode & 0777, content or target) for everything under root."""
    found = {}
    for base, dirs, files in os.walk(root):
        for name in dirs + files:
            host = os.path.join(base, name)
            path = "/" + os.path.relpath(host, root)
            st = os.lstat(host)
            if stat.S_ISLNK(st.st_mode):
                found[path] = ("link", None, os.readlink(host))
            elif stat.S_ISDIR(st.st_mode):
                found[path] = ("dir", st.st_mode & 0o777, None)
            else:
                with open(host, "rb") as f:
                    found[path] = ("file", st.st_mode & 0o777, f.read())
    return found


@pytest.fixture
def tree(tmp_path):
    return sample_tree(tmp_path / "rootfs")


@pytest.fixture
def boards(tmp_path):
    images = tmp_path / "images"
    images.mkdir()
    (images / "zImage").write_bytes(os.urandom(40000))
    (images / "vorn5.dtb").write_bytes(os.urandom(3000))
    (images / "u-boot.imx").write_bytes(os.urandom(9000))
    (tmp_path / "boards.txt").write_text(BOARDS)
    return tmp_path / "boards.txt"


def test_manifest_describes_the_tree(tmp_path, tree, boards):
    fwpack("manifest", tree, "-o", tmp_path / "fs.db", "--boot", boards)
    db = sqlite3.connect(str(tmp_path / "fs.db"))
    want = entries(tree)
    dirs = dict(db.execute("SELECT path, perm FROM dirs"))
    links = dict(db.execute("SELECT path, target FROM links"))
    files = {p: (perm, sha, size, blob) for p, perm, sha, size, blob in
             db.execute("SELECT path, perm, sha1sum, size, file FROM files")}
    assert dirs == {p: m for p, (k, m, _) in want.items() if k == "dir"}
    assert links == {p: t for p, (k, _, t) in want.items() if k == "link"}
    assert set(files) == {p for p, (k, _, _) in want.items() if k == "file"}
    for path, (perm, sha, size, blob) in files.items():
        content = want[path][2]
        assert perm == want[path][1], path
        assert sha == hashlib.sha1(content).hexdigest() and size == len(content), path
        assert lzma.decompress(blob, format=lzma.FORMAT_XZ) == content, path
    # Lookups by path and the board joins have their indexes.
    indexed = {row[0] for row in db.execute("SELECT tbl_name FROM sqlite_master WHERE type = 'index'")}
    assert {"dirs", "files", "links", "systemMap"} <= indexed


def test_manifest_board_tables(tmp_path, tree, boards):
    fwpack("manifest", tree, "-o", tmp_path / "fs.db", "--boot", boards)
    db = sqlite3.connect(str(tmp_path / "fs.db"))
    rows = db.execute(
        "SELECT m.mainboard_id, m.mainboard_rev, m.mainboard_mod, m.subboard_id, m.subboard_rev, "
        "m.subboard_mod, t.type, f.name, f.size, f.sha1sum, f.file FROM systemMap m "
        "JOIN systemFile f ON f.id = m.systemFileID JOIN fileType t ON t.id = m.file_type").fetchall()
    by_board = {}
    for row in rows:
        by_board.setdefault(row[:6], {})[row[6]] = row[7:]
    assert set(by_board) == {(3, None, None, 7, None, None), (5, 2, None, None, None, None)}
    for kind in ("kernel", "fdt", "bootloader", "bootloader_env"):
        assert by_board[(3, None, None, 7, None, None)][kind][:2] == ("DoNotChange", 0)
    images = tmp_path / "images"
    for kind, name in (("kernel", "zImage"), ("fdt", "vorn5.dtb"), ("bootloader", "u-boot.imx")):
        got_name, size, sha, blob = by_board[(5, 2, None, None, None, None)][kind]
        data = (images / name).read_bytes()
        assert (got_name, size, sha) == (name, len(data), hashlib.sha1(data).hexdigest())
        assert lzma.decompress(blob, format=lzma.FORMAT_XZ) == data
    assert by_board[(5, 2, None, None, None, None)]["bootloader_env"][:2] == ("DoNotChange", 0)
    # One marker row serves every board that keeps an image.
    assert db.execute("SELECT COUNT(*) FROM systemFile WHERE name = 'DoNotChange'").fetchone() == (1,)


def test_manifest_is_deterministic_whatever_the_threads(tmp_path, tree, boards):
    fwpack("manifest", tree, "-o", tmp_path / "one.db", "--boot", boards, "--threads", "1")
    fwpack("manifest", tree, "-o", tmp_path / "many.db", "--boot", boards, "--threads", "8")
    assert (tmp_path / "one.db").read_bytes() == (tmp_path / "many.db").read_bytes()


def mixed_size_tree(root):
    """Many small files with a few large ones scattered through the path order,
    so that the order the files are compressed in differs from the order of
    the rows."""
    for i in range(120):
        folder = root / ("d%02d" % (i % 7))
        folder.mkdir(parents=True, exist_ok=True)
        size = (2 * 1024 * 1024 + i * 4096) if i % 37 == 5 else (i * 97) % 5000
        (folder / ("f%03d" % i)).write_bytes(os.urandom(size // 2) + bytes(size - size // 2))
    return root


def test_manifest_rows_stay_in_path_order_whatever_the_threads(tmp_path):
    root = mixed_size_tree(tmp_path / "rootfs")
    outputs = []
    for threads in ("1", "3", "16"):
        out = tmp_path / ("fs%s.db" % threads)
        fwpack("manifest", root, "-o", out, "--threads", threads)
        outputs.append(out.read_bytes())
    assert outputs[1:] == outputs[:1] * 2
    db = sqlite3.connect(str(tmp_path / "fs3.db"))
    rows = list(db.execute("SELECT path, sha1sum, file FROM files ORDER BY rowid"))
    want = entries(root)
    assert [p for p, _, _ in rows] == sorted(p for p, (k, _, _) in want.items() if k == "file")
    for path, sha, blob in rows:
        assert sha == hashlib.sha1(want[path][2]).hexdigest(), path
        assert lzma.decompress(blob, format=lzma.FORMAT_XZ) == want[path][2], path


def test_manifest_warns_about_what_it_cannot_carry(tmp_path, tree, boards):
    """Sockets, attributes of other namespaces and attributes of links: one
    warning naming each path; everything else is carried (see the capture
    tests below)."""
    sock = socket.socket(socket.AF_UNIX)
    sock.bind(str(tree / "opt/app/control"))
    sock.close()
    os.setxattr(tree / "etc/app.conf", "trusted.origin", b"build")
    r = fwpack("manifest", tree, "-o", tmp_path / "fs.db", "--boot", boards)
    err = r.stderr.decode()
    assert "/opt/app/control: socket cannot be carried by the manifest; left out" in err
    assert "/etc/app.conf: extended attribute trusted.origin cannot be carried by the manifest; left out" in err
    # and the third: board 5's new bootloader will erase its kept environment
    assert "3 warnings" in r.stdout.decode()
    db = sqlite3.connect(str(tmp_path / "fs.db"))
    tables = ("files", "dirs", "links", "nodes", "hardlinks")
    assert not any(db.execute("SELECT 1 FROM %s WHERE path = '/opt/app/control'" % t).fetchall() for t in tables)
    assert db.execute("SELECT name FROM xattrs").fetchall() == []


ERASED_ENVIRONMENT = ("fwpack: warning: %s gives a new bootloader and keeps the environment (bootloader_env "
                      "DoNotChange): wherever the bootloader is written, the device's environment will be erased "
                      "and the new bootloader will start from its built-in environment; give an environment "
                      "image to keep settings")
NEW_BOOTLOADER, NEW_ENVIRONMENT, KEEP = "u-boot.imx images/u-boot.imx", "u-boot.env images/u-boot.env", "DoNotChange"

# Board files as (board line, bootloader, environment) per variant, and the
# variants warned about.
KEPT_ENVIRONMENT_BOARDS = [
    ("new bootloader, kept environment", [("board 5 rev=2", NEW_BOOTLOADER, KEEP)], ["board 5 rev=2"]),
    ("kept bootloader, kept environment", [("board 5 rev=2", KEEP, KEEP)], []),
    ("both new", [("board 5 rev=2", NEW_BOOTLOADER, NEW_ENVIRONMENT)], []),
    ("kept bootloader, new environment", [("board 5 rev=2", KEEP, NEW_ENVIRONMENT)], []),
    ("each board on its own", [("board 3 sub=7", NEW_BOOTLOADER, KEEP), ("board 5 rev=2", NEW_BOOTLOADER,
                                NEW_ENVIRONMENT), ("board 6", NEW_BOOTLOADER, KEEP)], ["board 3 sub=7", "board 6"]),
]


def environment_warnings(stderr):
    return [line for line in stderr.decode().splitlines() if "keeps the environment" in line]


def boot_images(folder):
    images = folder / "images"
    images.mkdir(exist_ok=True)
    for name, size in (("zImage", 40000), ("vorn5.dtb", 3000), ("u-boot.imx", 9000), ("u-boot.env", 8192)):
        (images / name).write_bytes(os.urandom(size))


@pytest.mark.parametrize("variants,warned", [b[1:] for b in KEPT_ENVIRONMENT_BOARDS],
                         ids=[b[0] for b in KEPT_ENVIRONMENT_BOARDS])
def test_a_new_bootloader_with_a_kept_environment_is_warned_about(tmp_path, tree, variants, warned):
    """manifest, and inspect of the manifest and of a package holding it,
    each warn once per board whose new bootloader will erase the
    environment it keeps; the manifest is written all the same."""
    boot_images(tmp_path)
    (tmp_path / "boards.txt").write_text("".join(
        "%s\nkernel DoNotChange\nfdt DoNotChange\nbootloader %s\nbootloader_env %s\n\n" % v for v in variants))
    want = [ERASED_ENVIRONMENT % board for board in warned]
    r = fwpack("manifest", tree, "-o", tmp_path / "fs.db", "--boot", tmp_path / "boards.txt")
    assert r.stderr.decode().splitlines() == want
    assert r.stdout.decode().endswith(", %d warnings\n" % len(want)), r.stdout
    fwpack("package", "--validator", vornsim.find_program("fwpack"), "--manifest", tmp_path / "fs.db",
           "-o", tmp_path / "udrelease")
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    for inspected in ("fs.db", "udrelease"):
        for form in ([], ["--json"]):
            r = fwpack("inspect", tmp_path / inspected, *form, env=dict(os.environ, TMPDIR=str(scratch)))
            assert environment_warnings(r.stderr) == want, (inspected, form)
    # The copy of the package's manifest that inspect reads is gone again.
    assert list(scratch.iterdir()) == []


def docs_blocks(heading):
    """The fenced blocks of docs/packages.md under a "## " heading."""
    text = (pathlib.Path(__file__).resolve().parents[2] / "docs/packages.md").read_text()
    section = text.split("\n" + heading + "\n", 1)[1].split("\n## ", 1)[0]
    return [block.split("\n", 1)[1] for block in section.split("```")[1::2]]


def test_the_board_file_examples_of_the_docs_run_as_written(tmp_path, tree):
    """The board file of docs/packages.md, with an environment image for its
    new bootloader, gives no warning; the variant without it gives exactly
    the warning the docs show."""
    example, without_environment, warning = docs_blocks("## The board description file")
    boot_images(tmp_path)
    for name, text in (("example.txt", example), ("without.txt", without_environment)):
        (tmp_path / name).write_text(text)
    r = fwpack("manifest", tree, "-o", tmp_path / "example.db", "--boot", tmp_path / "example.txt")
    assert r.stderr == b"" and ", 2 boards, " in r.stdout.decode()
    r = fwpack("manifest", tree, "-o", tmp_path / "without.db", "--boot", tmp_path / "without.txt")
    assert r.stderr.decode() == warning


BAD_BOARD_FILES = [
    ("missing type", "board 3\nkernel DoNotChange\nfdt DoNotChange\nbootloader DoNotChange\n",
     "line 1: board 3 names no bootloader_env image"),
    ("twice", "board 3\nkernel DoNotChange\nkernel DoNotChange\n", "line 3: board 3 names its kernel image twice"),
    ("path as name", "board 3\nkernel ../../etc/passwd x\n", "line 2: image name \"../../etc/passwd\""),
    ("image before board", "kernel DoNotChange\n", "line 1: an image line must follow a \"board\" line"),
    ("bad id", "board three\n", "line 1: \"board\" needs the main board id"),
    ("bad setting", "board 3 color=2\n", "line 1: unknown board setting \"color=2\""),
    ("missing image file", "board 3\nkernel zImage nothere\nfdt DoNotChange\nbootloader DoNotChange\n"
     "bootloader_env DoNotChange\n", "nothere, is not a readable file"),
    ("same board twice", ("board 3\n" + "".join("%s DoNotChange\n" % t for t in
                          ("kernel", "fdt", "bootloader", "bootloader_env"))) * 2,
     "line 6: board 3 and board 3 on line 1 both match one board"),
    ("empty", "# nothing\n", "the board file describes no board"),
]


@pytest.mark.parametrize("name,text,error", BAD_BOARD_FILES, ids=[b[0] for b in BAD_BOARD_FILES])
def test_bad_board_file_is_refused_with_its_line(tmp_path, tree, name, text, error):
    (tmp_path / "boards.txt").write_text(text)
    r = fwpack("manifest", tree, "-o", tmp_path / "fs.db", "--boot", tmp_path / "boards.txt", check=False)
    assert r.returncode == 1
    assert error in r.stderr.decode()
    assert list(tmp_path.glob("fs.db*")) == []


def test_bad_input_fails_clearly_and_leaves_no_output(tmp_path, tree, boards):
    r = fwpack("manifest", tmp_path / "absent", "-o", tmp_path / "fs.db", check=False)
    assert r.returncode == 1 and b"cannot read the folder" in r.stderr
    r = fwpack("package", "--validator", tmp_path / "absent", "--manifest", boards, "-o", tmp_path / "ud1",
               check=False)
    assert r.returncode == 1 and b"cannot read" in r.stderr
    r = fwpack("package", "--validator", boards, "--manifest", boards, "-o", tmp_path / "ud1", check=False)
    assert r.returncode == 1 and b"is not an SQLite database" in r.stderr
    r = fwpack("package", "--validator", boards, "--manifest", boards, "--upgrade-name", "x" * 33,
               "-o", tmp_path / "ud1", check=False)
    assert r.returncode == 2 and b"--upgrade-name holds at most 32 bytes" in r.stderr
    r = fwpack("frobnicate", check=False)
    assert r.returncode == 2
    assert [p.name for p in tmp_path.iterdir() if p.name.startswith(("fs.db", "ud1"))] == []


def test_no_space_for_the_output_leaves_nothing_behind(tmp_path, device, boards):
    big = tmp_path / "bigroot"
    (big / "data").mkdir(parents=True)
    for i in range(3):
        (big / "data" / ("r%d" % i)).write_bytes(os.urandom(6 * 1024 * 1024))
    dev = device(size_mib=16)
    out = dev.path("/tmp/fs.db")
    r = fwpack("manifest", big, "-o", out, "--boot", boards, check=False)
    assert r.returncode == 1
    assert b"full" in r.stderr or b"No space" in r.stderr, r.stderr
    assert [p.name for p in out.parent.iterdir() if p.name.startswith("fs.db")] == []


def test_interrupted_package_leaves_nothing_behind(tmp_path, tree, boards):
    fwpack("manifest", tree, "-o", tmp_path / "fs.db", "--boot", boards)
    with open(tmp_path / "huge", "wb") as f:
        f.truncate(3 << 30)  # sparse: slow enough to interrupt, nothing on disk
    proc = subprocess.Popen([str(vornsim.find_program("fwpack")), "package", "--validator", str(tmp_path / "huge"),
                             "--manifest", str(tmp_path / "fs.db"), "-o", str(tmp_path / "udhuge")],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        while proc.poll() is None and not list(tmp_path.glob("udhuge*")):
            time.sleep(0.01)
        proc.send_signal(signal.SIGINT)
        assert proc.wait(timeout=60) == -signal.SIGINT
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert list(tmp_path.glob("udhuge*")) == []


def test_package_round_trip_and_signing_with_an_encrypted_key(tmp_path, tree, boards):
    (tmp_path / "pass").write_text("correct horse\n")
    fwpack("keygen", "-o", tmp_path / "key", "--passphrase-file", tmp_path / "pass")
    assert stat.S_IMODE(os.stat(tmp_path / "key.pem").st_mode) == 0o600
    assert b"ENCRYPTED" in (tmp_path / "key.pem").read_bytes()
    r = fwpack("keygen", "-o", tmp_path / "key", check=False)
    assert r.returncode == 1 and b"never replaces a key" in r.stderr

    fwpack("manifest", tree, "-o", tmp_path / "fs.db", "--boot", boards)
    validator = vornsim.find_program("fwpack")  # any program will do as the packed validator
    args = ["package", "--validator", validator, "--manifest", tmp_path / "fs.db", "-o", tmp_path / "udsigned",
            "--sign", tmp_path / "key.pem"]
    r = fwpack(*args, check=False)
    assert r.returncode == 1 and b"needs --passphrase-file" in r.stderr
    assert not (tmp_path / "udsigned").exists()
    fwpack(*args, "--passphrase-file", tmp_path / "pass")
    pkg = pkgtools.read_package(tmp_path / "udsigned")
    assert pkg.inners[2].content == validator.read_bytes()
    assert pkg.inners[3].content == (tmp_path / "fs.db").read_bytes()
    keys = tmp_path / "keys"
    keys.mkdir()
    os.link(tmp_path / "key.pub.pem", keys / "key.pem")
    out = fwpack("inspect", tmp_path / "udsigned", "--keys", keys).stdout.decode()
    assert "signature: valid" in out


def test_inspect_manifest_shows_counts_and_boards(tmp_path, tree, boards):
    fwpack("manifest", tree, "-o", tmp_path / "fs.db", "--boot", boards)
    out = fwpack("inspect", tmp_path / "fs.db").stdout.decode()
    assert "directories  5\n" in out and "files        6 " in out and "links        3\n" in out
    assert "board 3 rev=* mod=* sub=7 subrev=* submod=*" in out
    assert "board 5 rev=2 mod=* sub=* subrev=* submod=*" in out
    assert "kernel          zImage, 40000 bytes" in out


@pytest.mark.parametrize("command, table, column", [
    ("diff", "files", "sha1sum"),
    ("diff", "links", "target"),
    ("inspect", "systemFile", "name"),
])
def test_a_table_read_only_in_part_fails_the_command(tmp_path, tree, boards, command, table,
                                                     column):
    """A value beyond the reader's 64 KiB bound stops SQLite at its row: the
    command must say so, not report what it read before that row."""
    db = tmp_path / "fs.db"
    fwpack("manifest", tree, "-o", db, "--boot", boards)
    c = sqlite3.connect(db)
    c.execute("UPDATE %s SET %s = ? WHERE rowid = (SELECT max(rowid) FROM %s)"
              % (table, column, table), ("x" * 70000,))
    c.commit()
    c.close()
    r = fwpack(*([command, tree, db] if command == "diff" else [command, db]), check=False)
    assert r.returncode != 0, r.stdout.decode()
    assert "too big" in r.stderr.decode()


def test_diff_groups_what_rootcheck_would_change(tmp_path, tree, boards):
    fwpack("manifest", tree, "-o", tmp_path / "fs.db", "--boot", boards)
    assert fwpack("diff", tree, tmp_path / "fs.db").stdout.decode() == "0 changes\n"
    os.chmod(tree / "opt/app/run", 0o700)
    (tree / "etc/app.conf").write_bytes(b"level=4\n")
    (tree / "opt/app/lib/empty").unlink()
    os.unlink(tree / "opt/app/start")
    os.symlink("elsewhere", tree / "opt/app/start")
    os.unlink(tree / "opt/app/libs")
    (tree / "opt/app/private/secret.conf").unlink()
    os.rmdir(tree / "opt/app/private")
    out = fwpack("diff", tree, tmp_path / "fs.db").stdout.decode()
    assert out == ("directories (1)\n  create /opt/app/private (0700)\n"
                   "files (3)\n  replace /etc/app.conf (content differs)\n  add /opt/app/lib/empty (0 bytes)\n"
                   "  add /opt/app/private/secret.conf (10 bytes)\n"
                   "permissions (1)\n  /opt/app/run 0700 -> 0755\n"
                   "links (2)\n  create /opt/app/libs -> /opt/app/lib\n"
                   "  retarget /opt/app/start: elsewhere -> run\n"
                   "7 changes\n")


def test_rootcheck_brings_an_empty_device_to_the_tree(tmp_path, tree, device):
    (tmp_path / "boards.txt").write_text(BOARDS.split("\n\n")[0] + "\n")
    fwpack("manifest", tree, "-o", tmp_path / "fs.db", "--boot", tmp_path / "boards.txt")
    dev = rootcheck_run.new_device(device)
    before = fwpack("diff", dev.root, tmp_path / "fs.db").stdout.decode()
    assert "  add /opt/app/run (19 bytes)\n" in before and "  create /opt/app/libs -> /opt/app/lib\n" in before

    dev.install(tmp_path / "fs.db", rootcheck_run.DATABASE)
    run = rootcheck_run.run(dev)
    assert run.status == 0, run
    for path, (kind, mode, data) in entries(tree).items():
        host = dev.path(path)
        st = os.lstat(host)
        if kind == "link":
            assert os.readlink(host) == data, path
        elif kind == "dir":
            assert stat.S_ISDIR(st.st_mode) and st.st_mode & 0o777 == mode, path
        else:
            assert stat.S_ISREG(st.st_mode) and st.st_mode & 0o777 == mode, path
            assert host.read_bytes() == data, path
    # Nothing to change; what the device has beyond the tree is listed as kept.
    after = fwpack("diff", dev.root, tmp_path / "fs.db").stdout.decode().split("\n")
    assert after[-2:] == ["0 changes", ""]
    kept = [line[2:] for line in after[1:-2]]
    assert after[0] == "kept: not in the manifest (%d)" % len(kept)
    on_device = {"/" + os.path.relpath(os.path.join(base, name), dev.root)
                 for base, dirs, files in os.walk(dev.root) for name in dirs + files}
    assert set(kept) == on_device - set(entries(tree))


def test_rootcheck_installs_the_boot_images_the_board_file_names(tmp_path, tree, boards, device):
    fwpack("manifest", tree, "-o", tmp_path / "fs.db", "--boot", boards)
    no_sub_board = {"board": 5, "board_rev": 2, "board_mod": 1,
                    "sub_board": None, "sub_board_rev": None, "sub_board_mod": None}
    dev = rootcheck_run.new_device(device, board=no_sub_board)
    dev.install(tmp_path / "fs.db", rootcheck_run.DATABASE)
    run = rootcheck_run.run(dev)
    assert run.status == 0, run
    for line in ("Attempting to write /tmp/u-boot.imx with fileLength", "BootloaderEnvFromDB: Do Not Change",
                 "Updated kernel", "Updated DTB/FDT", "Successfully wrote new bootloader"):
        assert any(m.startswith(line) for m in run.messages), (line, run)


# -- the root-filesystem extension: what a real tree holds -------------------

# A file capability as setcap writes it (version 2, cap_net_raw permitted
# and effective).
CAPABILITY = bytes.fromhex("0100000200200000000000000000000000000000")
DEFAULT_MOUNTS = ("/dev", "/proc", "/sys", "/run", "/tmp", "/boot")
EXTENSION_TABLES = ("dirs", "files", "links", "nodes", "hardlinks", "xattrs", "mountPoints", "manifestInfo")


@pytest.fixture
def attr_dir(tmp_path, device):
    """A folder on a file system that keeps security. and user. attributes
    and ACLs: tmp_path when it does, else the sandbox's ext4 image."""
    probe = tmp_path / "probe"
    probe.write_bytes(b"")
    try:
        os.setxattr(probe, "security.capability", CAPABILITY)
        os.setxattr(probe, "user.probe", b"1")
        os.setxattr(probe, "system.posix_acl_access", posix_acl(
            (ACL_USER_OBJ, 6, ACL_UNDEFINED_ID), (ACL_GROUP_OBJ, 4, ACL_UNDEFINED_ID),
            (ACL_OTHER, 4, ACL_UNDEFINED_ID)))
        return tmp_path
    except OSError:
        base = device().path("/srv/fwpack")
        base.mkdir(parents=True)
        return base
    finally:
        probe.unlink()


def rich_tree(root):
    """A root filesystem with every attribute the extension carries, and
    what it cannot carry."""
    for d in ("usr/bin", "var/tmp", "etc", "srv", "dev", "proc/1", "run/lock"):
        (root / d).mkdir(parents=True)
    su = root / "usr/bin/su"
    su.write_bytes(b"#!/bin/sh\nexec id\n")
    os.chmod(su, 0o4755)
    shadow = root / "etc/gshadow"
    shadow.write_bytes(b"root:*::\n")
    os.chown(shadow, 0, 42)
    os.chmod(shadow, 0o640)
    os.chown(root / "var/tmp", 3, 4)
    os.chmod(root / "var/tmp", 0o1777)
    os.chmod(root / "run/lock", 0o1777)
    wall = root / "usr/bin/wall"
    wall.write_bytes(b"wall")
    os.chown(wall, 0, 5)
    os.chmod(wall, 0o2755)
    ping = root / "usr/bin/ping"
    ping.write_bytes(os.urandom(3000))
    os.chmod(ping, 0o755)
    os.setxattr(ping, "security.capability", CAPABILITY)
    (root / "etc/Főtanúsítvány.crt").write_bytes(b"cert")  # a name a pax header gives in UTF-8
    motd = root / "etc/motd"
    motd.write_bytes(b"hello\n")
    os.setxattr(motd, "user.origin", b"build\x00\xff")
    os.setxattr(root / "srv", "user.kind", b"data")
    # The pair's first name in byte order is made second, so that the files
    # row is not simply the name read first.
    (root / "usr/bin/zz-tool").write_bytes(b"tool\n" * 100)
    os.setxattr(root / "usr/bin/zz-tool", "user.shared", b"inode")
    os.link(root / "usr/bin/zz-tool", root / "usr/bin/aa-tool")
    os.mknod(root / "srv/null", stat.S_IFCHR | 0o666, os.makedev(1, 3))
    os.chmod(root / "srv/null", 0o666)
    os.mknod(root / "srv/disk", stat.S_IFBLK | 0o660, os.makedev(8, 1))
    os.chown(root / "srv/disk", 0, 6)
    os.chmod(root / "srv/disk", 0o660)
    os.mkfifo(root / "srv/pipe")
    os.chown(root / "srv/pipe", 7, 8)
    os.chmod(root / "srv/pipe", 0o620)
    os.symlink("su", root / "usr/bin/su-link")
    os.lchown(root / "usr/bin/su-link", 9, 10)
    os.mknod(root / "dev/console", stat.S_IFCHR | 0o600, os.makedev(1, 7))
    (root / "proc/1/status").write_bytes(b"State: R\n")
    sock = socket.socket(socket.AF_UNIX)
    sock.bind(str(root / "srv/control"))
    sock.close()
    return root


def judged_tree(root, mounts=DEFAULT_MOUNTS):
    """The rows the extension must hold for root, from stat(1), getfattr(1)
    and readlink: {table: set of row tuples}."""
    paths = []
    for base, dirs, files in os.walk(root):
        for name in sorted(dirs + files):
            paths.append(os.path.join(base, name))
    device = {h: "/" + os.path.relpath(h, root) for h in paths}
    paths = [h for h in paths if not any(device[h].startswith(m + "/") for m in mounts)]
    out = subprocess.run(["stat", "-c", "%n|%f|%u|%g|%i|%h|%t|%T"] + paths, stdout=subprocess.PIPE,
                         check=True).stdout.decode()
    xattrs = {}
    dump = subprocess.run(["getfattr", "-h", "-d", "-m", "-", "-e", "hex", "--absolute-names"] + paths,
                          stdout=subprocess.PIPE, check=True).stdout.decode()
    current = None
    for line in dump.splitlines():
        if line.startswith("# file: "):
            current = line[len("# file: "):]
        elif "=" in line and current:
            name, value = line.split("=", 1)
            if name.startswith(("security.", "user.")):
                xattrs.setdefault(current, []).append((name, bytes.fromhex(value[2:])))
    rows = {t: set() for t in EXTENSION_TABLES}
    inodes = {}
    for line in out.splitlines():
        host, mode, uid, gid, ino, nlink, major, minor = line.split("|")
        mode, uid, gid = int(mode, 16), int(uid), int(gid)
        path, kind, bits = device[host], stat.S_IFMT(mode), mode & 0o7777
        if kind == stat.S_IFDIR:
            rows["dirs"].add((path, bits & 0o777, bits, uid, gid))
        elif kind == stat.S_IFREG:
            inodes.setdefault(ino, []).append((path, host, bits, uid, gid))
            continue
        elif kind == stat.S_IFLNK:
            rows["links"].add((path, os.readlink(host), uid, gid))
            continue
        elif kind in (stat.S_IFCHR, stat.S_IFBLK, stat.S_IFIFO):
            name = {stat.S_IFCHR: "char", stat.S_IFBLK: "block", stat.S_IFIFO: "fifo"}[kind]
            rows["nodes"].add((path, name, int(major, 16), int(minor, 16), bits, uid, gid))
        else:
            continue  # a socket: left out
        for name, value in xattrs.get(host, []):
            rows["xattrs"].add((path, name, value))
    for names in inodes.values():
        names.sort()
        path, host, bits, uid, gid = names[0]
        data = open(host, "rb").read()
        rows["files"].add((path, bits & 0o777, bits, uid, gid, hashlib.sha1(data).hexdigest(), len(data)))
        rows["hardlinks"] |= {(other, path) for other, *_ in names[1:]}
        for name, value in xattrs.get(host, []):
            rows["xattrs"].add((path, name, value))
    rows["mountPoints"] = {(m,) for m in mounts if os.path.isdir(root / m.lstrip("/"))
                           and not os.path.islink(root / m.lstrip("/"))}
    rows["manifestInfo"] = {("rootfs", "1")}
    return rows


def manifest_rows(db_path):
    """The same tables as judged_tree gives them, read with plain sqlite3."""
    db = sqlite3.connect(str(db_path))
    return {
        "dirs": set(db.execute("SELECT path, perm, mode, uid, gid FROM dirs")),
        "files": set(db.execute("SELECT path, perm, mode, uid, gid, sha1sum, size FROM files")),
        "links": set(db.execute("SELECT path, target, uid, gid FROM links")),
        "nodes": set(db.execute("SELECT path, kind, major, minor, mode, uid, gid FROM nodes")),
        "hardlinks": set(db.execute("SELECT path, target FROM hardlinks")),
        "xattrs": set(db.execute("SELECT path, name, value FROM xattrs")),
        "mountPoints": set(db.execute("SELECT path FROM mountPoints")),
        "manifestInfo": set(db.execute("SELECT name, value FROM manifestInfo")),
    }


def all_rows(db_path):
    """Every row of the tree's tables in insertion order, blobs included."""
    db = sqlite3.connect(str(db_path))
    return {t: db.execute("SELECT * FROM %s ORDER BY rowid" % t).fetchall() for t in EXTENSION_TABLES}


def test_manifest_captures_what_stat_and_getfattr_report(tmp_path, attr_dir, boards):
    root = rich_tree(attr_dir / "rootfs")
    r = fwpack("manifest", root, "-o", tmp_path / "fs.db", "--boot", boards)
    assert "/srv/control: socket cannot be carried by the manifest; left out" in r.stderr.decode()
    want = judged_tree(root)
    got = manifest_rows(tmp_path / "fs.db")
    for table in EXTENSION_TABLES:
        assert got[table] == want[table], table
    # What the judge found is what the tree was made with.
    assert ("/usr/bin/su", 0o755, 0o4755, 0, 0) == next(r[:5] for r in got["files"] if r[0] == "/usr/bin/su")
    assert ("/var/tmp", 0o777, 0o1777, 3, 4) in got["dirs"]
    assert ("/usr/bin/ping", "security.capability", CAPABILITY) in got["xattrs"]
    assert got["hardlinks"] == {("/usr/bin/zz-tool", "/usr/bin/aa-tool")}
    assert ("/srv/null", "char", 1, 3, 0o666, 0, 0) in got["nodes"]
    assert got["mountPoints"] == {("/dev",), ("/proc",), ("/run",)}
    assert not any(p.startswith(("/dev/", "/proc/", "/run/")) for t in ("files", "dirs", "nodes")
                   for p, *_ in got[t])
    # A reader of the base format sees perm = mode & 0777 and the content.
    db = sqlite3.connect(str(tmp_path / "fs.db"))
    for path, perm, blob in db.execute("SELECT path, perm, file FROM files"):
        assert lzma.decompress(blob) == (root / path.lstrip("/")).read_bytes(), path
    assert db.execute("SELECT COUNT(*) FROM dirs WHERE perm != mode & 511").fetchone() == (0,)


TAR_COMPRESSIONS = [("tar", []), ("tar.gz", ["--gzip"]), ("tar.xz", ["--xz"]), ("tar.zst", ["--zstd"])]


@pytest.mark.parametrize("ending,flags", TAR_COMPRESSIONS, ids=[c[0] for c in TAR_COMPRESSIONS])
def test_tarball_gives_the_rows_of_its_folder(tmp_path, attr_dir, boards, ending, flags):
    root = rich_tree(attr_dir / "rootfs")
    tarball = tmp_path / ("rootfs." + ending)
    subprocess.run(["tar", "--xattrs", "--xattrs-include=*", "--numeric-owner"] + flags +
                   ["-C", str(root), "-cf", str(tarball), "."], check=True, stderr=subprocess.PIPE)
    fwpack("manifest", root, "-o", tmp_path / "folder.db", "--boot", boards)
    r = fwpack("manifest", tarball, "-o", tmp_path / "tarball.db", "--boot", boards)
    assert all_rows(tmp_path / "tarball.db") == all_rows(tmp_path / "folder.db")
    assert list(tmp_path.glob("tarball.db.tree-*")) == [], "the spooled contents stay behind"
    # the board file's warning about board 5's kept environment, and none about the tree
    assert r.stderr.decode().splitlines() == [ERASED_ENVIRONMENT % "board 5 rev=2"], r.stderr


# POSIX ACL in its extended attribute form: version 2, then (tag, perm, id)
# entries, little-endian.
ACL_USER_OBJ, ACL_USER, ACL_GROUP_OBJ, ACL_MASK, ACL_OTHER = 0x01, 0x02, 0x04, 0x10, 0x20
ACL_UNDEFINED_ID = 0xFFFFFFFF


def posix_acl(*entries):
    return struct.pack("<I", 2) + b"".join(struct.pack("<HHI", tag, perm, ident)
                                           for tag, perm, ident in entries)


def tree_for_tarballs(root):
    """rich_tree, plus what tarball readers have turned into something else:
    a file whose ACL mask (its mode's group bits, rw-) differs from the
    ACL's owning-group entry (r--), and a name in decomposed UTF-8."""
    rich_tree(root)
    shared = root / "etc/shared.conf"
    shared.write_bytes(b"shared\n")
    os.chmod(shared, 0o640)
    os.setxattr(shared, "system.posix_acl_access", posix_acl(
        (ACL_USER_OBJ, 6, ACL_UNDEFINED_ID), (ACL_USER, 6, 1234), (ACL_GROUP_OBJ, 4, ACL_UNDEFINED_ID),
        (ACL_MASK, 6, ACL_UNDEFINED_ID), (ACL_OTHER, 0, ACL_UNDEFINED_ID)))
    assert stat.S_IMODE(os.lstat(shared).st_mode) == 0o660
    etc = os.path.join(os.fsencode(root), b"etc")
    with open(os.path.join(etc, b"cafe\xcc\x81.txt"), "wb") as f:
        f.write(b"decomposed\n")
    os.symlink(b"cafe\xcc\x81.txt", os.path.join(etc, b"cafe-link"))
    os.link(os.path.join(etc, b"cafe\xcc\x81.txt"), os.path.join(etc, b"caf\xc3\xa9-too.txt"))
    return root


GNU_TAR = ["tar", "--xattrs", "--xattrs-include=*", "--acls", "--numeric-owner"]
BSDTAR = ["bsdtar", "--format", "pax", "--numeric-owner"]
TARBALL_MAKERS = [
    ("gnu-tar-xattrs-acls", GNU_TAR, "tar"),
    ("gnu-tar-pax-zstd", GNU_TAR + ["--format=pax", "--zstd"], "tar.zst"),
    ("bsdtar-pax", BSDTAR, "tar"),
    ("bsdtar-pax-zstd", BSDTAR + ["--zstd"], "tar.zst"),
]


@pytest.mark.parametrize("command,ending", [m[1:] for m in TARBALL_MAKERS],
                         ids=[m[0] for m in TARBALL_MAKERS])
def test_tarballs_of_each_maker_give_the_rows_of_their_folder(tmp_path, attr_dir, boards, command, ending):
    root = tree_for_tarballs(attr_dir / "rootfs")
    tarball = tmp_path / ("rootfs." + ending)
    subprocess.run(command + ["-C", str(root), "-cf", str(tarball), "."], check=True,
                   stderr=subprocess.PIPE)
    fwpack("manifest", root, "-o", tmp_path / "folder.db", "--boot", boards)
    r = fwpack("manifest", tarball, "-o", tmp_path / "tarball.db", "--boot", boards)
    folder, got = all_rows(tmp_path / "folder.db"), all_rows(tmp_path / "tarball.db")
    for table in EXTENSION_TABLES:
        for want, have in zip(folder[table], got[table]):
            assert have == want, table
        assert len(got[table]) == len(folder[table]), table
    files = {row[0]: row for row in sqlite3.connect(str(tmp_path / "tarball.db")).execute(
        "SELECT CAST(path AS BLOB), mode FROM files")}
    assert files[b"/etc/shared.conf"][1] == 0o660
    assert b"/etc/cafe\xcc\x81.txt" in files
    links = dict(sqlite3.connect(str(tmp_path / "tarball.db")).execute(
        "SELECT CAST(path AS BLOB), CAST(target AS BLOB) FROM links"))
    assert links[b"/etc/cafe-link"] == b"cafe\xcc\x81.txt"
    # What a tarball cannot carry is the ACL alone (the boards' own warning
    # about a kept environment aside).
    warnings = [line for line in r.stderr.decode().splitlines()
                if "warning" in line and "keeps the environment" not in line]
    assert all("/etc/shared.conf: " in line for line in warnings), warnings


def tar_member(tar, name, kind=None, data=b"", target=""):
    info = tarfile.TarInfo(name)
    info.type = kind or tarfile.REGTYPE
    info.size = len(data) if info.type == tarfile.REGTYPE else 0
    info.linkname = target
    tar.addfile(info, io.BytesIO(data) if info.type == tarfile.REGTYPE else None)


BAD_TARBALLS = [
    ("climbs out", [("../payload", None, "")], "names a path outside the tree"),
    ("below a link", [("bin", tarfile.SYMTYPE, "usr/bin"), ("bin/sh", None, "")],
     "/bin/sh lies below /bin, which the tarball holds as no folder"),
    ("hard link to nothing", [("etc", tarfile.DIRTYPE, ""), ("etc/b", tarfile.LNKTYPE, "etc/a")],
     "/etc/b is a hard link to /etc/a, which no earlier member names as a file"),
]


@pytest.mark.parametrize("name,members,error", BAD_TARBALLS, ids=[b[0] for b in BAD_TARBALLS])
def test_tarball_that_no_tree_can_hold_is_refused(tmp_path, name, members, error):
    with tarfile.open(tmp_path / "bad.tar", "w", format=tarfile.PAX_FORMAT) as tar:
        for member, kind, target in members:
            tar_member(tar, member, kind, target=target)
    r = fwpack("manifest", tmp_path / "bad.tar", "-o", tmp_path / "fs.db", check=False)
    assert r.returncode == 1 and error in r.stderr.decode(), r.stderr
    assert [p.name for p in tmp_path.iterdir() if p.name.startswith("fs.db")] == []


def test_tarball_folder_named_only_by_its_members(tmp_path):
    with tarfile.open(tmp_path / "sparse.tar.gz", "w:gz", format=tarfile.PAX_FORMAT) as tar:
        tar_member(tar, "./opt/app/run", data=b"run")
    r = fwpack("manifest", tmp_path / "sparse.tar.gz", "-o", tmp_path / "fs.db")
    err = r.stderr.decode()
    for path in ("/opt", "/opt/app"):
        assert path + ": no member of the tarball describes this folder; stored as 0755 owned by 0:0" in err
    db = sqlite3.connect(str(tmp_path / "fs.db"))
    assert db.execute("SELECT path, perm, mode, uid, gid FROM dirs ORDER BY path").fetchall() == [
        ("/opt", 0o755, 0o755, 0, 0), ("/opt/app", 0o755, 0o755, 0, 0)]
    assert db.execute("SELECT path, size FROM files").fetchall() == [("/opt/app/run", 3)]


def test_tarball_names_the_device_cannot_hold_are_warned_of(tmp_path):
    """A member name of 256 bytes is a row (the format allows it) that no
    upgrade can install: the manifest is written and says so; 255 bytes are fine."""
    fits, too_long = "f" * 255, "t" * 256
    with tarfile.open(tmp_path / "long.tar", "w", format=tarfile.PAX_FORMAT) as tar:
        tar_member(tar, "./opt", tarfile.DIRTYPE)
        tar_member(tar, "./opt/" + fits, data=b"fits")
        tar_member(tar, "./opt/" + too_long, tarfile.SYMTYPE, target="x")
    r = fwpack("manifest", tmp_path / "long.tar", "-o", tmp_path / "fs.db")
    warnings = [line for line in r.stderr.decode().splitlines() if "warning" in line]
    assert [w for w in warnings if "longer than 255" in w] == [
        "fwpack: warning: /opt/%s: the name is longer than 255 bytes, which no directory on the device "
        "can hold" % too_long], r.stderr
    db = sqlite3.connect(str(tmp_path / "fs.db"))
    assert db.execute("SELECT path FROM links").fetchall() == [("/opt/" + too_long,)]
    assert db.execute("SELECT path FROM files").fetchall() == [("/opt/" + fits,)]


def test_mount_points_option_chooses_what_is_left_out(tmp_path, attr_dir):
    root = rich_tree(attr_dir / "rootfs")
    fwpack("manifest", root, "-o", tmp_path / "srv.db", "--mount-points", "/srv,/proc,/dev")
    got = manifest_rows(tmp_path / "srv.db")
    assert got == judged_tree(root, mounts=("/srv", "/proc", "/dev"))
    assert ("/run/lock", 0o777, 0o1777, 0, 0) in got["dirs"]
    assert got["mountPoints"] == {("/srv",), ("/proc",), ("/dev",)}
    # With none left out the tree's /proc and /dev contents would be rows the
    # whole-manifest check refuses: no manifest is written.
    r = fwpack("manifest", root, "-o", tmp_path / "none.db", "--mount-points", "", check=False)
    assert r.returncode == 1 and b"which belongs to the running system" in r.stderr, r.stderr
    assert [p.name for p in tmp_path.iterdir() if p.name.startswith("none.db")] == []
    for bad in ("srv", "/srv/", "/", "/a//b", "/a/../b"):
        r = fwpack("manifest", root, "-o", tmp_path / "bad.db", "--mount-points", bad, check=False)
        assert r.returncode == 2 and b"--mount-points takes absolute paths" in r.stderr, bad


FAKEROOT_SCRIPT = """
set -e
mkdir -p r/etc r/srv r/usr/bin r/dev
echo secret > r/etc/shadow
chown 0:42 r/etc/shadow
chmod 640 r/etc/shadow
echo prog > r/usr/bin/passwd
chmod 4755 r/usr/bin/passwd
ln r/usr/bin/passwd r/usr/bin/chfn
mknod r/srv/null c 1 3
chmod 666 r/srv/null
mknod r/dev/console c 1 7
"$FWPACK" manifest r -o folder.db
tar --numeric-owner -C r -cf rootfs.tar.gz --gzip .
"""


def test_fakeroot_tree_and_tarball_keep_owners_and_nodes(tmp_path):
    """A pipeline running as an ordinary user: the folder under fakeroot,
    and the tarball fakeroot's tar wrote, read without it."""
    work = pathlib.Path(tempfile.mkdtemp(prefix="fwpack-fakeroot-"))
    try:
        os.chmod(work, 0o777)
        as_user = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"]
        env = dict(os.environ, FWPACK=str(vornsim.find_program("fwpack")))
        subprocess.run(as_user + ["fakeroot", "--", "sh", "-c", FAKEROOT_SCRIPT], cwd=work, env=env,
                       check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        subprocess.run(as_user + [env["FWPACK"], "manifest", "rootfs.tar.gz", "-o", "tarball.db"], cwd=work,
                       check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        assert all_rows(work / "tarball.db") == all_rows(work / "folder.db")
        got = manifest_rows(work / "tarball.db")
        assert ("/etc/shadow", 0o640, 0o640, 0, 42) in {r[:5] for r in got["files"]}
        assert ("/usr/bin/chfn", 0o755, 0o4755, 0, 0) in {r[:5] for r in got["files"]}
        assert got["hardlinks"] == {("/usr/bin/passwd", "/usr/bin/chfn")}
        assert got["nodes"] == {("/srv/null", "char", 1, 3, 0o666, 0, 0)}
        assert got["mountPoints"] == {("/dev",)}
    finally:
        shutil.rmtree(work)


def test_large_file_blocks_are_identical_whatever_the_threads(tmp_path, device):
    """A file of several blocks: the same bytes on 1 and on 8 threads, and a
    stream a single-threaded decoder reads within 16 MiB: xz's, and
    rootcheck's on the simulated device."""
    root = tmp_path / "rootfs"
    (root / "opt").mkdir(parents=True)
    words = [os.urandom(6).hex().encode() for _ in range(4000)]
    rng = random.Random(5)
    data = b" ".join(rng.choice(words) for _ in range(800000))  # 10 MiB: three blocks
    (root / "opt/big").write_bytes(data)
    for i in range(20):
        (root / "opt" / ("small%d" % i)).write_bytes(os.urandom(100 + i))
    fwpack("manifest", root, "-o", tmp_path / "one.db", "--threads", "1")
    fwpack("manifest", root, "-o", tmp_path / "many.db", "--threads", "8")
    assert (tmp_path / "one.db").read_bytes() == (tmp_path / "many.db").read_bytes()
    blob, = sqlite3.connect(str(tmp_path / "one.db")).execute(
        "SELECT file FROM files WHERE path = '/opt/big'").fetchone()
    (tmp_path / "big.xz").write_bytes(blob)
    listing = subprocess.run(["xz", "--robot", "--list", "-vv", str(tmp_path / "big.xz")],
                             stdout=subprocess.PIPE, check=True).stdout.decode()
    fields = {line.split("\t")[0]: line.split("\t") for line in listing.splitlines()}
    assert int(fields["totals"][2]) > 1, listing  # blocks
    assert int(fields["summary"][1]) <= 16 * 1024 * 1024, listing  # memory the decoder needs
    decoded = subprocess.run(["xz", "-d", "-c", "-T1", "--memlimit-decompress=16MiB", str(tmp_path / "big.xz")],
                             stdout=subprocess.PIPE, check=True).stdout
    assert decoded == data
    (tmp_path / "boards.txt").write_text(BOARDS.split("\n\n")[0] + "\n")
    fwpack("manifest", root, "-o", tmp_path / "fs.db", "--boot", tmp_path / "boards.txt")
    # Room for the unstripped host rootcheck in /tmp beside the 10 MiB file
    # and its staging copy, whatever size the program grows to.
    dev = rootcheck_run.new_device(device, size_mib=128)
    dev.install(tmp_path / "fs.db", rootcheck_run.DATABASE)
    run = rootcheck_run.run(dev)
    assert run.status == 0, run
    assert dev.path("/opt/big").read_bytes() == data


def altered_copy(root, where):
    """The tree with one change of every attribute the extension carries."""
    # cp -a makes the nodes anew; a copy that read them would read devices.
    subprocess.run(["cp", "-a", str(root), str(where)], check=True)
    os.chmod(where / "usr/bin/su", 0o755)
    os.chmod(where / "etc/motd", 0o4644)
    os.chown(where / "etc/gshadow", 0, 0)
    os.lchown(where / "usr/bin/su-link", 0, 0)
    os.removexattr(where / "usr/bin/ping", "security.capability")
    os.setxattr(where / "etc/motd", "user.origin", b"changed")
    os.setxattr(where / "etc/gshadow", "user.extra", b"1")
    os.unlink(where / "usr/bin/aa-tool")
    shutil.copy(where / "usr/bin/zz-tool", where / "usr/bin/aa-tool")
    os.unlink(where / "srv/null")
    os.mknod(where / "srv/null", stat.S_IFCHR | 0o666, os.makedev(1, 5))
    os.chmod(where / "srv/null", 0o666)
    os.unlink(where / "srv/pipe")
    (where / "srv/pipe").mkdir()
    os.unlink(where / "usr/bin/wall")
    os.symlink("su", where / "usr/bin/wall")
    return where


DIFF_LINES = [
    "entries of another kind (2)\n  replace /srv/pipe (directory -> node)\n  replace /usr/bin/wall (link -> file)\n",
    "permissions (2)\n  /etc/motd 4644 -> 0644\n  /usr/bin/su 0755 -> 4755\n",
    "owners (2)\n  /etc/gshadow 0:0 -> 0:42\n  /usr/bin/su-link 0:0 -> 9:10\n",
    "hard links (1)\n  relink /usr/bin/zz-tool -> /usr/bin/aa-tool\n",
    "nodes (1)\n  replace /srv/null (char 1,5 -> char 1,3)\n",
    # The copy that broke the pair did not take the inode's attribute along.
    "extended attributes (4)\n  /etc/gshadow: remove user.extra\n  /etc/motd: change user.origin\n"
    "  /usr/bin/aa-tool: add user.shared\n  /usr/bin/ping: add security.capability\n",
    "12 changes\n",
]


@pytest.mark.parametrize("form", ["folder", "tarball"])
def test_diff_shows_the_attributes_of_the_extension(tmp_path, attr_dir, form):
    root = rich_tree(attr_dir / "rootfs")
    fwpack("manifest", root, "-o", tmp_path / "fs.db")
    changed = altered_copy(root, attr_dir / "changed")
    if form == "tarball":
        tarball = tmp_path / "changed.tar.xz"
        subprocess.run(["tar", "--xattrs", "--xattrs-include=*", "--numeric-owner", "--xz", "-C", str(changed),
                        "-cf", str(tarball), "."], check=True, stderr=subprocess.PIPE)
        changed = tarball
        assert fwpack("diff", tmp_path / "fs.db", tmp_path / "fs.db", check=False).returncode == 1
    out = fwpack("diff", changed, tmp_path / "fs.db").stdout.decode()
    assert out == "".join(DIFF_LINES), out
    assert fwpack("diff", root, tmp_path / "fs.db").stdout.decode() == "0 changes\n"


def test_inspect_shows_the_attributes_of_the_extension(tmp_path, attr_dir):
    root = rich_tree(attr_dir / "rootfs")
    fwpack("manifest", root, "-o", tmp_path / "fs.db")
    out = fwpack("inspect", tmp_path / "fs.db").stdout.decode()
    for part in ("  root-filesystem extension 1\n",
                 "set-user-ID, set-group-ID or sticky (3)\n  4755 /usr/bin/su\n"
                 "  2755 /usr/bin/wall\n  1777 /var/tmp\n",
                 "owners other than 0:0 (6)\n  0:42 /etc/gshadow\n  0:6 /srv/disk\n  7:8 /srv/pipe\n"
                 "  9:10 /usr/bin/su-link\n  0:5 /usr/bin/wall\n  3:4 /var/tmp\n",
                 "hard links (1)\n  /usr/bin/zz-tool = /usr/bin/aa-tool\n",
                 "nodes (3)\n  block 8,1 0660 0:6 /srv/disk\n  char 1,3 0666 0:0 /srv/null\n  fifo 0620 7:8 /srv/pipe\n",
                 "  /usr/bin/ping security.capability (20 bytes)\n",
                 "mount points (3)\n  /dev\n  /proc\n  /run\n"):
        assert part in out, (part, out)


def elf_program(tmp_path, bits, strip_option):
    """A tiny program built by the machine's compiler (no C library needed,
    so 32-bit needs no multilib), stripped by binutils' strip when asked."""
    source = tmp_path / "start.c"
    source.write_text("void _start(void) { for (;;) {} }\n")
    built = tmp_path / ("prog%d" % bits)
    subprocess.run(["gcc", "-m%d" % bits, "-nostdlib", "-static", "-g", "-o", built, source], check=True)
    if strip_option is None:
        return built
    stripped = tmp_path / ("prog%d-stripped" % bits)
    subprocess.run(["strip", strip_option, "-o", stripped, built], check=True)
    return stripped


def readelf_sections(path):
    out = subprocess.run(["readelf", "-W", "-S", path], stdout=subprocess.PIPE, check=True).stdout.decode()
    return {line.split("]", 1)[1].split()[0] for line in out.splitlines()
            if line.strip().startswith("[") and "]" in line and line.split("]", 1)[1].split()}


@pytest.mark.parametrize("bits", [32, 64])
@pytest.mark.parametrize("strip_option, named", [
    (None, [".symtab", ".debug_info"]),
    ("--strip-debug", [".symtab"]),
    ("--strip-all", []),
])
def test_package_warns_when_the_validator_is_not_stripped(tmp_path, tree, boards, bits, strip_option, named):
    validator = elf_program(tmp_path, bits, strip_option)
    sections = readelf_sections(validator)
    assert set(named) <= sections, "the fixture is not what the case means: %s" % sorted(sections)
    fwpack("manifest", tree, "-o", tmp_path / "fs.db", "--boot", boards)
    r = fwpack("package", "--validator", validator, "--manifest", tmp_path / "fs.db", "-o", tmp_path / "udpkg")
    warnings = [line for line in r.stderr.decode().splitlines() if "is not stripped" in line]
    if not named:
        assert not ({".symtab"} | {s for s in sections if s.startswith(".debug_")}) & sections
        assert warnings == [], r.stderr
        return
    assert len(warnings) == 1, r.stderr
    for name in named:
        assert name in warnings[0]
    if ".debug_info" not in named:
        assert ".debug_" not in warnings[0]
    assert pkgtools.read_package(tmp_path / "udpkg").inners[2].content == validator.read_bytes()


# -- reproducible manifests and packages -------------------------------------------

RELEASE_EPOCH = "1766000000"  # 2025-12-17 19:33:20 UTC, already 18 December at UTC+14


def reproducible_tree(root):
    """The sample tree with what could make two builds differ: a file of
    several .xz blocks, a hard link, a file whose mode the umask would cut."""
    sample_tree(root)
    rng = random.Random(16)
    low_nibbles = bytes(b & 0x0f for b in range(256))
    (root / "opt/app/lib/blocks.bin").write_bytes(rng.randbytes(9 << 20).translate(low_nibbles))
    os.link(root / "opt/app/run", root / "opt/app/run-again")
    (root / "etc/world").write_bytes(b"w\n")
    os.chmod(root / "etc/world", 0o666)
    return root


def copy_in_reverse_order(src, dst):
    """A copy of a tree made entry by entry, last name first, with new times:
    its folders list their entries in another order than the original's."""
    made = {}

    def copy_dir(s, d):
        os.mkdir(d)
        for name in sorted(os.listdir(s), reverse=True):
            sp, dp = os.path.join(s, name), os.path.join(d, name)
            st = os.lstat(sp)
            if stat.S_ISDIR(st.st_mode):
                copy_dir(sp, dp)
            elif stat.S_ISLNK(st.st_mode):
                os.symlink(os.readlink(sp), dp)
            elif (st.st_dev, st.st_ino) in made:
                os.link(made[(st.st_dev, st.st_ino)], dp)
            else:
                shutil.copyfile(sp, dp)
                os.chmod(dp, stat.S_IMODE(st.st_mode))
                made[(st.st_dev, st.st_ino)] = dp
        os.chmod(d, stat.S_IMODE(os.lstat(s).st_mode))

    copy_dir(str(src), str(dst))


def build_release(workdir, tree, boot, key, validator, threads, tz, locale, umask, reverse):
    """A manifest and a signed package made from copies of the inputs in
    workdir, with relative paths from a folder of its own, as another build
    machine would; with reverse (a folder), the tree is copied there last
    name first and named by its absolute path."""
    if reverse:
        copy_in_reverse_order(tree, reverse / "rootfs")
        rootfs = str(reverse / "rootfs")
    else:
        subprocess.run(["cp", "-a", str(tree), str(workdir / "rootfs")], check=True)
        rootfs = "../rootfs"
    subprocess.run(["cp", "-a", str(boot), str(workdir / "boot")], check=True)
    shutil.copy(key, workdir / "release.pem")
    shutil.copy(validator, workdir / "rootcheck")
    (workdir / "out").mkdir()
    env = dict(os.environ, TZ=tz, LC_ALL=locale, SOURCE_DATE_EPOCH=RELEASE_EPOCH)
    program = str(vornsim.find_program("fwpack"))
    for args in (["manifest", rootfs, "-o", "fs.db", "--boot", "../boot/boards.txt", "--threads", threads],
                 ["package", "--validator", "../rootcheck", "--manifest", "fs.db", "--sign", "../release.pem",
                  "--upgrade-name", "vorn", "-o", "udrelease"]):
        r = subprocess.run([program] + args, cwd=workdir / "out", env=env, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, preexec_fn=lambda: os.umask(umask), timeout=300)
        assert r.returncode == 0, (args, r.stderr.decode())
    return workdir / "out/fs.db", workdir / "out/udrelease"


@pytest.fixture
def tmpfs(tmp_path):
    """A folder on a file system of another kind than tmp_path's usual ext4,
    which lists a folder's entries in another order."""
    where = tmp_path / "tmpfs"
    where.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=128m", "tmpfs", str(where)], check=True)
    yield where
    subprocess.run(["umount", str(where)], check=True)


def test_same_inputs_give_byte_identical_manifest_and_package(tmp_path, tmpfs, boards):
    tree = reproducible_tree(tmp_path / "tree")
    boot = tmp_path / "boot"
    shutil.copytree(tmp_path / "images", boot / "images")
    shutil.copy(boards, boot / "boards.txt")
    fwpack("keygen", "-o", tmp_path / "release")
    validator = vornsim.find_program("fwpack")  # any program will do as the packed validator
    builds = []
    for name, threads, tz, locale, umask, reverse in (
            ("a", "1", "UTC", "C", 0o022, None),
            ("second/build/place", "7", "Pacific/Kiritimati", "C.UTF-8", 0o077, tmpfs)):
        work = tmp_path / name
        work.mkdir(parents=True)
        builds.append(build_release(work, tree, boot, tmp_path / "release.pem", validator, threads, tz, locale,
                                    umask, reverse))
    (db_a, pkg_a), (db_b, pkg_b) = builds
    for a, b in ((db_a, db_b), (pkg_a, pkg_b)):
        r = subprocess.run(["cmp", str(a), str(b)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        assert r.returncode == 0, r.stdout.decode()
    # What was compared is the whole release: the tree, its boot images,
    # the date of SOURCE_DATE_EPOCH in UTC, a signature that verifies.
    pkg = pkgtools.read_package(pkg_a)
    assert pkg.file_date == b"20251217"
    assert pkg.inners[3].content == db_a.read_bytes()
    rows = sqlite3.connect(str(db_a)).execute("SELECT COUNT(*) FROM files").fetchone()[0]
    assert rows == sum(1 for _, (k, _, _) in entries(tree).items() if k == "file") - 1  # one is a hard link
    keys = tmp_path / "keys"
    keys.mkdir()
    shutil.copy(tmp_path / "release.pub.pem", keys / "release.pem")
    assert "signature: valid" in fwpack("inspect", pkg_a, "--keys", keys).stdout.decode()


def utc_today():
    return time.strftime("%Y%m%d", time.gmtime()).encode()


# SOURCE_DATE_EPOCH (None: unset), --file-date, the header's file date or the
# start of the error.
FILE_DATES = [
    ("today without either", None, None, "today"),
    ("SOURCE_DATE_EPOCH in UTC", RELEASE_EPOCH, None, b"20251217"),
    ("the epoch itself", "0", None, b"19700101"),
    ("--file-date wins over SOURCE_DATE_EPOCH", RELEASE_EPOCH, "20240101", b"20240101"),
    ("--file-date without SOURCE_DATE_EPOCH", None, "rel-7", b"rel-7"),
    ("not a number", "next week", None, "SOURCE_DATE_EPOCH must be a whole number of seconds"),
    ("empty", "", None, "SOURCE_DATE_EPOCH must be a whole number of seconds"),
    ("negative", "-5", None, "SOURCE_DATE_EPOCH must be a whole number of seconds"),
    ("past the year 9999", "253402300800", None, "SOURCE_DATE_EPOCH must be a whole number of seconds"),
]


@pytest.mark.parametrize("epoch,option,want", [c[1:] for c in FILE_DATES], ids=[c[0] for c in FILE_DATES])
def test_file_date_comes_from_the_option_then_source_date_epoch_then_today(tmp_path, tree, epoch, option, want):
    fwpack("manifest", tree, "-o", tmp_path / "fs.db")
    env = dict(os.environ, TZ="Pacific/Kiritimati")
    env.pop("SOURCE_DATE_EPOCH", None)
    if epoch is not None:
        env["SOURCE_DATE_EPOCH"] = epoch
    args = [str(vornsim.find_program("fwpack")), "package", "--validator", str(tmp_path / "fs.db"),
            "--manifest", str(tmp_path / "fs.db"), "-o", str(tmp_path / "udpkg")]
    if option is not None:
        args += ["--file-date", option]
    before = utc_today()
    r = subprocess.run(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    if isinstance(want, str) and want != "today":
        assert r.returncode == 1 and want in r.stderr.decode(), r.stderr.decode()
        assert not (tmp_path / "udpkg").exists()
        return
    assert r.returncode == 0, r.stderr.decode()
    date = pkgtools.read_package(tmp_path / "udpkg").file_date
    assert date in ((before, utc_today()) if want == "today" else (want,))


@pytest.mark.parametrize("keys_arg", ["keys", "keys/"])
def test_inspect_names_the_key_file_as_the_folder_was_given(tmp_path, tree, keys_arg):
    fwpack("keygen", "-o", tmp_path / "release")
    (tmp_path / "keys").mkdir()
    shutil.copy(tmp_path / "release.pub.pem", tmp_path / "keys/release.pub.pem")
    fwpack("manifest", tree, "-o", tmp_path / "fs.db")
    fwpack("package", "--validator", tmp_path / "fs.db", "--manifest", tmp_path / "fs.db",
           "--sign", tmp_path / "release.pem", "-o", tmp_path / "udpkg")
    r = subprocess.run([str(vornsim.find_program("fwpack")), "inspect", "udpkg", "--keys", keys_arg],
                       cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    out = r.stdout.decode()
    assert r.returncode == 0, r.stderr.decode()
    assert "signature: valid (" in out and " keys/release.pub.pem" in out and "//" not in out, out


@pytest.mark.parametrize("filler", [None, 25 * 1024 * 1024], ids=["without filler", "25 MiB filler"])
def test_a_filler_in_inner_file_0_brings_a_small_release_to_the_size_the_device_takes(tmp_path, tree, filler):
    fwpack("manifest", tree, "-o", tmp_path / "fs.db")
    args = ["package", "--validator", tmp_path / "fs.db", "--manifest", tmp_path / "fs.db", "-o", tmp_path / "udpkg"]
    if filler is not None:
        subprocess.run(["truncate", "-s", str(filler), str(tmp_path / "filler")], check=True)
        args += ["--inner0", tmp_path / "filler"]
    r = fwpack(*args)
    size = os.path.getsize(tmp_path / "udpkg")
    warned = b"fwinstall only accepts packages larger than 26214400 bytes" in r.stderr
    assert (size > 26214400, warned) == ((True, False) if filler else (False, True)), r.stderr.decode()
    if filler:
        assert pkgtools.read_package(tmp_path / "udpkg").inners[0].content == bytes(filler)


def tar_in_reverse_order(root, tarball):
    """A tarball of root whose members come last name first (hard links
    after the file they name, as tar writes them)."""
    with tarfile.open(str(tarball), "w:gz") as tar:
        def add(host, name):
            tar.add(host, arcname=name, recursive=False)
            if os.path.isdir(host) and not os.path.islink(host):
                for child in sorted(os.listdir(host), reverse=True):
                    add(os.path.join(host, child), name + "/" + child)
        add(str(root), ".")


def test_tarballs_in_any_member_order_give_the_bytes_of_the_folder(tmp_path, boards):
    tree = reproducible_tree(tmp_path / "tree")
    subprocess.run(["tar", "--sort=name", "--numeric-owner", "-C", str(tree), "-cf", str(tmp_path / "sorted.tar"),
                    "."], check=True)
    tar_in_reverse_order(tree, tmp_path / "reversed.tar.gz")
    outputs = []
    for source in (tree, tmp_path / "sorted.tar", tmp_path / "reversed.tar.gz"):
        out = tmp_path / (source.name + ".db")
        fwpack("manifest", source, "-o", out, "--boot", boards)
        outputs.append(out.read_bytes())
    assert outputs[1:] == outputs[:1] * 2
