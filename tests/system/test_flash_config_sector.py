"""The configuration sector read from NOR flash and moved inside it, through
the probe on a simulated device."""
import pytest

from vornsim import flash

from flash_fixtures import SystemLog, commands, config_sector, flash_device, probe

DEVICE = "/dev/mtd5"


@pytest.fixture
def dev(device):
    return flash_device(device)


def put(dev, data, offset=0):
    flash.write_partition(dev, 5, b"\xff" * 1024, offset)  # erased block first
    flash.write_partition(dev, 5, data, offset)


@pytest.mark.parametrize("data, valid", [
    (config_sector(), 1),
    (config_sector(b"y" * 1016), 1),               # covered length 1020
    (config_sector(b"y" * 1017), 0),               # 1021: too long
    (b"\xff" * 1024, 0),                           # erased flash
    (config_sector()[:-1] + b"\x00", 0),           # CRC changed
    (b"\0" * 1024, 0),                             # zeroed flash frames nothing
    (b"\x01\x01" + config_sector()[2:], 0),        # the uninterpreted bytes are covered
], ids=["intact", "length-1020", "length-1021", "erased", "crc", "zeros", "header"])
def test_sector_in_flash(dev, data, valid):
    put(dev, data)
    assert probe(dev, "config-sector", DEVICE, 0).out == "result=1 valid=%d\n" % valid
    assert commands(dev) == ["mtd_debug read /dev/mtd5 0 1024 /tmp/tmpConfigFile"]
    assert not dev.exists("/tmp/tmpConfigFile")


def test_sector_at_an_offset(dev):
    put(dev, b"\xff" * 1024)
    put(dev, config_sector(), 0x1000)
    assert probe(dev, "config-sector", DEVICE, 0x1000).out == "result=1 valid=1\n"
    assert probe(dev, "config-sector", DEVICE, 0).out == "result=1 valid=0\n"


def test_unreadable_flash_leaves_valid_untouched(dev):
    flash.set_faults(dev, "mtd_debug:read 1 fail")
    r = probe(dev, "config-sector", DEVICE, 0)
    assert r.out == "result=0 valid=-1\n"
    assert r.has("Ran mtd_debug read /dev/mtd5 0 1024 /tmp/tmpConfigFile retval 256")
    assert not dev.exists("/tmp/tmpConfigFile")


def test_short_read_is_not_a_sector(dev):
    put(dev, config_sector(b"z" * 1016))
    flash.set_faults(dev, "mtd_debug:read 1 short 424")      # 600 of 1024 bytes arrive
    assert probe(dev, "config-sector", DEVICE, 0).out == "result=1 valid=0\n"


def test_any_changed_byte_up_to_the_crc_invalidates_it(dev):
    intact = config_sector(b"abcdefgh")
    for at in range(len(intact)):
        data = bytearray(intact)
        data[at] ^= 0x80
        put(dev, bytes(data))
        assert probe(dev, "config-sector", DEVICE, 0).out == "result=1 valid=0\n", at


def test_move_copies_the_block_and_checks_the_copy(dev):
    put(dev, config_sector())
    flash.clear_calls(dev)
    assert probe(dev, "config-move", DEVICE, 0, 0x2000).out == "result=1\n"
    assert flash.partition_bytes(dev, 5, 0x2000, 1024) == flash.partition_bytes(dev, 5, 0, 1024)
    assert commands(dev) == [
        "mtd_debug read /dev/mtd5 0 1024 /tmp/srcConfigFile",
        "mtd_debug write /dev/mtd5 8192 1024 /tmp/srcConfigFile",
        "mtd_debug read /dev/mtd5 8192 1024 /tmp/validationConfigFile"]
    assert not dev.exists("/tmp/srcConfigFile") and not dev.exists("/tmp/validationConfigFile")


def test_move_of_a_damaged_sector_copies_it_but_fails(dev):
    put(dev, b"\xff" * 1024)
    assert probe(dev, "config-move", DEVICE, 0, 0x2000).out == "result=0\n"


def test_move_onto_unerased_flash_fails_its_check(dev):
    put(dev, config_sector())
    flash.write_partition(dev, 5, b"\x0f" * 16, 0x2000)   # programming only clears bits
    assert probe(dev, "config-move", DEVICE, 0, 0x2000).out == "result=0\n"


def test_move_whose_write_fails(dev):
    put(dev, config_sector())
    flash.set_faults(dev, "mtd_debug:write 1 fail")
    assert probe(dev, "config-move", DEVICE, 0, 0x2000).out == "result=0\n"
    assert not dev.exists("/tmp/srcConfigFile")
    assert [c for c in commands(dev) if "validationConfigFile" in c] == []


@pytest.mark.parametrize("data, fault, message", [
    (b"\xff" * 1024, None, "Config Sector Length is too long - 65539"),
    (config_sector(b"y" * 1017), None, "Config Sector Length is too long - 1025"),
    (config_sector(b"y" * 1016), "mtd_debug:read 1 short 424",
     "Unable to read enough bytes. Read 600/1024"),
    (b"\0" * 1024, None, "Config Sector Length is too short - 4"),
])
def test_why_a_sector_is_not_intact_goes_to_the_system_log(dev, data, fault, message):
    put(dev, data)
    if fault:
        flash.set_faults(dev, fault)
    with SystemLog(dev) as log:
        assert probe(dev, "config-sector", DEVICE, 0).out == "result=1 valid=0\n"
        assert (3, message) in log.lines()


def test_crc_mismatch_names_both_values(dev):
    sector = config_sector(b"abcd")
    put(dev, sector[:-4] + bytes.fromhex("78563412"))
    with SystemLog(dev) as log:
        probe(dev, "config-sector", DEVICE, 0)
        computed = int.from_bytes(sector[-4:], "little")
        assert (3, "CRC's do not match: Calculated %#08x Read 0x12345678" % computed) in \
            log.lines()
