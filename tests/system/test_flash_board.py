"""Board identity and boot image selection: which systemMap rows belong to
the board, the checks on them, and whether each installed image differs."""
import pytest

import manifest
from flash_fixtures import NAMES, NEW, OLD, flash_device, images_manifest

NO_SUBBOARD = {"sub_board": 0}
NO_SUBBOARD_FILES = {"sub_board": None, "sub_board_rev": None, "sub_board_mod": None}
BOARD_FAILURE = "Error finding files for board types, exiting"
PREFIX = {"kernel": "KernelFromDB: ", "fdt": "FDTFromDB: ", "bootloader": "BootloaderFromDB: ",
          "bootloader_env": "BootloaderEnvFromDB: "}
UPDATE = {"kernel": "Kernel hash does not match. Update required",
          "fdt": "FDT/DTB hash does not match. Update required",
          "bootloader": "Existing Bootloader hash does not match. Update required",
          "bootloader_env": "Existing BootloaderEnv hash does not match. Update required"}
IMAGE_FILES = ["/tmp/" + n for n in NAMES.values()]


def mapped(*rows, kinds=tuple(NAMES)):
    """The installed images, each type mapped by the given board rows only."""
    m = manifest.Manifest().boards([])
    for row in rows:
        for kind in kinds:
            m.boot_row(kind, NAMES[kind], OLD[kind], board=row)
    return m


@pytest.mark.parametrize("board, row, matches", [
    # sub-board present (3/2/0 with 7/1/0): the main board's revision and
    # modification are not tested
    (None, {}, True),
    (None, {"mainboard_rev": 9, "mainboard_mod": 9}, True),
    (None, {"mainboard_id": 4}, False),
    (None, {"subboard_id": 8}, False),
    (None, {"subboard_id": None}, False),
    (None, {"subboard_id": 0}, False),
    (None, {"subboard_rev": 1, "subboard_mod": 0}, True),
    (None, {"subboard_rev": 2}, False),
    (None, {"subboard_mod": 1}, False),
    ({"board": "03", "sub_board": "007"}, {}, True),      # compared as numbers
    # no sub-board: sub-board id 0, or its files missing
    (NO_SUBBOARD, {"subboard_id": 0}, True),
    (NO_SUBBOARD, {"subboard_id": None}, True),
    (NO_SUBBOARD, {"subboard_id": 7}, False),
    (NO_SUBBOARD, {"subboard_id": 0, "mainboard_rev": 2, "mainboard_mod": 0}, True),
    (NO_SUBBOARD, {"subboard_id": 0, "mainboard_rev": 3}, False),
    (NO_SUBBOARD, {"subboard_id": 0, "mainboard_mod": 1}, False),
    (NO_SUBBOARD, {"subboard_id": 0, "mainboard_id": 4}, False),
    (NO_SUBBOARD_FILES, {"subboard_id": None}, True),
    (NO_SUBBOARD_FILES, {"subboard_id": 7}, False),
    # a sub-board id without its revision or modification is no sub-board
    ({"sub_board_mod": None}, {"subboard_id": None}, True),
    ({"sub_board_rev": None}, {}, False),
])
def test_board_matching(device, board, row, matches):
    dev = flash_device(device, board=board)
    r = manifest.run(dev, mapped(row))
    if matches:
        assert r.status == 0, r
        assert not r.has(BOARD_FAILURE)
    else:
        assert r.status == 1, r
        assert r.messages[-2:] == [BOARD_FAILURE, "IMX6 FSValidator incomplete"]
        assert not r.starting("More than 1")


def test_query_is_logged_with_the_board_values_and_missing_subboard_files_are_reported(device):
    dev = flash_device(device, board=NO_SUBBOARD_FILES)
    r = manifest.run(dev, mapped({"subboard_id": None}))
    assert r.status == 0, r
    queries = r.starting("SELECT ")
    assert len(queries) == 5
    assert all("systemMap.mainboard_id = 3 AND (systemMap.mainboard_rev = 2 " in q
               for q in queries)
    assert queries[1].endswith("fileType.type = 'bootloader'")
    # once for each of the five operations
    assert r.count("Unable to open device path: /sys/kernel/vornfc/sub_board") == 5


def test_a_board_value_that_is_not_a_number_fails_the_board_check(device):
    dev = flash_device(device, board={"board": "3a"})
    r = manifest.run(dev, mapped({}))
    assert r.status == 1
    assert r.messages[-3:] == ["systemMap select query failed with result code: 20",
                               BOARD_FAILURE, "IMX6 FSValidator incomplete"]


def test_board_values_are_escaped_in_the_logged_query(device):
    dev = flash_device(device, board={"board": "3\x1b[2J\x7f"})
    r = manifest.run(dev, mapped({}))
    assert r.status == 1
    assert "systemMap.mainboard_id = 3\\x1b[2J\\x7f AND " in r.starting("SELECT ")[0]
    assert "\x1b" not in r.log and "\x7f" not in r.log
    assert r.messages[-3:] == ["systemMap select query failed with result code: 20",
                               BOARD_FAILURE, "IMX6 FSValidator incomplete"]


@pytest.mark.parametrize("kind, message", [
    ("kernel", "More than 1 kernel found found in db"),
    ("bootloader", "More than 1 bootloader found found in db"),
    ("bootloader_env", "More than 1 bootloader Env found found in db"),
    ("fdt", "More than 1 fdt found found in db"),
])
def test_two_images_of_one_type_for_the_board(device, kind, message):
    dev = flash_device(device)
    m = mapped({}).boot_row(kind, "second", NEW[kind], board={"subboard_rev": 1})
    r = manifest.run(dev, m)
    assert r.status == 1
    assert r.messages[-3:] == [message, BOARD_FAILURE, "IMX6 FSValidator incomplete"]


def test_a_duplicate_for_another_board_does_not_count(device):
    dev = flash_device(device)
    m = mapped({}).boot_row("kernel", "other", NEW["kernel"], board={"subboard_id": 8})
    assert manifest.run(dev, m).status == 0


def test_unexpected_types_are_logged_and_ignored(device):
    dev = flash_device(device)
    m = mapped({}).boot_row("rootfs", "rootfs.ubi", b"rootfs", board={})
    r = manifest.run(dev, m)
    assert r.status == 0, r
    assert r.count("Unexpected file type found in db") == 1


def test_a_missing_type_fails_without_a_message_of_its_own(device):
    dev = flash_device(device)
    r = manifest.run(dev, mapped({}, kinds=("kernel", "fdt", "bootloader")))
    assert r.status == 1
    assert r.messages[-3].startswith("SELECT fileType.type FROM systemMap")
    assert r.messages[-2:] == [BOARD_FAILURE, "IMX6 FSValidator incomplete"]


# -- the four selections ------------------------------------------------------

@pytest.mark.parametrize("kind", list(NAMES))
def test_do_not_change_keeps_the_installed_image(device, kind):
    dev = flash_device(device)
    r = manifest.run(dev, images_manifest(dict(OLD, **{kind: manifest.DO_NOT_CHANGE})))
    assert r.status == 0, r
    assert r.has(PREFIX[kind] + "Do Not Change")
    assert not [m for m in r.messages if "Update required" in m]


@pytest.mark.parametrize("kind", list(NAMES))
@pytest.mark.parametrize("name, size, message", [
    ("DoNotChange", 4, "Invalid File Configuration: DoNotChange with fileLength 4"),
    ("zImage", 0, "Invalid File Configuration: zImage with fileLength 0"),
    ("", 0, "Name empty"),
    ("../etc/passwd", None, "Invalid File Configuration: ../etc/passwd with fileLength 8"),
    ("zImage\nIMX6 FSValidator finished successfully", None,
     "Invalid File Configuration: zImage\\nIMX6 FSValidator finished successfully with fileLength 8"),
])
def test_invalid_configurations_end_the_run_and_delete_the_images_so_far(device, kind, name,
                                                                         size, message):
    dev = flash_device(device)
    passwd = dev.read("/etc/passwd") if dev.exists("/etc/passwd") else None
    m = images_manifest()
    m.boot_image(kind, name, b"contents" if size is None else None, size)
    r = manifest.run(dev, m)
    assert r.status == 1, r
    assert r.messages[-3:] == [PREFIX[kind] + message, "Error retrieving system files",
                               "IMX6 FSValidator incomplete"]
    assert [p for p in IMAGE_FILES if dev.exists(p)] == []
    assert (dev.read("/etc/passwd") if dev.exists("/etc/passwd") else None) == passwd


@pytest.mark.parametrize("blob, sha1sum, message", [
    (b"this is not xz data", None, "ERROR Code: "),
    (b"", None, "ERROR Code: "),
    (None, "0" * 40, "Hash mismatch for /tmp/zImage"),
])
def test_images_that_do_not_decode_or_verify(device, blob, sha1sum, message):
    dev = flash_device(device)
    m = mapped({}, kinds=("fdt", "bootloader", "bootloader_env"))
    m.boot_row("kernel", "zImage", NEW["kernel"], board={}, blob=blob, sha1sum=sha1sum)
    r = manifest.run(dev, m)
    assert r.status == 1, r
    assert r.starting(message)
    failure = "Failed to verify /tmp/zImage" if sha1sum else "Failed to write /tmp/zImage"
    assert r.messages[-3:] == [failure, "Error retrieving system files",
                               "IMX6 FSValidator incomplete"]


@pytest.mark.parametrize("kind", list(NAMES))
def test_each_selection_with_a_changed_and_an_unchanged_installed_image(device, kind):
    dev = flash_device(device)
    unchanged = manifest.run(dev, images_manifest(dict(OLD)))
    assert unchanged.status == 0
    assert not [m for m in unchanged.messages if "hash does not match" in m]
    assert unchanged.has(" ".join(["/tmp/" + NAMES[k] for k in ("bootloader", "kernel", "fdt")]))

    changed = manifest.run(dev, images_manifest(dict(OLD, **{kind: NEW[kind]})))
    assert changed.status == 0, changed
    assert [m for m in changed.messages if "hash does not match" in m] == [UPDATE[kind]]


def test_a_missing_installed_kernel_needs_an_update(device):
    dev = flash_device(device, images={"kernel": None})
    r = manifest.run(dev, images_manifest(dict(OLD)))
    assert r.status == 0, r
    assert r.has('Unable to open "/boot/kernel": Error 2')
    assert r.has(UPDATE["kernel"])
    assert r.has("Updated kernel")
