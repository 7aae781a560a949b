"""The rows of rootcheck runs on the tree: fresh (and fresh_limit) on an
empty device, noop (noop_mtree, noop_limit) on the device it left current,
changed after a tenth of the files were damaged; each against xz and the
digest programs on the same files, and against the SHA-1 limit.
"""
import os
import subprocess
import time

from commands import BenchError, checked_line, host, log, median, tail, timed, timed_shell
from sandbox import ROOTCHECK_INSTALL_PAUSES


def measure_fresh(bench, tree=None, manifest=None, key="fresh", base=None):
    """Returns the device left current by the last run, for noop and changed.
    A real tree (base given) brings its own /bin and /usr: its device
    starts from base with the sandbox's programs apart, and only those
    must stay untouched."""
    bench.begin_row()
    if tree is None:
        bench.ensure_manifest()
    tree = tree or bench.tree
    manifest = manifest or bench.manifest
    paths = [p for p, _, _ in tree.files]
    ours, base_peer, base_limit, parts, one_pass, into_files = [], [], [], [], [], []
    dev = None
    for i in range(bench.runs):
        log("%s, run %d" % (key, i + 1))
        if dev is not None:
            bench.close(dev)
        dev = bench.fresh_device(key, tree=tree, manifest=manifest, base=base)
        bench.check_collisions(dev, tree, None if base is None else bench.vornsim.TOOLS_PREFIX)
        ours.append(bench.install_tree(dev, tree, manifest))

        bdev = bench.fresh_device(key + "-baseline", for_rootcheck=False, tree=tree,
                                  manifest=manifest, base=base)
        blobs = bench.stage_blobs(bdev, paths, manifest)
        os.sync()
        blobs.warm()
        installed = bench.host_list("installed", bdev.root, paths)
        # -f: a device started from a base tree already has some of its files.
        # The decoder alone, its output thrown away.
        t_xz_dc = timed_shell("xz -dc --files0=%s > /dev/null" % blobs.q())
        t_xz = timed(["xz", "-d", "-f", "--files0=" + str(blobs.path)])
        t_sync = timed(["sync"])
        t_sha = [installed.sha1sum(), installed.sha1sum()]
        t_lim = [installed.limit(), installed.limit()]
        t_pass = installed.limit_pass()
        bench.close(bdev)
        parts.append({"xz": t_xz, "sync": t_sync, "sha1sum": t_sha, "limit": t_lim,
                      "xz_dc": t_xz_dc, "limit_pass": t_pass})
        base_peer.append(t_xz + t_sync + sum(t_sha))
        base_limit.append(t_xz + t_sync + sum(t_lim))
        one_pass.append(t_xz_dc + t_pass)
        into_files.append(t_xz + t_sync + t_pass)
    bench.record(key, ours=median(ours), ours_runs=ours,
                 baseline=median(base_peer), baseline_runs=base_peer,
                 baseline_text="xz -d of every blob + sync + 2 sha1sum passes",
                 limit=median(base_limit), limit_runs=base_limit,
                 limit_text="xz -d + sync + 2 x (cat | openssl sha1)", parts=parts)
    # The least a fresh install must do: decode every file and digest it
    # once (while writing it), against the run less its fixed pauses.
    less = [t - ROOTCHECK_INSTALL_PAUSES for t in ours]
    bench.record(key + "_limit", ours=median(less), ours_runs=less, ours_whole_run=median(ours),
                 ours_text="the fresh install less its two fixed 250 ms install pauses",
                 limit=median(one_pass), limit_runs=one_pass,
                 limit_text="xz -dc of every blob > /dev/null + one SHA-1 pass at the limit",
                 baseline=median(into_files), baseline_runs=into_files,
                 baseline_text="xz -d of every blob into its file + sync + one SHA-1 pass "
                               "at the limit (the files written and flushed, as the install "
                               "must)")
    return dev


def measure_noop(bench, dev, tree=None, key="noop"):
    bench.begin_row()
    with_mtree = tree is None
    tree = tree or bench.tree
    paths = [p for p, _, _ in tree.files]
    files = bench.host_list(key + "-device-files", dev.root, paths)
    mtree_file = bench.work / "tree.mtree"
    if with_mtree:
        mtree_file.write_bytes(host(["mtree", "-c", "-k", "type,mode,size,link,sha1",
                               "-p", str(tree.root)]))
    ours, peer, limit, mtree, rewritten, summary = [], [], [], [], [], None
    one_pass = []
    for i in range(bench.runs):
        log("%s, run %d" % (key, i + 1))
        before = bench.inodes(dev, tree)
        r, elapsed, text = bench.run_rootcheck(dev)
        if r.returncode != 0:
            raise BenchError("rootcheck failed on the no-op run (%s):\n%s" % (
                r.returncode, tail(text)))
        after = bench.inodes(dev, tree)
        rewritten.append(sum(1 for p in before if before[p] != after[p]))
        summary = checked_line(text)
        ours.append(elapsed)
        peer.append(files.sha1sum() + files.sha1sum())
        limit.append(files.limit() + files.limit())
        if not with_mtree:
            continue
        one_pass.append(files.limit_pass())
        start = time.perf_counter()
        m = subprocess.run(["mtree", "-e", "-f", str(mtree_file), "-p", str(dev.root)],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        mtree.append(time.perf_counter() - start)
        if m.returncode != 0:
            raise BenchError("mtree found differences after rootcheck:\n%s" % tail(
                m.stdout.decode(errors="replace")))
    bench.record(key, ours=median(ours), ours_runs=ours,
                 baseline=median(peer), baseline_runs=peer,
                 baseline_text="2 sha1sum passes",
                 limit=median(limit), limit_runs=limit,
                 limit_text="2 x (cat | openssl sha1)",
                 files_rewritten=rewritten, rootcheck_summary=summary)
    if not with_mtree:
        return
    # Compared as the figures of the target are given: the run less its
    # two fixed pauses, which no code can shorten.
    less = [t - ROOTCHECK_INSTALL_PAUSES for t in ours]
    bench.record("noop_mtree", ours=median(less), ours_runs=less, ours_whole_run=median(ours),
                 ours_text="the no-op run less its two fixed 250 ms install pauses",
                 baseline=median(mtree),
                 baseline_runs=mtree, baseline_text="mtree -k type,mode,size,link,sha1")
    bench.record("noop_limit", ours=median(less), ours_runs=less, ours_whole_run=median(ours),
                 ours_text="the no-op run less its two fixed 250 ms install pauses",
                 limit=median(one_pass), limit_runs=one_pass,
                 limit_text="one SHA-1 pass at the limit over the content")


def measure_changed(bench, dev):
    bench.begin_row()
    changed = bench.changed_files()
    changed_paths = [p for p, _ in changed]
    changed_set = set(changed_paths)
    all_files = bench.host_list("device-files", dev.root, [p for p, _, _ in bench.tree.files])
    changed_list = bench.host_list("changed-files", dev.root, changed_paths)
    ours, peer, limit, parts, summary = [], [], [], [], None
    for i in range(bench.runs):
        log("10 %% changed, run %d" % (i + 1))
        bench.damage(dev, changed)
        os.sync()
        all_files.warm()
        r, elapsed, text = bench.run_rootcheck(dev)
        if r.returncode != 0:
            raise BenchError("rootcheck failed on the changed run (%s):\n%s" % (
                r.returncode, tail(text)))
        problems = bench.verify(dev, bench.tree, changed=changed_set)
        if problems:
            raise BenchError("rootcheck left %d differences, e.g. %s" % (
                len(problems), problems[:5]))
        summary = checked_line(text)
        ours.append(elapsed)

        bench.damage(dev, changed)
        blobs = bench.stage_blobs(dev, changed_paths)
        os.sync()
        blobs.warm()
        all_files.warm()
        t_xz = timed(["xz", "-d", "-f", "--files0=" + str(blobs.path)])
        t_sync = timed(["sync"])
        t_sha = [changed_list.sha1sum(), changed_list.sha1sum(), all_files.sha1sum()]
        t_lim = [changed_list.limit(), changed_list.limit(), all_files.limit()]
        parts.append({"xz": t_xz, "sync": t_sync, "sha1sum": t_sha, "limit": t_lim})
        peer.append(t_xz + t_sync + sum(t_sha))
        limit.append(t_xz + t_sync + sum(t_lim))
    bench.record("changed", ours=median(ours), ours_runs=ours,
                 baseline=median(peer), baseline_runs=peer,
                 baseline_text="xz -d + sync + 2 sha1sum of the changed files"
                               " + 1 sha1sum of all",
                 limit=median(limit), limit_runs=limit,
                 limit_text="the same with cat | openssl sha1",
                 changed_files=len(changed), changed_bytes=sum(s for _, s in changed),
                 rootcheck_summary=summary, parts=parts)
