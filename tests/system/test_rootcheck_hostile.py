"""rootcheck against hostile manifests and planted names: contents that
decode far beyond their size, links left under the names of the staging
copies, and a correct file larger than the free space."""
import hashlib
import lzma
import os
import sqlite3
import threading

import pytest

import flash_fixtures
from manifest import DATABASE, Manifest, new_device, run, set_compressed, sha1

MIB = 1 << 20
VICTIM = "/etc/victim"
VICTIM_CONTENT = b"the victim's own content\n"


def bomb(decoded_bytes):
    """An .xz stream of zeros: a few KiB that decode to decoded_bytes."""
    compressor = lzma.LZMACompressor(format=lzma.FORMAT_XZ, preset=0)
    zeros = bytes(MIB)
    parts = [compressor.compress(zeros) for _ in range(decoded_bytes // MIB)]
    return b"".join(parts) + compressor.flush()


def free_bytes(dev):
    st = os.statvfs(dev.path("/"))
    return st.f_bavail * st.f_frsize


def leftovers(dev, top):
    found = []
    for dirpath, dirnames, filenames in os.walk(dev.path(top)):
        found += [os.path.join(dirpath, n) for n in dirnames + filenames if n.endswith(".tmp")]
    return found


def plant_victim(dev):
    dev.write(VICTIM, VICTIM_CONTENT, mode=0o600)
    return hashlib.sha256(dev.read(VICTIM)).hexdigest()


def assert_victim_untouched(dev, digest):
    assert hashlib.sha256(dev.read(VICTIM)).hexdigest() == digest
    assert os.lstat(dev.path(VICTIM)).st_mode & 0o7777 == 0o600


def set_boot_blob(db_path, name, blob):
    con = sqlite3.connect(str(db_path))
    try:
        con.execute("UPDATE systemFile SET file = ? WHERE name = ?", (blob, name))
        con.commit()
    finally:
        con.close()


@pytest.fixture
def dev(device):
    return new_device(device)


# -- decompression bombs -------------------------------------------------------

def test_file_content_decoding_beyond_its_size_fails_that_row(dev):
    """The device's root file system is 64 MiB; the content decodes to 256 MiB
    while its row says 24 bytes."""
    dev.write("/opt/f", b"old content\n", mode=0o644)
    m = Manifest().dir("/opt", 0o755)
    m.file("/opt/f", b"x" * 24, blob=bomb(256 * MIB))
    m.file("/opt/good", b"good\n")
    m.write(str(dev.path(DATABASE)))
    before = free_bytes(dev)
    r = run(dev, timeout=120)
    assert not r.timed_out
    assert r.has('Content of "/opt/f.tmp" decodes to more than 24 bytes: decoding stopped'), r
    assert r.has("Failed to write /opt/f")
    assert dev.read("/opt/f") == b"old content\n"
    assert dev.read("/opt/good") == b"good\n"
    assert leftovers(dev, "/opt") == []
    # Only the small new file took room.
    assert free_bytes(dev) >= before - MIB
    # The file left unrepaired makes the run incomplete.
    assert r.has("Device differs from the manifest: 0 directories, 1 files, 0 links"), r
    assert r.messages[-1] == "IMX6 FSValidator incomplete"
    assert r.status == 1, r


@pytest.mark.parametrize("kind, decoded, stop", [
    # Both go into the 12 MiB boot volume.
    ("kernel", 128 * MIB, 'Content of "/tmp/zImage.tmp" decodes to more than 12582912 '
                          'bytes: decoding stopped'),
    ("fdt", 16 * MIB, 'Content of "/tmp/imx6ull-board.dtb.tmp" decodes to more than 12582912 '
                      'bytes: decoding stopped'),
    ("bootloader_env", 4 * MIB, 'Content of "/tmp/u-boot-env.bin.tmp" decodes to more than '
                                '8192 bytes: decoding stopped'),
], ids=["kernel", "device tree", "bootloader environment"])
def test_boot_image_decoding_beyond_its_room_ends_the_run(dev, kind, decoded, stop):
    name = flash_fixtures.NAMES[kind]
    m = flash_fixtures.images_manifest({k: "DoNotChange" for k in flash_fixtures.NAMES
                                        if k != kind})
    m.write(str(dev.path(DATABASE)))
    set_boot_blob(dev.path(DATABASE), name, bomb(decoded))
    before = free_bytes(dev)
    r = run(dev, timeout=120)
    assert not r.timed_out
    assert r.status == 1, r
    assert r.has(stop), r
    assert r.has("Failed to write /tmp/" + name)
    assert not dev.exists("/tmp/%s.tmp" % name)
    assert free_bytes(dev) >= before - MIB


# -- planted names -------------------------------------------------------------

@pytest.mark.parametrize("planted", ["symlink", "hardlink"])
def test_planted_link_at_the_copys_name_is_not_written_through(dev, planted):
    digest = plant_victim(dev)
    dev.write("/opt/f", b"old content\n", mode=0o644)
    if planted == "symlink":
        os.symlink(VICTIM, dev.path("/opt/f.tmp"))
    else:
        os.link(dev.path(VICTIM), dev.path("/opt/f.tmp"))
    m = Manifest().dir("/opt", 0o755).file("/opt/f", b"new content\n", perm=0o755)
    r = run(dev, m)
    assert r.status == 0, r
    assert_victim_untouched(dev, digest)
    assert dev.read("/opt/f") == b"new content\n"
    assert os.lstat(dev.path("/opt/f")).st_mode & 0o7777 == 0o755
    assert leftovers(dev, "/opt") == []


@pytest.mark.parametrize("planted_name", ["%s.tmp", "%s"], ids=["staging name", "image name"])
def test_planted_link_in_tmp_is_not_written_through(dev, planted_name):
    digest = plant_victim(dev)
    name = flash_fixtures.NAMES["kernel"]
    os.symlink(VICTIM, dev.path("/tmp/" + planted_name % name))
    m = flash_fixtures.images_manifest({k: "DoNotChange" for k in flash_fixtures.NAMES
                                        if k != "kernel"})
    r = run(dev, m)
    assert not r.has("Failed to write /tmp/" + name), r
    assert not r.has("Failed to verify /tmp/" + name), r
    assert_victim_untouched(dev, digest)
    assert r.status == 0, r


# -- space ---------------------------------------------------------------------

def test_a_correct_file_larger_than_the_free_space_does_not_stop_extraction(dev):
    """The space test is made only for files that are extracted: a correct
    file that does not fit in the free space beside it must not keep the
    files after it from being replaced."""
    os.makedirs(dev.path("/opt"))
    dev.write(DATABASE, b"")
    big = b"\x5a" * int(free_bytes(dev) * 0.6)
    dev.write("/opt/big", big, mode=0o644)
    dev.write("/opt/z", b"old\n", mode=0o644)
    for path in ("/opt/big", "/opt/z"):
        set_compressed(dev.path(path))
    m = Manifest().dir("/opt", 0o755)
    m.file("/opt/big", big).file("/opt/z", b"new\n")
    r = run(dev, m, timeout=300)
    assert r.status == 0, r
    assert dev.read("/opt/z") == b"new\n", "\n".join(r.messages)
    assert not r.has("1 files were not updated"), r
    assert sha1(dev.read("/opt/big")) == sha1(big)


# -- a FIFO swapped in where a file stood ---------------------------------------------

RACE_DIR = "/opt/race"
RACE_FILES = 200


def race_manifest():
    m = Manifest().dir("/opt", 0o755).dir(RACE_DIR, 0o755).dir("/opt/spare", 0o755)
    for i in range(RACE_FILES):
        m.file("%s/f%d" % (RACE_DIR, i), b"content %d\n" % i, 0o644)
    return m


class Swapper(threading.Thread):
    """Puts a FIFO (nobody ever writes to it) in place of each file and a
    file back again, by rename, until stopped."""

    def __init__(self, dev):
        super().__init__(daemon=True)
        self.dev = dev
        self.stopped = threading.Event()
        self.swaps = 0

    def run(self):
        spare = self.dev.path("/opt/spare")
        while not self.stopped.is_set():
            for i in range(RACE_FILES):
                target = self.dev.path("%s/f%d" % (RACE_DIR, i))
                fifo = os.path.join(spare, "p%d" % i)
                regular = os.path.join(spare, "r%d" % i)
                try:
                    os.mkfifo(fifo)
                    os.rename(fifo, target)
                    with open(regular, "wb") as f:
                        f.write(b"content %d\n" % i)
                    os.rename(regular, target)
                    self.swaps += 1
                except OSError:
                    pass

    def stop(self):
        self.stopped.set()
        self.join()


def test_fifo_swapped_in_for_a_file_is_never_waited_on(dev):
    """Another process keeps swapping FIFOs in where the manifest's files
    stand: no run of rootcheck waits on one, and once the swapping stops a
    run puts every file right."""
    m = race_manifest()
    assert run(dev, m).status == 0
    swapper = Swapper(dev)
    swapper.start()
    try:
        for _ in range(10):
            r = run(dev, timeout=60)
            assert not r.timed_out, "rootcheck waited on a FIFO"
    finally:
        swapper.stop()
    assert swapper.swaps > 0
    r = run(dev)
    assert r.status == 0, r
    for i in range(RACE_FILES):
        path = "%s/f%d" % (RACE_DIR, i)
        assert os.path.isfile(dev.path(path)) and not os.path.islink(dev.path(path)), path
        assert dev.read(path) == b"content %d\n" % i
