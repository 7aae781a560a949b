"""The check rows: fwinstall from its start marker to the validator start
against md5sum of the package, and (check_signed) with a trusted key
installed against md5sum and sha512sum.
"""
import os
import shlex

from commands import host, log, median, timed, timed_shell
from sandbox import FWINSTALL_PAUSE

TRUSTED_KEY = "/etc/vorn/package-keys/bench.pem"


def measure(bench):
    bench.ensure_manifest()
    measure_case(bench, "check", bench.check_package("udbench-check"), None,
                 ["md5sum"], "openssl md5")
    if bench.program("fwpack") is None:
        return
    # With a trusted key installed fwinstall also takes the SHA-512 that
    # the signature covers; the baseline is both digest programs.
    key = bench.work / "bench-key"
    if not (bench.work / "bench-key.pem").exists():
        host([str(bench.program("fwpack")), "keygen", "-o", str(key)])
    signed = bench.check_package("udbench-signed", bench.work / "bench-key.pem")
    measure_case(bench, "check_signed", signed, bench.work / "bench-key.pub.pem",
                 ["md5sum", "sha512sum"],
                 "tee >(openssl md5 > /dev/null) | openssl sha512")


def measure_case(bench, key, package, public_key, baselines, limit_digest):
    bench.begin_row()
    dev = bench.fwinstall_device(key, package.stat().st_size)
    if public_key is not None:
        dev.install(public_key, TRUSTED_KEY, mode=0o644)
    ours, raw, base, limit, phases = [], [], [], [], []
    for i in range(bench.runs):
        log("%s, run %d" % (key.replace("_", " "), i + 1))
        seconds, r, device_package = bench.run_fwinstall(dev, package)
        phases.append(bench.phases)
        raw.append(seconds)
        ours.append(seconds - FWINSTALL_PAUSE)
        dev.install(package, device_package, mode=0o644)
        base.append(sum(timed([program, str(dev.path(device_package))])
                        for program in baselines))
        limit.append(timed_shell("cat %s | %s > /dev/null" % (shlex.quote(
            str(dev.path(device_package))), limit_digest)))
        os.unlink(dev.path(device_package))
    bench.close(dev)
    bench.record(key, ours=median(ours), ours_runs=ours, ours_raw_runs=raw,
                 baseline=median(base), baseline_runs=base,
                 baseline_text=" + ".join(baselines) + " of the package",
                 limit=median(limit), limit_runs=limit,
                 limit_text="cat of the package | " + limit_digest,
                 package_bytes=package.stat().st_size, phases=phases,
                 note="from fwinstall's start marker to the validator start, "
                      "less its fixed 1 s pause")
