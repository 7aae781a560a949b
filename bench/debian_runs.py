"""The rows of the real Debian tree of scripts/debian-trees: fresh and noop
as for the generated tree, and noop with fwpack's manifest (root-filesystem
extension) against its base-format copy (debian_extension).
"""
import json
import os
import pathlib
import shutil
import subprocess

import rootcheck_runs
from commands import REPO, BenchError, checked_line, host, log, median, tail
from inputs import Tree
from sandbox import DEVICE_MANIFEST, ROOTCHECK_INSTALL_PAUSES

# Pairs of no-op runs (extension manifest, base copy) at the least: the
# difference looked for is a few per cent, below one run's spread.
EXTENSION_PAIRS = 7
DEBIAN_TREES = REPO / "scripts" / "debian-trees"
# fwpack manifest leaves out what is below these on a real tree (mount points).
MOUNT_POINTS = ("/dev", "/proc", "/sys", "/run", "/tmp", "/boot")


def debian_tree():
    """The cached new tree of scripts/debian-trees, or None and why not."""
    if not DEBIAN_TREES.exists():
        return None, "not cached (no scripts/debian-trees)"
    r = subprocess.run([str(DEBIAN_TREES)], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    found = dict(line.split("=", 1) for line in r.stdout.decode(errors="replace").splitlines()
                 if "=" in line)
    new = found.get("new")
    if r.returncode != 0 or not new or not os.path.isdir(new):
        return None, "not cached"
    return pathlib.Path(new), None


def debian_manifest(bench, root):
    out = bench.work / "debian-new.db"
    stamp = bench.work / "debian-new.db.key"
    fwpack = bench.program("fwpack")
    made_by = os.stat(fwpack).st_mtime_ns if fwpack is not None else None
    key = json.dumps({"tree": str(root), "mtime": os.stat(root).st_mtime_ns, "fwpack": made_by,
                      "left_out": MOUNT_POINTS})
    if out.exists() and stamp.exists() and stamp.read_text() == key:
        return out
    # The manifest leaves out what lies below the tree's mount points, as
    # the validator requires: fwpack is given a copy without it.
    view = bench.work / "debian-new-view"
    if view.exists():
        shutil.rmtree(view)
    log("copying the Debian tree %s without its mount points' contents" % root)
    host(["rsync", "-aHAX", "--numeric-ids"] + ["--exclude=%s/*" % m for m in MOUNT_POINTS] +
         [str(root) + "/", str(view) + "/"])
    log("fwpack manifest of the Debian tree")
    bench.manifest_for(view, out)
    shutil.rmtree(view)
    stamp.write_text(key)
    return out


def shell_only_tree(bench, root):
    """The least a device for a real tree starts from: the tree's top-level
    links (a merged /usr's /bin -> usr/bin) and a /bin/sh, the sandbox's
    busybox, for the commands rootcheck runs before the tree's own shell
    is in place."""
    base = bench.work / "shell-only-tree"
    if base.exists():
        shutil.rmtree(base)
    base.mkdir()
    for entry in sorted(os.listdir(root)):
        if os.path.islink(os.path.join(root, entry)):
            os.symlink(os.readlink(os.path.join(root, entry)), base / entry)
    bin_dir = base / (os.readlink(base / "bin") if (base / "bin").is_symlink() else "bin")
    bin_dir.mkdir(parents=True, exist_ok=True)
    os.symlink(bench.vornsim.TOOLS_PREFIX + "/bin/busybox", bin_dir / "sh")
    return base


def measure(bench, rows):
    """rows: "debian" (fresh_debian, noop_debian) and/or "debian_extension"
    (noop_debian_extension), on one device holding the new tree."""
    keys = (["fresh_debian", "noop_debian"] if "debian" in rows else []) + \
        (["noop_debian_extension"] if "debian_extension" in rows else [])
    root, why = debian_tree()
    if root is None:
        for key in keys:
            bench.record(key, status=why)
        return
    tree = Tree(root, mount_points=MOUNT_POINTS)
    bench.results["debian_tree"] = {"path": str(root), "files": len(tree.files),
                                    "dirs": len(tree.dirs), "links": len(tree.links),
                                    "bytes": tree.bytes}
    try:
        manifest = debian_manifest(bench, root)
        base = shell_only_tree(bench, root)
        if "debian" in rows:
            dev = rootcheck_runs.measure_fresh(bench, tree, manifest, key="fresh_debian", base=base)
        else:
            dev = installed_device(bench, "debian-extension", tree, manifest, base)
    except BenchError as e:
        # A real tree may not fit the sandbox (it would replace the sandbox's
        # own programs): the rows say so and the rest of the benchmark goes on.
        lines = str(e).splitlines()
        why = lines[0] + (" " + lines[-1] if len(lines) > 1 else "")
        for key in keys:
            bench.record(key, status="not run: %s" % why[:300], error=str(e))
        return
    if "debian" in rows:
        rootcheck_runs.measure_noop(bench, dev, tree, key="noop_debian")
    if "debian_extension" in rows:
        measure_extension_cost(bench, dev, tree, manifest)
    bench.close(dev)


def installed_device(bench, name, tree, manifest, base):
    """A device that one (untimed) rootcheck run has brought into line
    with the manifest."""
    log("%s: installing the tree" % name)
    dev = bench.fresh_device(name, tree=tree, manifest=manifest, base=base)
    bench.check_collisions(dev, tree, bench.vornsim.TOOLS_PREFIX)
    bench.install_tree(dev, tree, manifest)
    return dev


def base_format_copy(bench, manifest):
    """The same database without the extension marker: rootcheck reads
    it as a base manifest. The extension's columns and tables stay, so
    the two files differ in the marker alone."""
    import sqlite3
    out = bench.work / (manifest.stem + "-base.db")
    shutil.copyfile(manifest, out)
    db = sqlite3.connect(str(out))
    try:
        with db:
            db.execute("DROP TABLE IF EXISTS manifestInfo")
    finally:
        db.close()
    return out


def has_marker(manifest):
    import sqlite3
    db = sqlite3.connect("file:%s?mode=ro" % manifest, uri=True)
    try:
        if not db.execute("SELECT 1 FROM sqlite_master WHERE type = 'table' "
                          "AND name = 'manifestInfo'").fetchone():
            return False
        return db.execute("SELECT 1 FROM manifestInfo WHERE name = 'rootfs' "
                          "AND value = '1'").fetchone() is not None
    finally:
        db.close()


def noop_run(bench, dev, tree, manifest, what):
    """One no-op run with manifest installed: (seconds, summary line, files
    rewritten)."""
    dev.install(manifest, DEVICE_MANIFEST, mode=0o644)
    os.sync()
    before = bench.inodes(dev, tree)
    r, elapsed, text = bench.run_rootcheck(dev)
    if r.returncode != 0:
        raise BenchError("rootcheck failed on the no-op run with the %s manifest (%s):\n%s" % (
            what, r.returncode, tail(text)))
    after = bench.inodes(dev, tree)
    return elapsed, checked_line(text), sum(1 for p in before if before[p] != after[p])


def measure_extension_cost(bench, dev, tree, manifest):
    """No-op runs on one device with fwpack's manifest (extension) and with
    its base-format copy, alternating (ABBA) so that drift in the machine's
    load falls on both alike."""
    key = "noop_debian_extension"
    if not has_marker(manifest):
        bench.record(key, status="not run: the manifest carries no extension marker")
        return
    base_manifest = base_format_copy(bench, manifest)
    if has_marker(base_manifest):
        raise BenchError("the base-format copy still holds the extension marker")
    manifests = {"extension": manifest, "base": base_manifest}
    # One untimed run of each: caches warm, and any first-run repair is
    # not counted.
    warmup = {w: noop_run(bench, dev, tree, m, w)[1:] for w, m in manifests.items()}
    bench.begin_row()
    runs = {"extension": [], "base": []}
    summaries = {"extension": set(), "base": set()}
    rewritten = {"extension": [], "base": []}
    pairs = max(bench.runs, EXTENSION_PAIRS)
    for i in range(pairs):
        order = ("extension", "base") if i % 2 == 0 else ("base", "extension")
        for what in order:
            log("%s, pair %d, %s manifest" % (key, i + 1, what))
            elapsed, summary, changed = noop_run(bench, dev, tree, manifests[what], what)
            runs[what].append(elapsed)
            summaries[what].add(summary)
            rewritten[what].append(changed)
    pair_ratios = [e / b for e, b in zip(runs["extension"], runs["base"]) if b]
    # The same pairs less the two fixed pauses both runs make: the share
    # of the work that can change at all.
    pause = ROOTCHECK_INSTALL_PAUSES
    pair_ratios_less = [(e - pause) / (b - pause) for e, b in
                        zip(runs["extension"], runs["base"]) if b > pause]
    bench.record(key, ours=median(runs["extension"]), ours_runs=runs["extension"],
                 baseline=median(runs["base"]), baseline_runs=runs["base"],
                 baseline_text="the same manifest without table manifestInfo "
                               "(read as a base manifest)",
                 pair_ratios=pair_ratios, pair_ratio_median=median(pair_ratios),
                 pair_ratios_less_pauses=pair_ratios_less,
                 pair_ratio_less_pauses_median=median(pair_ratios_less)
                 if pair_ratios_less else None,
                 order="ABBA: extension first in odd pairs, base first in even ones",
                 rootcheck_summary={w: sorted(filter(None, s)) for w, s in summaries.items()},
                 warmup_summary={w: v[0] for w, v in warmup.items()},
                 files_rewritten=rewritten,
                 manifest_bytes=manifest.stat().st_size,
                 base_manifest_bytes=base_manifest.stat().st_size)
