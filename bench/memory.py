"""The peak memory rows memory_rootcheck (one large file) and
memory_fwinstall (a large package); manifest_rows.py (a manifest of many
rows) and inner_files.py (many inner files) are the other two.
"""
import os
import random

import fallback
from commands import MIB, BenchError, log, tail
from inputs import Tree
from sandbox import DEVICE_MANIFEST, DEVICE_ROOTCHECK, FWINSTALL_PAUSE, TIME_OUTPUT
from watch import PeakWatch, max_rss_kib

BIG_FILE_BYTES = 512 * MIB
BIG_PACKAGE_BYTES = 1024 * MIB
# Below this scale (CI's small size) the memory runs use smaller inputs: they
# check that the measurement works, their figures are no verdict.
FULL_MEMORY_SCALE = 0.5
SMALL_FILE_BYTES = 8 * MIB
SMALL_PACKAGE_BYTES = 40 * MIB


def measure(bench):
    big_runs = 1
    full = bench.scale >= FULL_MEMORY_SCALE
    file_bytes = BIG_FILE_BYTES if full else SMALL_FILE_BYTES
    package_bytes = BIG_PACKAGE_BYTES if full else SMALL_PACKAGE_BYTES
    # rootcheck on a manifest holding one 512 MiB file (random bytes: the
    # blob is as large as the file).
    def make_big(folder):
        (folder / "opt").mkdir(parents=True)
        size = int(file_bytes)
        rng = random.Random(bench.args.seed + 2)
        with open(folder / "opt" / "big.bin", "wb") as f:
            left = size
            while left:
                n = min(left, 16 * MIB)
                f.write(rng.randbytes(n))
                left -= n
    log("memory: manifest of one %d MiB file" % (file_bytes // MIB))
    big_root = bench.generated("big-tree", make_big)
    big_tree = Tree(big_root)
    # Written by the Python writer with xz -T0 at level 6: the same decoder
    # settings as fwpack's, made on every core (one 512 MiB file of random
    # bytes takes minutes on one).
    big_db = bench.generated("big-manifest", lambda folder: (
        folder.mkdir(), fallback.write_manifest(str(big_root), str(folder / "big.db"),
                                                bench.vornsim.DEFAULT_BOARD))) / "big.db"
    rss_root, tree_root = [], []
    bench.begin_row()
    for i in range(big_runs):
        log("memory: rootcheck, run %d" % (i + 1))
        dev = bench.rootcheck_device("memory-rootcheck", bench.device_size(
            file_bytes, big_db.stat().st_size, file_bytes))
        bench.install_time(dev)
        dev.install_program("rootcheck", DEVICE_ROOTCHECK)
        dev.install(big_db, DEVICE_MANIFEST, mode=0o644)
        os.sync()
        watch = PeakWatch("rootcheck")
        watch.start()
        try:
            r, _, text = bench.run_rootcheck(dev, measure_memory=True)
        finally:
            own = watch.stop()
        if r.returncode != 0:
            raise BenchError("rootcheck failed on the big file (%s):\n%s" % (
                r.returncode, tail(text)))
        problems = bench.verify(dev, big_tree)
        if problems:
            raise BenchError("rootcheck left the big file wrong: %s" % problems)
        tree_root.append(max_rss_kib(dev.read(TIME_OUTPUT)))
        if own is None:
            raise BenchError("rootcheck's peak resident set was not seen")
        rss_root.append(own)
        bench.close(dev)
    bench.record("memory_rootcheck", ours=max(rss_root) / 1024, ours_runs_kib=rss_root,
                 with_children_mib=max(tree_root) / 1024,
                 note="ours: rootcheck's own VmHWM; with_children: GNU time -v, the "
                      "largest process of its tree (the flash simulator's tools too)",
                 full_size=full,
                 unit="MiB", file_bytes=file_bytes, blob_bytes=big_db.stat().st_size)

    log("memory: %d MiB package" % (package_bytes // MIB))
    small_db = bench.work / "tiny.db"
    tiny = bench.work / "tiny-tree"
    if not tiny.exists():
        (tiny / "etc").mkdir(parents=True)
        (tiny / "etc" / "tiny.conf").write_bytes(b"tiny = 1\n")
    bench.manifest_for(tiny, small_db)
    validator = bench.validator_script()
    package = bench.work / "udbench-1g"
    overhead = 4 * 128 + 128 + validator.stat().st_size + small_db.stat().st_size
    filler = bench.filler("filler-%d" % package_bytes, package_bytes - overhead)
    bench.package(package, validator, small_db, filler)
    rss_fw, tree_fw = [], []
    bench.begin_row()
    dev = bench.fwinstall_device("memory-fwinstall", package.stat().st_size)
    bench.install_time(dev)
    for i in range(big_runs):
        log("memory: fwinstall, run %d" % (i + 1))
        watch = PeakWatch("fwinstall")
        watch.start()
        try:
            seconds, r, _ = bench.run_fwinstall(dev, package, measure_memory=True)
        finally:
            own = watch.stop()
        if own is None:
            raise BenchError("fwinstall's peak resident set was not seen")
        rss_fw.append(own)
        tree_fw.append(max_rss_kib(dev.read(TIME_OUTPUT)))
    bench.close(dev)
    bench.record("memory_fwinstall", ours=max(rss_fw) / 1024, ours_runs_kib=rss_fw,
                 with_children_mib=max(tree_fw) / 1024, unit="MiB",
                 full_size=full,
                 package_bytes=package.stat().st_size,
                 check_seconds=seconds - FWINSTALL_PAUSE)
