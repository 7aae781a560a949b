"""Partition image operations of the Validator and the flash layer's own
operations, one at a time through the probe on a simulated 1.9 device."""
import hashlib
import os
import sqlite3

import pytest

from vornsim import flash

import manifest
from flash_fixtures import SystemLog, commands, flash_device, probe

DB = manifest.DATABASE
BL = "/dev/mtd3"      # 0xFE000 bytes of NOR
CFG = "/dev/mtd5"     # 0x100000 bytes of NOR
DTB = "/dev/mtd1"     # NAND, pages of 2048 bytes


@pytest.fixture
def dev(device):
    d = flash_device(device, images={"bootloader": None, "bootloader_env": None})
    flash.write_partition(d, 5, b"\xff" * 1024)   # erased, no configuration sector
    manifest.Manifest().write(str(d.path(DB)))
    flash.clear_calls(d)
    return d


def with_bootloader(dev, data):
    manifest.Manifest().system_image("bootloader", data).write(str(dev.path(DB)))


def sha1(data):
    return hashlib.sha1(data).hexdigest()


# -- the bootloader from table system ------------------------------------------

def test_split_bootloader_that_fits_the_first_partition_writes_only_it(dev):
    data = os.urandom(524288)
    with_bootloader(dev, data)
    assert probe(dev, "write-split-bootloader", DB, BL, 524288, CFG, 524288).out == "result=1\n"
    assert flash.partition_bytes(dev, 3, 0, 524288) == data
    assert not [c for c in commands(dev) if CFG in c]


def test_split_bootloader_one_byte_over_goes_to_both_partitions_each_checked(dev):
    data = os.urandom(524289)
    with_bootloader(dev, data)
    assert probe(dev, "write-split-bootloader", DB, BL, 524288, CFG, 524288).out == "result=1\n"
    assert flash.partition_bytes(dev, 3, 0, 524288) == data[:524288]
    assert flash.partition_bytes(dev, 5, 0, 2) == data[524288:] + b"\xff"
    assert [c for c in commands(dev) if c.startswith("mtd_debug")] == [
        "mtd_debug write %s 0 524288 /tmp/norBuffer" % BL,
        "mtd_debug write %s 0 1 /tmp/norBuffer" % CFG,
        "mtd_debug read %s 0 524288 /tmp/tmpNORFile" % BL,
        "mtd_debug read %s 0 1 /tmp/tmpNORFile" % CFG]
    assert not dev.exists("/tmp/norBuffer")


def test_split_bootloader_check_of_the_second_part_fails_on_a_bad_read_back(dev):
    with_bootloader(dev, os.urandom(524289))
    flash.set_faults(dev, "mtd_debug:read 2 flip 0")
    assert probe(dev, "write-split-bootloader", DB, BL, 524288, CFG, 524288).out == "result=0\n"


def test_split_bootloader_too_large_for_both_writes_nothing(dev):
    with_bootloader(dev, os.urandom(1001))
    assert probe(dev, "write-split-bootloader", DB, BL, 500, CFG, 500).out == "result=0\n"
    assert commands(dev) == []


@pytest.mark.parametrize("length, files", [
    (1000, {"/tmp/bl_single": (0, 1000)}),
    (1001, {"/tmp/bl_one": (0, 1000), "/tmp/bl_two": (1000, 1001)}),
])
def test_split_bootloader_into_files_in_tmp(dev, length, files):
    data = os.urandom(length)
    with_bootloader(dev, data)
    assert probe(dev, "write-split-bootloader-files", DB, 1000, 1000).out == "result=1\n"
    for path in ("/tmp/bl_single", "/tmp/bl_one", "/tmp/bl_two"):
        if path in files:
            start, end = files[path]
            assert dev.read(path) == data[start:end], path
        else:
            assert not dev.exists(path), path
    assert commands(dev) == []


def test_split_bootloader_into_files_too_large(dev):
    with_bootloader(dev, os.urandom(2001))
    assert probe(dev, "write-split-bootloader-files", DB, 1000, 1000).out == "result=0\n"
    assert not [p for p in ("/tmp/bl_single", "/tmp/bl_one") if dev.exists(p)]


def test_bootloader_of_exactly_the_maximum_size_is_written_one_byte_less_is_refused(dev):
    data = os.urandom(4096)
    with_bootloader(dev, data)
    assert probe(dev, "write-bootloader", DB, BL, 4095).out == "result=0\n"
    assert commands(dev) == []
    assert probe(dev, "write-bootloader", DB, BL, 4096).out == "result=1\n"
    assert flash.partition_bytes(dev, 3, 0, 4097) == data + b"\xff"


def test_without_a_bootloader_row_nothing_is_written(dev):
    manifest.Manifest().write(str(dev.path(DB)))
    for op in (["write-bootloader", DB, BL, 4096],
               ["write-split-bootloader", DB, BL, 10, CFG, 10],
               ["write-split-bootloader-files", DB, 10, 10]):
        assert probe(dev, *op).out == "result=1\n", op
    assert commands(dev) == []


# -- image files written and read back -------------------------------------------

def test_nor_write_from_file_with_a_bad_read_back_fails(dev):
    dev.write("/tmp/image", os.urandom(3000))
    flash.set_faults(dev, "mtd_debug:read 1 flip 7")
    r = probe(dev, "write-nor-from-file", DB, CFG, 0x1000, 0x2000, "/tmp/image")
    assert r.out == "result=0\n"
    assert r.messages[0] == "Start bootloader write"
    assert r.messages[-1] == "Failed to validate file, after write, to partition " + CFG
    assert r.has("Hash mismatch for /tmp/tmpNORFile")
    assert not dev.exists("/tmp/tmpNORFile")


def test_nor_write_from_file_too_large_still_starts_with_its_first_line(dev):
    dev.write("/tmp/image", b"x" * 0x2001)
    r = probe(dev, "write-nor-from-file", DB, CFG, 0, 0x2000, "/tmp/image")
    assert r.out == "result=0\n"
    assert r.messages == ["Start bootloader write", "File is too large for partition"]
    assert commands(dev) == []


def test_nor_write_from_file_success(dev):
    data = os.urandom(5000)
    dev.write("/tmp/image", data)
    r = probe(dev, "write-nor-from-file", DB, CFG, 4096, 8192, "/tmp/image", debug=True)
    assert r.out == "result=1\n"
    assert r.messages == ["Start bootloader write",
                          "Attempting to write nor flash with fileLength 5000",
                          "Writing to NOR",
                          "Ran mtd_debug write %s 4096 5000 /tmp/image retval 0" % CFG,
                          "Reading from NOR",
                          "Ran mtd_debug read %s 4096 5000 /tmp/tmpNORFile retval 0" % CFG,
                          "Wrote file to partition " + CFG]
    assert flash.partition_bytes(dev, 5, 4096, 5000) == data


def test_nand_write_from_file_reports_a_bad_read_back_but_succeeds(dev):
    data = os.urandom(70001)
    dev.write("/tmp/image", data)
    flash.set_faults(dev, "nanddump 1 flip 3")
    r = probe(dev, "repair-nand-from-file", DB, DTB, 0, 0x100000, "/tmp/image")
    assert r.out == "result=1\n"
    assert r.messages[-1] == "Failed to validate /tmp/image in " + DTB
    assert r.has("head -c 70001 /tmp/tmpNANDFile > /tmp/tmpNANDFile.concat")
    assert not dev.exists("/tmp/tmpNANDFile") and not dev.exists("/tmp/tmpNANDFile.concat")


def test_nand_write_from_file_success_and_too_large(dev):
    data = os.urandom(70001)
    dev.write("/tmp/image", data)
    r = probe(dev, "repair-nand-from-file", DB, DTB, 0, 70001, "/tmp/image")
    assert r.out == "result=1\n"
    assert r.messages[:3] == ["Writing to NAND",
                              "Ran nandwrite -p -m -s 0 %s /tmp/image retval 0" % DTB,
                              "Updated filePath"]
    assert r.messages[-1] == "Replaced /tmp/image on " + DTB
    assert flash.partition_bytes(dev, 1, 0, 70001) == data
    r = probe(dev, "repair-nand-from-file", DB, DTB, 0, 70000, "/tmp/image")
    assert r.out == "result=0\n"
    assert r.messages == ["File is too large for nand partition"]


@pytest.mark.parametrize("op, device_path, fault, message, leftovers", [
    ("validate-nor-part", CFG, "mtd_debug:read 1 fail", "Failed reading from NOR partition",
     ["/tmp/tmpNORFile"]),
    ("validate-nand-part", DTB, "nanddump 1 fail", "Failed reading from NAND partition",
     ["/tmp/tmpNANDFile", "/tmp/tmpNANDFile.concat"]),
])
def test_a_read_back_that_fails_removes_its_file(dev, op, device_path, fault, message,
                                                 leftovers):
    flash.set_faults(dev, fault)
    r = probe(dev, op, device_path, 0, 100, sha1(b"\xff" * 100))
    assert r.out == "result=0\n"
    assert r.messages[-1] == message
    assert [p for p in leftovers if dev.exists(p)] == []


@pytest.mark.parametrize("cut, result", [
    ('/bin/busybox head "$@"; exit 1', "result=1\n"),   # cut right, status wrong
    ("exit 1", "result=0\n"),                          # nothing cut
])
def test_a_failed_cut_of_the_nand_dump_is_noted_and_the_digests_decide(dev, cut, result):
    data = os.urandom(3000)
    dev.write("/tmp/image", data)
    assert probe(dev, "write-nand-file", DTB, 0, "/tmp/image", 3000).out == "result=1\n"
    dev.write("/usr/sbin/head", ("#!/bin/sh\n%s\n" % cut).encode(), mode=0o755)
    r, lines = system_log_of(dev, "validate-nand-part", DTB, 0, 3000, sha1(data))
    assert r.out == result
    assert (DEBUG, "Ran head -c 3000 /tmp/tmpNANDFile > /tmp/tmpNANDFile.concat retval 256") \
        in lines
    assert (DEBUG, "Unable to truncate the temp file") in lines
    assert r.has("Failed verifying hash of NAND partition") == (result == "result=0\n")
    assert not dev.exists("/tmp/tmpNANDFile") and not dev.exists("/tmp/tmpNANDFile.concat")


# -- partitions checked against table system -------------------------------------

def test_partition_checks_against_table_system(dev):
    data = os.urandom(6000)
    m = manifest.Manifest().system_image("fdt", data)
    m.write(str(dev.path(DB)))
    assert probe(dev, "repair-fdt-partition", DB, DTB, 0, 6000).out == "result=1\n"
    assert dev.read("/tmp/nandBuffer") == data   # left after a successful write
    assert flash.partition_bytes(dev, 1, 0, 6000) == data
    r = probe(dev, "validate-nand-partition", DB, DTB, 0, "fdt", 1)
    assert r.out == "result=1 mismatch=0 checked=1\n"
    assert probe(dev, "validate-nor-partition", DB, BL, 0, "fdt", 0).out == \
        "result=1 mismatch=1 checked=1\n"
    # no row: true, the out-value as the caller set it
    assert probe(dev, "validate-nor-partition", DB, BL, 0, "kernel", 1).out == \
        "result=1 mismatch=1 checked=0\n"
    assert probe(dev, "validate-nor-partition", DB, BL, 0, "", 0).out == \
        "result=0 mismatch=0 checked=0\n"
    assert probe(dev, "validate-nand-partition", DB, "", 0, "fdt", 0).out == \
        "result=0 mismatch=0 checked=0\n"
    assert probe(dev, "repair-kernel-partition", DB, DTB, 0, 6000).out == "result=1\n"  # no row
    assert probe(dev, "repair-fdt-partition", DB, DTB, 0, 5999).out == "result=0\n"


def test_a_system_row_that_cannot_be_read_fails_the_partition_check(dev):
    """A step that fails is a query error, not the end of the rows."""
    data = os.urandom(6000)
    manifest.Manifest().system_image("fdt", data).write(str(dev.path(DB)))
    assert probe(dev, "repair-fdt-partition", DB, DTB, 0, 6000).out == "result=1\n"
    c = sqlite3.connect(str(dev.path(DB)))
    # beyond the reader's 64 KiB bound for a value
    c.execute("INSERT INTO system(name, sha1sum, size) VALUES ('fdt', ?, 6000)", ("0" * 70000,))
    c.commit()
    c.close()
    r = probe(dev, "validate-nand-partition", DB, DTB, 0, "fdt", 0)
    assert r.out == "result=0 mismatch=0 checked=1\n"


# -- the flash layer's own operations --------------------------------------------

@pytest.mark.parametrize("mtd, name, size, exact, kind, result", [
    ("mtd5", "factory-config", 0x80000, 0, "nor", 1),    # larger than at least
    ("mtd5", "factory-config", 0x100000, 1, "nor", 1),
    ("mtd5", "factory-config", 0x100001, 0, "nor", 0),
    ("mtd5", "factory-config", 0x80000, 1, "nor", 0),
    ("mtd1", "dtb", 1048576, 1, "nand", 1),
    ("mtd1", "dtb", 1048576, 1, "nor", 0),
    ("mtd1", "DTB", 1048576, 1, "nand", 0),
])
def test_validate_mtd(dev, mtd, name, size, exact, kind, result):
    r = probe(dev, "validate-mtd", mtd, name, size, exact, kind)
    assert r.out == "result=%d\n" % result


def test_validate_mtd_names_the_first_attribute_that_differs(dev):
    r = probe(dev, "validate-mtd", "mtd1", "dtb", 1048576, 1, "nor")
    assert r.messages == ["failed to validate mtd mtd1type"]


def test_buffer_writes_stage_in_tmp(dev):
    dev.write("/tmp/data", b"z" * 100)
    assert probe(dev, "write-nor-buffer", CFG, 0, "/tmp/data").out == "result=1\n"
    assert not dev.exists("/tmp/norBuffer")
    assert probe(dev, "write-nand-buffer", DTB, 0, "/tmp/data").out == "result=1\n"
    assert dev.read("/tmp/nandBuffer") == b"z" * 100
    flash.set_faults(dev, "nandwrite 2 fail")
    assert probe(dev, "write-nand-buffer", DTB, 0x20000, "/tmp/data").out == "result=0\n"
    assert not dev.exists("/tmp/nandBuffer")
    flash.set_faults(dev, "mtd_debug:write 2 fail")
    assert probe(dev, "write-nor-buffer", CFG, 0x1000, "/tmp/data").out == "result=0\n"
    assert not dev.exists("/tmp/norBuffer")


def test_nand_erase_with_block_count_zero(dev):
    r = probe(dev, "erase-nand", "/dev/mtd4", 0, 0)
    assert commands(dev) == ["flash_erase /dev/mtd4 0 0"]
    assert r.messages == ["flash_erase /dev/mtd4 0 0"]


# -- what goes to the system log ---------------------------------------------------

ERR, INFO, DEBUG = 3, 6, 7


def system_log_of(dev, *words, debug=False):
    with SystemLog(dev) as log:
        r = probe(dev, *words, debug=debug)
        return r, log.lines()


def test_bootloader_write_messages(dev):
    with_bootloader(dev, os.urandom(100))
    r, lines = system_log_of(dev, "write-bootloader", DB, BL, 99)
    assert (r.out, lines) == ("result=0\n", [(DEBUG, "File is too large for partition")])
    r, lines = system_log_of(dev, "write-bootloader", DB, BL, 100, debug=True)
    assert lines[0] == (DEBUG, "Attempting to write bootloader with fileLength 100")
    assert lines[-1] == (INFO, "Wrote bootloader to partition " + BL)
    flash.clear_faults(dev)   # counts the calls from here on
    flash.set_faults(dev, "mtd_debug:read 1 flip 0")
    r, lines = system_log_of(dev, "write-bootloader", DB, BL, 100)
    assert r.out == "result=0\n"
    assert lines[-1] == (ERR, "Failed to write bootloader to partition " + BL)


def test_split_bootloader_messages(dev):
    with_bootloader(dev, os.urandom(1001))
    r, lines = system_log_of(dev, "write-split-bootloader", DB, BL, 1000, CFG, 1000)
    assert r.out == "result=1\n"
    assert not [m for _, m in lines if "bootloader" in m]   # the split path writes none
    assert system_log_of(dev, "write-split-bootloader-files", DB, 1000, 1000)[1] == [
        (INFO, "Wrote bootloader to files /tmp/bl_one & bl_two")]
    assert system_log_of(dev, "write-split-bootloader-files", DB, 2000, 1000)[1] == [
        (INFO, "Wrote bootloader to file /tmp/bl_single")]


def test_partition_check_and_repair_messages(dev):
    data = os.urandom(6000)
    manifest.Manifest().system_image("fdt", data).write(str(dev.path(DB)))
    r, lines = system_log_of(dev, "validate-nand-partition", DB, DTB, 0, "fdt", 0)
    assert r.out == "result=1 mismatch=1 checked=1\n"
    assert (ERR, "NANDPartition hash does not match") in lines
    r, lines = system_log_of(dev, "validate-nor-partition", DB, BL, 0, "fdt", 0)
    assert (INFO, "NORPartition hash does not match") in lines
    r, lines = system_log_of(dev, "validate-nand-partition", DB, "", 0, "fdt", 0)
    assert lines == [(DEBUG, "NANDPartition must be specified")]
    flash.clear_faults(dev)
    flash.set_faults(dev, "nanddump 1 flip 9")
    r, lines = system_log_of(dev, "repair-fdt-partition", DB, DTB, 0, 6000)
    assert r.out == "result=1\n"
    assert lines[-1] == (INFO, "Failed to validate fdt in " + DTB)
    flash.clear_faults(dev)
    assert dev.sh("flash_erase /dev/mtd1 0 1").returncode == 0
    r, lines = system_log_of(dev, "repair-fdt-partition", DB, DTB, 0, 6000)
    assert lines[-1] == (DEBUG, "Replaced fdt on " + DTB)


def test_file_write_messages_go_to_both_logs(dev):
    dev.write("/tmp/image", os.urandom(300))
    flash.set_faults(dev, "mtd_debug:read 1 flip 0")
    r, lines = system_log_of(dev, "write-nor-from-file", DB, CFG, 0, 4096, "/tmp/image")
    message = "Failed to validate file, after write, to partition " + CFG
    assert lines[-1] == (ERR, message) and r.messages[-1] == message
    r, lines = system_log_of(dev, "validate-mtd", "mtd1", "dtb", 1048576, 1, "nor")
    assert lines == [(ERR, "failed to validate mtd mtd1type")]
