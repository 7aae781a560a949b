#!/usr/bin/python3
"""Where one benchmark case spends its time: perf samples of our program.

  bench/profile.py fresh|noop|changed|check [--scale full|small] [--build DIR]
                   [--work DIR] [--out DIR] [--frequency HZ]

Sets the case up as bench/run.py does (same tree, manifest and package),
records the whole machine with `perf record -a -g` while our program runs
in the device sandbox (the report keeps the samples of this run's own
process, found by its host PID), and writes to OUT (default bench/out/profile-CASE/):
perf.data, report.txt (functions by own time, rootcheck or fwinstall only)
and callers.txt (the same with call chains). Symbols come from the build's
static binary, which the report reads through a symbol folder where it
stands at its device path.

A benchmark running beside it slows the case down, but its samples stay
out of the report.
"""
import argparse
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import threading
import time

BENCH = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH))

import run  # noqa: E402
import sandbox  # noqa: E402
from commands import REPO, BenchError, tail  # noqa: E402

CASES = ("fresh", "noop", "changed", "check")


class OwnProcesses:
    """Host PIDs of the device's processes named comm, watched while a case
    runs: other benchmarks on the machine run programs of the same name, and
    a report by name alone would mix their samples in."""

    def __init__(self, dev, comm):
        self.dev, self.comm, self.pids = dev, comm, set()
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.watch, daemon=True)
        self.thread.start()

    def watch(self):
        while not self.done.is_set():
            for pid in self.dev.processes():
                try:
                    with open("/proc/%d/comm" % pid) as f:
                        if f.read().strip() == self.comm:
                            self.pids.add(pid)
                except OSError:
                    pass
            self.done.wait(0.01)

    def stop(self):
        self.done.set()
        self.thread.join()
        return sorted(self.pids)


class Recording:
    """perf record -a -g from start to stop."""

    def __init__(self, out, frequency):
        self.out = out
        self.proc = subprocess.Popen(["perf", "record", "-a", "-g", "-F", str(frequency),
                                      "-o", str(out)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        time.sleep(1.0)  # perf needs a moment before it samples

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        _, err = self.proc.communicate(timeout=300)
        if self.proc.returncode not in (0, -signal.SIGINT):
            raise BenchError("perf record failed: %s" % err.decode(errors="replace"))


def report(perf_data, symfs, comm, pids, out_dir):
    own = ["--pid", ",".join(str(p) for p in pids)] if pids else []
    base = ["perf", "report", "-i", str(perf_data), "--symfs", str(symfs), "--comm", comm] + own + [
            "--kallsyms", "/proc/kallsyms", "--percentage", "relative",
            "--stdio", "--percent-limit", "0.5"]
    flat = subprocess.run(base + ["--no-children", "-g", "none", "--sort", "symbol,dso"],
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    (out_dir / "report.txt").write_bytes(flat.stdout)
    chains = subprocess.run(base + ["--no-children", "-g", "caller,0.5,callee,function,percent",
                                    "--sort", "symbol"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    (out_dir / "callers.txt").write_bytes(chains.stdout)
    return flat.stdout.decode(errors="replace")


def symbol_folder(bench, out_dir, program, device_path):
    symfs = out_dir / "symfs"
    if symfs.exists():
        shutil.rmtree(symfs)
    target = symfs / device_path.lstrip("/")
    target.parent.mkdir(parents=True)
    shutil.copy2(bench.require(program), target)
    return symfs


def main(argv=None):
    p = argparse.ArgumentParser(description="perf profile of one benchmark case")
    p.add_argument("case", choices=CASES)
    p.add_argument("--scale", default="full")
    p.add_argument("--seed", type=int, default=20261220)
    p.add_argument("--build", default=os.environ.get("VORN_BUILD") or str(REPO / "build"))
    p.add_argument("--work", default=None)
    p.add_argument("--out", default=None)
    p.add_argument("--frequency", type=int, default=2000)
    args = p.parse_args(argv)
    if os.geteuid() != 0:
        print("profile.py needs root", file=sys.stderr)
        return 2
    args.runs = 1
    args.work = args.work or os.path.join(args.build, "bench-work")
    out_dir = pathlib.Path(args.out or (BENCH / "out" / ("profile-" + args.case))).resolve()
    out_dir.mkdir(parents=True, exist_ok=True)
    bench = run.Bench(args)
    perf_data = out_dir / "perf.data"
    try:
        bench.make_tree()
        bench.ensure_manifest()
        if args.case == "check":
            comm, program, device_path = "fwinstall", "fwinstall", sandbox.DEVICE_FWINSTALL
            validator = bench.validator_script()
            package = bench.work / "udbench-check"
            bench.package(package, validator, bench.manifest)
            dev = bench.fwinstall_device("profile", package.stat().st_size)
            rec = Recording(perf_data, args.frequency)
            watch = OwnProcesses(dev, comm)
            try:
                bench.run_fwinstall(dev, package)
            finally:
                rec.stop()
                pids = watch.stop()
        else:
            comm, program, device_path = "rootcheck", "rootcheck", sandbox.DEVICE_ROOTCHECK
            dev = bench.fresh_device("profile")
            bench.prepare_rootcheck(dev)
            if args.case != "fresh":
                r, _, text = bench.run_rootcheck(dev)
                if r.returncode != 0:
                    raise BenchError("rootcheck failed:\n" + tail(text))
            if args.case == "changed":
                bench.damage(dev, bench.changed_files())
            rec = Recording(perf_data, args.frequency)
            watch = OwnProcesses(dev, comm)
            try:
                r, elapsed, text = bench.run_rootcheck(dev)
            finally:
                rec.stop()
                pids = watch.stop()
            print("rootcheck: %.3f s, status %s" % (elapsed, r.returncode))
        symfs = symbol_folder(bench, out_dir, program, device_path)
        if not pids:
            print("the run's own %s was not seen: the report holds every %s on the machine"
                  % (comm, comm), file=sys.stderr)
        text = report(perf_data, symfs, comm, pids, out_dir)
    except (BenchError, run.vornsim.SandboxError) as e:
        print("profile failed: %s" % e, file=sys.stderr)
        return 1
    finally:
        bench.close_all()
    print("\n".join(line for line in text.splitlines() if line and not line.startswith("#"))[:6000])
    print("\nwritten to %s" % out_dir)
    return 0


if __name__ == "__main__":
    sys.exit(main())
