#!/usr/bin/python3
"""Benchmarks of an upgrade against the least work it must do.

Generates the synthetic root filesystem (bench/generate.py), builds its
manifest and package with fwpack, and measures in one run, on the same files
with the page cache warm, the median of several runs of each:

  fwpack        fwpack manifest          vs  tar -cf - | xz -T0
  fresh         rootcheck, empty device  vs  xz -d of every blob + 2 sha1sum passes;
                less its two fixed 250 ms install pauses (fresh_limit), vs
                xz -dc of every blob + one SHA-1 pass at the CPU's limit
  noop          rootcheck, device current vs 2 sha1sum passes; less its two
                fixed 250 ms install pauses, vs one mtree (sha1) pass and
                (noop_limit) vs one SHA-1 pass at the CPU's limit
  changed       rootcheck, 10 % changed  vs  the same, restricted to the changed
                                             files, + one full sha1sum pass
  check         fwinstall up to the      vs  md5sum of the package; with a
                validator start              trusted key installed (check_signed)
                                             md5sum + sha512sum
  rows          peak resident set: rootcheck on 300,000 rows that need no repair
                vs no rows, on the same device (bench/manifest_rows.py)
  memory        peak resident set (/usr/bin/time -v): rootcheck on one 512 MiB
                file, fwinstall checking a 1 GiB package
  inner_files   fwinstall's peak resident set with a package of 10,000 inner
                files vs one of 6 (bench/inner_files.py)
  armhf         fresh and noop again with the static armhf rootcheck under
                qemu-arm-static, against Debian's armhf xz and sha1sum under
                the same emulator, all inside the device sandbox; check with
                the static armhf fwinstall against armhf md5sum likewise
  debian        fresh and noop on the real Debian tree of scripts/debian-trees
                (new=PATH), when it is cached; otherwise the rows say so
  debian_extension
                noop on the same device, fwpack's manifest (root-filesystem
                extension) vs a copy of it without the extension marker
                (read as a base manifest), runs alternating
  size          bytes of the static armhf fwinstall and rootcheck, stripped
                (the armhf build of scripts/build-armhf; without it the rows
                say so)

armhf, debian and debian_extension run at the full size only, unless named
with --only: CI's small run never starts them.

Each hashing baseline is also given with the hashing limit instead of
sha1sum: cat of the files into one openssl sha1. The SHA-1 pass "at the
CPU's limit" is the digest of each file's content taken from memory
(Python's hashlib, OpenSSL underneath), the files read before the clock
starts: no reading, copying or system call is in it. rootcheck and fwinstall run
in the device sandbox (sim/vornsim); the baselines run on the host on the same
device folder. Prints one table and writes the figures to a JSON file.

Needs root (loop mounts, namespaces). Usage: bench/run [--scale full|small]
[--runs N] [--only fwpack,fresh,...] [--build DIR] [--work DIR] [--out FILE]
"""
import argparse
import json
import os
import pathlib
import sys
import time

# First: it puts the device sandbox and the system tests' helpers on the path.
from commands import BENCH, REPO, BenchError, log

import armhf_runs
import board
import debian_runs
import fwpack_manifest
import generate
import inner_files
import manifest_rows
import memory
import package_check
import rootcheck_runs
import sizes
import vornsim
from inputs import Inputs
from report import annotate, table
from sandbox import Sandbox
from vornsim import standins

MEASUREMENTS = ("fwpack", "fresh", "noop", "changed", "check", "memory", "inner_files", "armhf",
                "debian", "debian_extension", "size", "rows", "board")
# The big workloads: part of the default run at the full size only.
FULL_SIZE_ONLY = ("armhf", "debian", "debian_extension", "board")


class Bench(Sandbox, Inputs):
    """One run of the benchmark: its options and results, and the state the
    sandbox (sandbox.py) and the inputs (inputs.py) share. Each family of
    rows is a module of its own, given the Bench."""

    def __init__(self, args):
        self.args = args
        self.runs = args.runs
        self.scale = generate.parse_scale(args.scale)
        self.build = pathlib.Path(args.build).resolve()
        os.environ["VORN_BUILD"] = str(self.build)
        self.vornsim = vornsim
        self.standins = standins
        self.work = pathlib.Path(args.work).resolve()
        self.work.mkdir(parents=True, exist_ok=True)
        self.results = {"scale": self.scale, "runs": self.runs, "seed": args.seed,
                        "started": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
                        "machine": {"cpus": os.cpu_count(), "load_at_start": os.getloadavg()},
                        "measurements": {}}
        self.devices = []
        self.row_load = None
        self.manifest = None
        self.overhead = None
        self.tree = None

    def begin_row(self):
        """Notes the load average as a measurement starts; record() adds it,
        with the load at its end, to the rows it writes."""
        self.row_load = os.getloadavg()

    def record(self, key, **fields):
        fields.setdefault("load_start", self.row_load)
        fields.setdefault("load_end", os.getloadavg())
        self.results["measurements"][key] = fields
        return fields

    # -- the whole run -------------------------------------------------------------

    def run(self, only):
        started = time.perf_counter()
        try:
            if "size" in only:
                sizes.measure(self)
            if "rows" in only:
                manifest_rows.measure(self, self.scale >= memory.FULL_MEMORY_SCALE)
            if "board" in only:
                board.measure(self, log)
            if not only - {"size", "rows", "board"}:
                return self.results
            self.make_tree()
            if "fwpack" in only:
                fwpack_manifest.measure(self)
            dev = None
            if only & {"fresh", "noop", "changed"}:
                dev = rootcheck_runs.measure_fresh(self)
                if "noop" in only:
                    rootcheck_runs.measure_noop(self, dev)
                if "changed" in only:
                    rootcheck_runs.measure_changed(self, dev)
                self.close(dev)
            if "check" in only:
                package_check.measure(self)
            if "memory" in only:
                memory.measure(self)
            if "inner_files" in only:
                inner_files.measure(self)
            if "armhf" in only:
                armhf_runs.measure_runs(self)
                armhf_runs.measure_check(self)
            if only & {"debian", "debian_extension"}:
                debian_runs.measure(self, only & {"debian", "debian_extension"})
        finally:
            self.close_all()
            self.results["seconds"] = time.perf_counter() - started
            self.results["machine"]["load_at_end"] = os.getloadavg()
        return self.results


def build_parser():
    default_build = os.environ.get("VORN_BUILD") or str(REPO / "build")
    p = argparse.ArgumentParser(description="Upgrade benchmarks against their baselines.")
    p.add_argument("--scale", default="full", help="full, small or a factor (generate.py)")
    p.add_argument("--seed", type=int, default=20261220)
    p.add_argument("--runs", type=int, default=3, help="runs per measurement (median)")
    p.add_argument("--only", default=None,
                   help="comma-separated subset of: " + ", ".join(MEASUREMENTS) +
                        " (default: all; below the full size all but " + ", ".join(FULL_SIZE_ONLY) + ")")
    p.add_argument("--armhf-build", default=None,
                   help="armhf build folder (default: BUILD-armhf, as scripts/build-armhf makes)")
    p.add_argument("--build", default=default_build, help="build folder with the binaries")
    p.add_argument("--work", default=None, help="scratch folder (default BUILD/bench-work)")
    p.add_argument("--out", default=None, help="JSON file (default bench/out/results-SCALE.json)")
    return p


def main(argv=None):
    args = build_parser().parse_args(argv)
    if os.geteuid() != 0:
        print("bench/run needs root (loop mounts, namespaces)", file=sys.stderr)
        return 2
    if args.only is None:
        full = generate.parse_scale(args.scale) >= 1.0
        only = {m for m in MEASUREMENTS if full or m not in FULL_SIZE_ONLY}
    else:
        only = set(filter(None, args.only.split(",")))
    args.armhf_build = args.armhf_build or os.environ.get("VORN_ARMHF_BUILD") or \
        str(args.build).rstrip("/") + "-armhf"
    unknown = only - set(MEASUREMENTS)
    if unknown:
        print("unknown measurement: %s" % ", ".join(sorted(unknown)), file=sys.stderr)
        return 2
    if args.runs < 1:
        print("--runs must be at least 1", file=sys.stderr)
        return 2
    args.work = args.work or os.path.join(args.build, "bench-work")
    name = "results-%s" % args.scale
    if args.only is not None and only != set(MEASUREMENTS):
        name += "-" + "-".join(m for m in MEASUREMENTS if m in only)
    out = pathlib.Path(args.out or (BENCH / "out" / (name + ".json")))
    bench = Bench(args)
    try:
        results = bench.run(only)
    except (BenchError, vornsim.SandboxError) as e:
        print("benchmark failed: %s" % e, file=sys.stderr)
        bench.results["error"] = str(e)
        out.parent.mkdir(parents=True, exist_ok=True)
        out.write_text(json.dumps(bench.results, indent=2))
        return 1
    annotate(results)
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text(json.dumps(results, indent=2))
    print()
    print(table(results))
    print(board.table(results))
    machine = results["machine"]
    print("\nload average at start %.1f, at end %.1f (%d CPUs): other work on the machine "
          "skews the figures" % (machine["load_at_start"][0], machine["load_at_end"][0],
                                 machine["cpus"]))
    print("figures written to %s (%.0f s)" % (out, results["seconds"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
