"""The fwpack row: fwpack manifest of the tree against tar -cf - | xz -T0;
the manifest it writes is the one the later rows use.
"""
import shlex

import fallback
from commands import log, median, timed_shell


def measure(bench):
    bench.begin_row()
    fwpack = bench.program("fwpack")
    out = bench.work / "filesystem.db"
    tar_out = bench.work / "tree.tar.xz"
    ours, base = [], []
    if fwpack is None:
        log("fwpack not built: manifest written by the Python writer, fwpack row n/a")
        fallback.write_manifest(str(bench.tree.root), str(out), bench.vornsim.DEFAULT_BOARD)
    else:
        bench.host_list("tree", bench.tree.root, [p for p, _, _ in bench.tree.files]).warm()
        for i in range(bench.runs):
            log("fwpack manifest, run %d" % (i + 1))
            ours.append(bench.fwpack_manifest(fwpack, bench.tree.root, out))
            base.append(timed_shell("tar -C %s -cf - . | xz -T0 > %s" % (
                shlex.quote(str(bench.tree.root)), shlex.quote(str(tar_out)))))
    if fallback.ensure_board(str(out), bench.vornsim.DEFAULT_BOARD):
        bench.results.setdefault("notes", []).append(
            "DoNotChange boot image rows added to the manifest for the sandbox board")
    bench.manifest = out
    bench.record("fwpack", ours=median(ours), ours_runs=ours,
                 baseline=median(base), baseline_runs=base,
                 baseline_text="tar -cf - | xz -T0",
                 manifest_bytes=out.stat().st_size,
                 tar_xz_bytes=tar_out.stat().st_size if tar_out.exists() else None,
                 available=fwpack is not None)
