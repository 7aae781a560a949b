"""The board rows: what an upgrade costs the flash, and the armhf programs'
speed and memory, on the emulated i.MX6UL board (tests/vm/imx6ul), "/" of the
device on UBIFS on the simulated NAND.

The release (tests/vm/imx6ul/board/release.py --bench) is bench/generate.py's
tree at BOARD_SCALE; the guest script (board/bench_flash.sh) installs it on a
device holding only the system, runs the validator again on the unchanged
tree, lays the older release's versions of a tenth of the files over it and
runs it once more, then makes a whole no-op upgrade with fwinstall and the
package. Around every run it reads the flash's own counters; the baselines run
in the same guest, under the same emulation:

  board_flash_changed  bytes written to the root's UBI device (MTD's writes on
                       its partition) by the 10 %-changed upgrade  vs  the
                       stored size of what changed: the growth of UBIFS's
                       live-node total when a plain copy of the changed files
                       goes onto the same UBIFS
  board_flash_noop     bytes written by the validator's no-op run and by the
                       whole no-op upgrade (fwinstall, its log kept in
                       /var/log), against the 1 MiB allowed in all
  board_flash_fresh    bytes written by the fresh install vs the stored size
                       of the whole tree (figures, no target)
  board_fresh          the validator's fresh install, less its two fixed
                       250 ms pauses  vs  busybox xz -dc of every blob +
                       busybox sha1sum -c of the installed tree
  board_noop           the validator's no-op run, less the same pauses  vs
                       busybox sha1sum -c of the installed tree
  board_memory_rootcheck, board_memory_fwinstall
                       peak resident set on the board: each program's own
                       VmHWM, polled (for rootcheck in runs of their own, the
                       poller taking the one core from the timed runs)

Erased PEBs come from UBI's erase counters (debugfs
detailed_erase_block_info) and MTD's erase calls; both are given beside the
bytes. One VM of about a minute: part of the full run only (named with
--only board below it).
"""
import os
import pathlib
import shutil
import statistics
import subprocess
import time

REPO = pathlib.Path(__file__).resolve().parent.parent
IMX = REPO / "tests" / "vm" / "imx6ul"
BOARD = IMX / "board"
MIB = 1 << 20
# bench/generate.py's scale for the board's release: about 500 files, 15 MiB
BOARD_SCALE = 0.05
# rootcheck's two fixed 250 ms pauses around the kernel and device-tree install
ROOTCHECK_INSTALL_PAUSES = 0.5
VM_TIMEOUT = 600
# the totals of UBIFS's lprops dump come before a line a LEB: a kernel log
# large enough to hold them all
KERNEL_ARGS = "log_buf_len=4M"
TARGETS = {
    "board_flash_changed": 1.5,      # x the stored size of what changed
    "board_flash_noop": 1.0,         # MiB in all
    "board_fresh": 1.10,             # x (xz -dc + sha1sum), less the pauses
    "board_noop": 1.60,              # x sha1sum, less the pauses
    "board_memory_rootcheck": 24,    # MiB
    "board_memory_fwinstall": 16,    # MiB
}
KEYS = ("board_flash_changed", "board_flash_noop", "board_flash_fresh", "board_fresh", "board_noop",
        "board_memory_rootcheck", "board_memory_fwinstall")


class Unavailable(Exception):
    """Why the board rows cannot run here."""


def parse(records):
    """records -> ({name: counters}, {run: fields}, {baseline: [seconds]})"""
    counters, runs, baselines = {}, {}, {}
    for line in records.splitlines():
        words = line.split()
        if not words:
            continue
        if words[0] == "failed":
            raise RuntimeError("board bench: " + line)
        if words[0] == "counters":
            counters[words[1]] = {k: int(v) for k, v in zip(words[2::2], words[3::2])}
        elif words[0] == "run":
            runs[words[1]] = dict(zip(words[2::2], words[3::2]))
        elif words[0] == "baseline":
            fields = dict(zip(words[2::2], words[3::2]))
            if fields["status"] != "0":
                raise RuntimeError("board bench: baseline failed: " + line)
            baselines.setdefault(words[1].rsplit("-", 1)[0], []).append(float(fields["seconds"]))
    return counters, runs, baselines


def cost(counters, name):
    """What the flash did between NAME-before and NAME-after."""
    a, b = counters[name + "-before"], counters[name + "-after"]
    return {"written": b["write_bytes"] - a["write_bytes"],
            "pages": b["write_calls"] - a["write_calls"],
            "erased_ubi": b["ubi_ec"] - a["ubi_ec"],
            "erased_mtd": b["erase_calls"] - a["erase_calls"],
            "stored_growth": b["total_used"] - a["total_used"]}


def rows(records, figures):
    """The board's rows from the guest's records and the release's figures."""
    counters, runs, baselines = parse(records)
    for name, run in runs.items():
        # fwinstall exits 1 once it has checked the package, whatever followed
        if name == "upgrade":
            if run["status"] != "1" or run.get("outcome") != "Successful_firmware_upgrade":
                raise RuntimeError("board bench: the whole upgrade: exit %s, %s" % (
                    run["status"], run.get("outcome")))
        elif run["status"] != "0":
            raise RuntimeError("board bench: run %s exited %s" % (name, run["status"]))
    if "done" not in records.split():
        raise RuntimeError("board bench: the guest script did not finish")
    out = {}
    changed, copy = cost(counters, "changed"), cost(counters, "copy")
    out["board_flash_changed"] = dict(
        unit="MiB", ours=changed["written"] / MIB, baseline=copy["stored_growth"] / MIB,
        baseline_note="stored size of the %d changed files (%d bytes as files): UBIFS's live bytes "
                      "grow by %d when a plain copy of them is written; that copy writes %d bytes, "
                      "erases %d PEBs" % (figures["changed_files"], figures["changed_bytes"],
                                          copy["stored_growth"], copy["written"], copy["erased_ubi"]),
        ours_note="%d bytes in %d page writes; PEBs erased %d (UBI's counters), %d (MTD's erase calls)" % (
            changed["written"], changed["pages"], changed["erased_ubi"], changed["erased_mtd"]),
        flash=changed, copy=copy)
    noops = [cost(counters, n) for n in ("noop", "noop2", "noop3")]
    upgrade = cost(counters, "upgrade")
    out["board_flash_noop"] = dict(
        unit="MiB", ours=upgrade["written"] / MIB,
        ours_note="whole no-op upgrade (fwinstall): %d bytes, PEBs erased %d (UBI), %d (MTD); the "
                  "validator's no-op runs alone: %s bytes, %s PEBs erased" % (
                      upgrade["written"], upgrade["erased_ubi"], upgrade["erased_mtd"],
                      "/".join(str(n["written"]) for n in noops),
                      "/".join(str(n["erased_ubi"]) for n in noops)),
        flash=upgrade, validator=noops)
    fresh = cost(counters, "fresh")
    out["board_flash_fresh"] = dict(
        unit="MiB", ours=fresh["written"] / MIB, baseline=fresh["stored_growth"] / MIB,
        ours_note="%d bytes, PEBs erased %d (UBI), %d (MTD)" % (fresh["written"], fresh["erased_ubi"],
                                                              fresh["erased_mtd"]),
        baseline_note="the tree's stored size: UBIFS's live bytes grow by %d (%d files, %d bytes)" % (
            fresh["stored_growth"], figures["files"], figures["bytes"]),
        flash=fresh)
    sha1 = statistics.median(baselines["sha1sum"])
    xz = statistics.median(baselines["xz"])
    write = statistics.median(baselines["write"])
    t_fresh = float(runs["fresh"]["seconds"])
    out["board_fresh"] = dict(
        unit="s", ours=t_fresh - ROOTCHECK_INSTALL_PAUSES, baseline=xz + sha1, ours_whole_run=t_fresh,
        ours_note="rootcheck's fresh install less its two fixed 250 ms pauses",
        baseline_note="busybox xz -dc of every blob (%.3f s) + busybox sha1sum -c (%.3f s), medians of 3; "
                      "writing the tree onto the same UBIFS (tar -x and sync) takes %.3f s beside them, "
                      "which these baselines leave out: %.2f x (xz -dc + sha1sum + tar -x)" % (
                          xz, sha1, write, (t_fresh - ROOTCHECK_INSTALL_PAUSES) / (xz + sha1 + write)),
        write_baseline=write)
    t_noop = statistics.median(float(runs[n]["seconds"]) for n in ("noop", "noop2", "noop3"))
    out["board_noop"] = dict(
        unit="s", ours=t_noop - ROOTCHECK_INSTALL_PAUSES, baseline=sha1, ours_whole_run=t_noop,
        ours_note="rootcheck's no-op run less its two fixed pauses, median of 3",
        baseline_note="busybox sha1sum -c of the installed tree, median of 3")
    kinds = ("fresh", "noop", "changed")
    own = {n: int(runs[n + "-memory"]["own_peak_kib"]) for n in kinds}
    out["board_memory_rootcheck"] = dict(
        unit="MiB", ours=max(own.values()) / 1024,
        ours_note="rootcheck's own VmHWM, polled: fresh %d, no-op %d, changed %d KiB; busybox time -v, "
                  "the largest process of its whole tree (the commands it starts included): fresh %s, "
                  "no-op %s, changed %s KiB" % (tuple(own[n] for n in kinds) + tuple(
                      runs[n]["max_rss_kib"] for n in kinds)))
    out["board_memory_fwinstall"] = dict(
        unit="MiB", ours=int(runs["upgrade"]["max_rss_kib"]) / 1024,
        ours_note="VmHWM of fwinstall during the whole no-op upgrade (%s)" % runs["upgrade"].get("outcome"))
    for key, m in out.items():
        if m.get("baseline"):
            m["ratio"] = m["ours"] / m["baseline"]
        target = TARGETS.get(key)
        if target is None:
            continue
        if key in ("board_flash_noop",) or key.startswith("board_memory"):
            m["target"] = "<= %g MiB" % target
            m["met"] = m["ours"] <= target
        else:
            m["target"] = "<= %.2f x baseline" % target
            m["met"] = m.get("ratio") is not None and m["ratio"] <= target
    return out


def prepare(into, build, armhf_build, scale):
    """release.py --bench's release and the programs, as the guest wants them."""
    dist = REPO / "dist" / "armhf"
    programs = [dist / "rootcheck", dist / "fwinstall", REPO / "sim" / "standins" / "session.sh"] + [
        pathlib.Path(armhf_build) / "sim" / "standins" / ("standin-" + r) for r in ("service-manager", "systemctl")]
    for p in programs:
        if not p.is_file():
            raise Unavailable("no %s (scripts/build-armhf)" % p)
    if not (pathlib.Path(build) / "tools" / "fwpack").is_file():
        raise Unavailable("no fwpack in %s" % build)
    if shutil.which("qemu-system-arm") is None:
        raise Unavailable("no qemu-system-arm (scripts/packages/vm.txt)")
    if into.exists():
        shutil.rmtree(into)
    subprocess.run(["/usr/bin/python3", str(BOARD / "release.py"), "--bench", str(into), str(build), str(dist),
                    str(scale)], check=True, stdout=subprocess.DEVNULL)
    (into / "prog").mkdir()
    for p in programs:
        shutil.copy(p, into / "prog" / p.name)
    return {k: int(v) for k, v in (line.split() for line in (into / "figures").read_text().splitlines())}


def measure(bench, log):
    """Runs the board VM once and records its rows in bench's results."""
    bench.begin_row()
    work = bench.work / "board"
    try:
        figures = prepare(work / "in", bench.build, bench.args.armhf_build, BOARD_SCALE)
    except Unavailable as e:
        for key in KEYS:
            bench.record(key, status="not run: %s" % e)
        return
    out = work / "out"
    if out.exists():
        shutil.rmtree(out)
    env = dict(os.environ, ARMBENCH_APPEND=(os.environ.get("ARMBENCH_APPEND", "") + " " + KERNEL_ARGS).strip())
    log("board: %d files, %.1f MiB, %d changed (%s)" % (figures["files"], figures["bytes"] / MIB,
                                                     figures["changed_files"], IMX / "run.sh"))
    started = time.perf_counter()
    r = subprocess.run([str(IMX / "run.sh"), "-t", str(VM_TIMEOUT), "-i", str(work / "in"), "-o", str(out),
                        str(BOARD / "bench_flash.sh"), str(int(time.time()))],
                       env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    log("board: VM exit %d after %.0f s" % (r.returncode, time.perf_counter() - started))
    records = (out / "records").read_text() if (out / "records").is_file() else ""
    try:
        if r.returncode != 0:
            raise RuntimeError("board VM exit %d: %s" % (r.returncode, r.stdout[-2000:]))
        found = rows(records, figures)
    except (RuntimeError, KeyError, ValueError) as e:
        for key in KEYS:
            bench.record(key, status="failed: %s" % str(e).splitlines()[0])
        return
    for key, m in found.items():
        bench.record(key, scale=BOARD_SCALE, **m)


def table(results):
    """The board rows as text (bench/run's table has columns for seconds)."""
    measured = results["measurements"]
    lines = []
    for key in KEYS:
        m = measured.get(key)
        if m is None:
            continue
        if m.get("status"):
            lines.append("%-24s %s" % (key, m["status"]))
            continue
        unit = m["unit"]
        value = ("%.3f s" if unit == "s" else "%.3f MiB") % m["ours"]
        base = ("%.3f s" if unit == "s" else "%.3f MiB") % m["baseline"] if m.get("baseline") else "-"
        lines.append("%-24s %12s  %12s  %6s  %-20s %s" % (
            key, value, base, "%.2f" % m["ratio"] if m.get("ratio") else "-", m.get("target", "-"),
            {True: "yes", False: "NO"}.get(m.get("met"), "-")))
    notes = []
    for key in KEYS:
        m = measured.get(key) or {}
        for field in ("ours_note", "baseline_note"):
            if m.get(field):
                notes.append("%s: %s = %s" % (key, field.split("_")[0], m[field]))
    return "\n".join(lines + [""] + notes)


# What a write is, by the first of these functions on its kernel stack
# (bench_flash.sh's "stacks" mode): journal data, journal metadata, the
# commit (index, log, master, LEB properties), garbage collection, UBI's own
# headers after an erase, wear levelling, and MTD writes from user space.
WRITE_KINDS = (
    ("ubifs_garbage_collect", "UBIFS garbage collection"), ("ubifs_gc_", "UBIFS garbage collection"),
    ("ubifs_jnl_write_data", "journal: file data"), ("ubifs_jnl_truncate", "journal: truncation"),
    ("ubifs_jnl_write_inode", "journal: inodes"), ("ubifs_jnl_update", "journal: names (create, unlink)"),
    ("ubifs_jnl_rename", "journal: renames"), ("ubifs_jnl_change_xattr", "journal: xattrs"),
    ("ubifs_jnl_", "journal: other"),
    ("ubifs_tnc_end_commit", "commit: index"), ("ubifs_lpt_end_commit", "commit: LEB properties"),
    ("ubifs_log_start_commit", "commit: log"), ("ubifs_log_end_commit", "commit: master"),
    ("ubifs_log_", "commit: log"), ("do_commit", "commit: other"),
    ("ubifs_wbuf_sync", "journal: write-buffer flush (a page, padded)"),
    ("ubi_sync_erase", "UBI: EC header after an erase"), ("wear_leveling_worker", "UBI: wear levelling"),
    ("ubi_", "UBI: other"), ("mtdchar", "MTD from user space"))


def stack_kinds(text):
    """{kind: [bytes or erases, calls]} from one stacks-NAME file."""
    kinds = {}
    section = None
    frames = []
    for line in text.splitlines():
        if line.startswith("== "):
            section = line[3:]
        elif line.strip().startswith("{ stacktrace:"):
            frames = []
        elif line.startswith("}") and section and "hitcount:" in line:
            words = line.replace(":", " ").split()
            hits = int(words[words.index("hitcount") + 1])
            amount = int(words[words.index("len") + 1]) if "len" in words else hits
            kind = next((name for marker, name in WRITE_KINDS if any(marker in f for f in frames)), "other")
            if kind.startswith("commit") or kind.startswith("journal: write-buffer"):
                callers = ("sys_syncfs", "syncfs"), ("ksys_sync", "sync"), ("do_fsync", "fsync"), \
                    ("ubifs_bg_thread", "background"), ("ubifs_budget_space", "budget")
                kind += " at " + next((name for marker, name in callers if any(marker in f for f in frames)),
                                      "other")
            if section == "erases":
                kind = "erase: " + ("UBI background" if any("erase_worker" in f for f in frames) else kind)
            entry = kinds.setdefault("%s %s" % (section, kind), [0, 0])
            entry[0] += amount
            entry[1] += hits
        elif frames is not None:
            frames.append(line.strip())
    return kinds


if __name__ == "__main__":
    # board.py stacks OUT: what the writes and erases of each run were
    import sys
    out = pathlib.Path(sys.argv[2])
    for path in sorted(out.glob("stacks-*-after")):
        print(path.name[len("stacks-"):-len("-after")])
        for kind, (amount, calls) in sorted(stack_kinds(path.read_text()).items(), key=lambda kv: -kv[1][0]):
            print("  %-55s %10d  (%d calls)" % (kind, amount, calls))
