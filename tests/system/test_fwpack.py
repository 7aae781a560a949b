"""fwpack: manifests from root filesystem trees (judged by plain sqlite3,
lzma and hashlib, and by rootcheck on a simulated device), packages, diff,
keygen, and the failures a user meets."""
import hashlib
import lzma
import os
import signal
import sqlite3
import stat
import subprocess
import time

import pytest

import manifest as rootcheck_run
import pkgtools
import vornsim

BOARDS = """\
# the sandbox's default board: main board 3 with sub-board 7
board 3 sub=7
kernel DoNotChange
fdt DoNotChange
bootloader DoNotChange
bootloader_env DoNotChange

board 5 rev=2 mod=*   # no sub-board
kernel zImage images/zImage
fdt vorn5.dtb images/vorn5.dtb
bootloader u-boot.imx images/u-boot.imx
bootloader_env DoNotChange
"""


def fwpack(*args, check=True, timeout=300):
    r = subprocess.run([str(vornsim.find_program("fwpack"))] + [str(a) for a in args],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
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
    os.mkfifo(tree / "opt/app/pipe")
    os.mknod(tree / "opt/app/null", stat.S_IFCHR | 0o666, os.makedev(1, 3))
    os.link(tree / "etc/app.conf", tree / "opt/app/hard.conf")
    os.chmod(tree / "opt/app/run", 0o4755)
    os.chmod(tree / "opt/app/lib", 0o1777)
    r = fwpack("manifest", tree, "-o", tmp_path / "fs.db", "--boot", boards)
    err = r.stderr.decode()
    assert "/opt/app/pipe: fifo cannot be carried by the manifest; left out" in err
    assert "/opt/app/null: character device cannot be carried by the manifest; left out" in err
    assert "/opt/app/hard.conf: hard link to /etc/app.conf; stored as a separate copy" in err
    assert "/opt/app/run: set-user-ID bit dropped" in err and "(mode 4755 stored as 0755)" in err
    assert "/opt/app/lib: sticky bit dropped" in err
    db = sqlite3.connect(str(tmp_path / "fs.db"))
    paths = {p for (p,) in db.execute("SELECT path FROM files")}
    assert "/opt/app/pipe" not in paths and "/opt/app/null" not in paths
    assert {"/opt/app/hard.conf", "/etc/app.conf"} <= paths
    assert db.execute("SELECT perm FROM files WHERE path = '/opt/app/run'").fetchone() == (0o755,)
    assert db.execute("SELECT perm FROM dirs WHERE path = '/opt/app/lib'").fetchone() == (0o777,)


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
    assert fwpack("diff", dev.root, tmp_path / "fs.db").stdout.decode() == "0 changes\n"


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
