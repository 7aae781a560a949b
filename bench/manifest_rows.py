"""The memory row of a manifest of many rows (bench/run.py --only rows).

rootcheck's own peak resident set (VmHWM) on a device that already holds
every entry of a manifest of 300,000 rows, so that nothing is to be
repaired, beside a run on the same device with a manifest of no rows (the
program's floor), one after the other. The rows are links: their targets
live in the inode, so the device needs inodes rather than blocks. What the
run keeps per row is the difference over the floor; the target is the
figure itself, <= 64 MiB.
"""
import os

from commands import BenchError, log
from manifest import Manifest
from watch import PeakWatch

ROWS = 300_000
# CI's small run: the measurement works, the figure is no verdict.
SMALL_ROWS = 30_000
PER_DIRECTORY = 1000
TOP = "/rows"
MIB = 1 << 20


def rows_manifest(count):
    m = Manifest().dir(TOP, 0o755)
    for d in range((count + PER_DIRECTORY - 1) // PER_DIRECTORY):
        m.dir("%s/d%04d" % (TOP, d), 0o755)
    for i in range(count):
        m.link("%s/d%04d/link-to-an-ordinary-target-%06d" % (TOP, i // PER_DIRECTORY, i), "t%d" % i)
    return m


def measure(bench, full):
    """bench: run.py's Bench; full: the full size (else SMALL_ROWS)."""
    count = ROWS if full else SMALL_ROWS
    log("rows: manifest of %d links" % count)
    work = bench.work / "rows"
    work.mkdir(parents=True, exist_ok=True)
    rows_db = rows_manifest(count).write(str(work / "rows.db"))
    empty_db = Manifest().write(str(work / "empty.db"))
    bench.begin_row()
    dev = bench.rootcheck_device("rows", 512, inodes=count + 65536)
    try:
        m = rows_manifest(count)
        for path, _ in m.dirs:
            os.makedirs(dev.path(path), exist_ok=True)
        for path, target in m.links:
            os.symlink(target, dev.path(path))
        os.sync()
        peaks = {}
        for name, db in (("floor", empty_db), ("rows", rows_db)):
            dev.install(db, "/tmp/filesystem.db", mode=0o644)
            watch = PeakWatch("rootcheck")
            watch.start()
            try:
                r, _, text = bench.run_rootcheck(dev)
            finally:
                peaks[name] = watch.stop()
            if r.returncode != 0:
                raise BenchError("rootcheck failed on the %s manifest (%s):\n%s" % (
                    name, r.returncode, text[-2000:]))
            if name == "rows" and "Device differs from the manifest" in text:
                raise BenchError("rootcheck found something to repair on the rows device")
            if peaks[name] is None:
                raise BenchError("rootcheck's peak resident set was not seen")
    finally:
        bench.close(dev)
    ours, floor = peaks["rows"] / 1024, peaks["floor"] / 1024
    bench.record("memory_rows", ours=ours, baseline=floor, unit="MiB", rows=count, full_size=full,
                 per_row_bytes=(ours - floor) * MIB / count,
                 note="ours: rootcheck's own VmHWM on %d link rows that need no repair; baseline: the "
                      "same device and a manifest of no rows" % count)
