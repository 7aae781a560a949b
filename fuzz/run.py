#!/usr/bin/python3
"""Runs the fuzz targets of a fuzz build side by side and reports, per
target, executions, coverage (libFuzzer's cov: and ft:) and findings.

  fuzz/run.py --build build-fuzz --seconds 60 [--work DIR] [--keep-corpus] [TARGET...]

Each target starts from its seed corpus (fuzz/corpus/TARGET/) copied into
the work folder, so the repository is never written; inputs that crash are
kept in the work folder (WORK/TARGET/findings/) and listed. The exit status
is 1 when any target found a crash, a leak, a timeout or ran out of memory.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SUFFIX = "_fuzzer"
# Inputs large enough to reach many inner files of a package or many rows of a
# manifest; the small formats get a bound near their real size.
MAX_LEN = {"board_file": 65536, "config_sector": 4096}
DEFAULT_MAX_LEN = 1 << 20
PER_INPUT_TIMEOUT = 20  # seconds; a slower input counts as a finding
STATUS_LINE = re.compile(r"^#(\d+)\s+\w+\s+cov: (\d+) ft: (\d+)")
EXECUTED = re.compile(r"^stat::number_of_executed_units: (\d+)")
FINDING = re.compile(r"(ERROR: (libFuzzer|AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer)|"
                     r"runtime error:|ALARM: working on the last Unit)")


def targets_in(build):
    folder = os.path.join(build, "fuzz")
    names = sorted(f[:-len(SUFFIX)] for f in os.listdir(folder)
                   if f.endswith(SUFFIX) and os.access(os.path.join(folder, f), os.X_OK))
    return {name: os.path.join(folder, name + SUFFIX) for name in names}


def start(name, program, seconds, work):
    root = os.path.join(work, name)
    corpus = os.path.join(root, "corpus")
    findings = os.path.join(root, "findings")
    os.makedirs(findings, exist_ok=True)
    seeds = os.path.join(HERE, "corpus", name)
    if not os.path.isdir(corpus):
        if os.path.isdir(seeds):
            shutil.copytree(seeds, corpus)
        else:
            os.makedirs(corpus)
    log = open(os.path.join(root, "log"), "w")
    cmd = [program, corpus,
           "-max_total_time=%d" % seconds,
           "-max_len=%d" % MAX_LEN.get(name, DEFAULT_MAX_LEN),
           "-timeout=%d" % PER_INPUT_TIMEOUT,
           "-rss_limit_mb=2048",
           "-print_final_stats=1",
           # The command targets' own messages on stderr; libFuzzer keeps its own.
           "-close_fd_mask=2",
           "-artifact_prefix=" + findings + "/"]
    return subprocess.Popen(cmd, stdout=log, stderr=subprocess.STDOUT, cwd=root), log


def summary(name, work, status):
    root = os.path.join(work, name)
    cov = ft = executed = None
    findings = []
    with open(os.path.join(root, "log"), errors="replace") as f:
        for line in f:
            m = STATUS_LINE.match(line)
            if m:
                cov, ft = int(m.group(2)), int(m.group(3))
            m = EXECUTED.match(line)
            if m:
                executed = int(m.group(1))
            if FINDING.search(line):
                findings.append(line.strip())
    artifacts = sorted(os.listdir(os.path.join(root, "findings")))
    corpus = len(os.listdir(os.path.join(root, "corpus")))
    failed = status != 0 or bool(artifacts)
    return {"target": name, "executed": executed, "cov": cov, "ft": ft, "corpus": corpus,
            "status": status, "failed": failed, "findings": findings[:5], "artifacts": artifacts}


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", required=True, help="the fuzz build folder (VORN_FUZZ=ON)")
    p.add_argument("--seconds", type=int, default=60, help="run time of each target")
    p.add_argument("--work", help="folder for corpora, logs and findings (default: a new temporary one)")
    p.add_argument("targets", nargs="*", help="targets to run (default: all built)")
    args = p.parse_args()

    available = targets_in(args.build)
    chosen = args.targets or list(available)
    unknown = [t for t in chosen if t not in available]
    if unknown:
        sys.exit("not built: " + ", ".join(unknown) + " (built: " + ", ".join(available) + ")")
    work = args.work or tempfile.mkdtemp(prefix="vorn-fuzz.")
    os.makedirs(work, exist_ok=True)

    print("fuzzing %s for %d s each, side by side, in %s" % (", ".join(chosen), args.seconds, work), flush=True)
    began = time.time()
    running = {name: start(name, available[name], args.seconds, work) for name in chosen}
    results = []
    for name, (proc, log) in running.items():
        status = proc.wait()
        log.close()
        results.append(summary(name, work, status))

    print("\n%-18s %12s %7s %7s %7s  %s" % ("target", "executions", "cov", "ft", "corpus", "result"))
    for r in results:
        verdict = "FAILED (status %d)" % r["status"] if r["failed"] else "ok"
        print("%-18s %12s %7s %7s %7s  %s" % (r["target"], r["executed"], r["cov"], r["ft"], r["corpus"], verdict))
    for r in results:
        if r["failed"]:
            print("\n%s: log %s" % (r["target"], os.path.join(work, r["target"], "log")))
            for line in r["findings"]:
                print("  " + line)
            for a in r["artifacts"]:
                print("  input kept: " + os.path.join(work, r["target"], "findings", a))
    print("\n%d s in all" % (time.time() - began))
    return 1 if any(r["failed"] for r in results) else 0


if __name__ == "__main__":
    sys.exit(main())
