"""The memory_inner_files row of bench/run.py: fwinstall's own peak resident
set (VmHWM) checking and unpacking a package of 10,000 inner files, against
the same with a package of 6 (the four the upgrade uses and two more), runs
alternating on one device. Both packages hold the same validator, manifest
and filler; they differ only in the number of (empty) inner files, so the
ratio shows what each inner file costs fwinstall in memory. A device keeps
only the records of the inner files it writes out: the ratio should stay
near 1 whatever the number.
"""
import os

import fallback
from commands import MIB, BenchError
from inputs import MIN_PACKAGE_BYTES
from watch import PeakWatch

MANY = 10000
FEW = 6
# The inner files the upgrade uses: 0 (the filler here), 1, 2 (validator), 3 (manifest).
USED = 4


def _packages(bench):
    validator = bench.validator_script()
    empty = bench.work / "inner-files-empty"
    empty.write_bytes(b"")
    one = bench.work / "inner-files-one"
    one.write_bytes(b"x")
    # A manifest of one small file: the row is about the package, not the tree.
    tiny = bench.work / "inner-files-tree"
    if not tiny.exists():
        (tiny / "etc").mkdir(parents=True)
        (tiny / "etc" / "tiny.conf").write_bytes(b"tiny = 1\n")
    manifest = bench.manifest_for(tiny, bench.work / "inner-files.db")
    filler = bench.filler("inner-files-filler", MIN_PACKAGE_BYTES + MIB)
    made = {}
    for count in (FEW, MANY):
        out = bench.work / ("udbench-inner-%d" % count)
        inner = [str(filler), str(empty), str(validator), str(manifest)]
        # The inner files end where their sizes reach the header's total: the
        # last one holds a byte, so that every empty one before it is read.
        fallback.write_package(str(out), inner + [str(empty)] * (count - USED - 1) + [str(one)])
        made[count] = out
    return made


def measure(bench):
    """Records memory_inner_files: ours = the peak with MANY inner files,
    baseline = the peak with FEW, in MiB, the largest of bench.args.runs
    runs each."""
    packages = _packages(bench)
    bench.begin_row()
    dev = bench.fwinstall_device("memory-inner-files", max(p.stat().st_size
                                                           for p in packages.values()))
    peaks = {FEW: [], MANY: []}
    for _ in range(bench.args.runs):
        for count in (FEW, MANY):
            watch = PeakWatch("fwinstall")
            watch.start()
            try:
                bench.run_fwinstall(dev, packages[count])
            finally:
                own = watch.stop()
            if own is None:
                raise BenchError("fwinstall's peak resident set was not seen (%d inner files)"
                                 % count)
            peaks[count].append(own)
    bench.close(dev)
    bench.record("memory_inner_files", ours=max(peaks[MANY]) / 1024,
                 baseline=max(peaks[FEW]) / 1024, unit="MiB",
                 ours_runs_kib=peaks[MANY], baseline_runs_kib=peaks[FEW],
                 inner_files=MANY, baseline_inner_files=FEW,
                 package_bytes=os.path.getsize(packages[MANY]),
                 baseline_package_bytes=os.path.getsize(packages[FEW]),
                 note="fwinstall's own VmHWM (the keeper of the watchdog program, a "
                      "fork of it, included), checking and unpacking each package")
