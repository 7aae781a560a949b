"""The armhf rows: fresh and noop with the static armhf rootcheck, and the
package check with the static armhf fwinstall, under qemu-arm-static inside
the device sandbox, against Debian's armhf tools under the same emulator
(armhf.py).
"""
import os
import shlex
import time

import armhf
from commands import BenchError, log, median, tail, timed
from sandbox import DEVICE_FWINSTALL, DEVICE_MANIFEST, FWINSTALL_PAUSE, RUN_TIMEOUT, UPGRADE_LOG


def emulated(bench, dev, argv, timeout=RUN_TIMEOUT):
    """Seconds an emulated command takes inside the device, less the sandbox's
    own cost; a failure ends the benchmark."""
    start = time.perf_counter()
    r = dev.run(argv, timeout=timeout)
    elapsed = time.perf_counter() - start - bench.sandbox_overhead(dev)
    if r.returncode != 0:
        raise BenchError("%s failed inside the device (%d): %s" % (
            " ".join(argv[:6]), r.returncode, r.stderr.decode(errors="replace")[-1000:]))
    return elapsed


def device_list(bench, dev, name, paths):
    """A NUL-separated list of device paths, written into the device."""
    device_path = "/bench-%s.list" % name
    dev.write(device_path, b"".join(os.fsencode(p) + b"\0" for p in paths), mode=0o644)
    return device_path


def emulated_sha1sum(bench, dev, list_path):
    tool = " ".join(shlex.quote(w) for w in armhf.command(armhf.tool(armhf.SHA1SUM)))
    return emulated(bench, dev, ["/bin/sh", "-c", "xargs -0 %s < %s > /dev/null" % (
        tool, shlex.quote(list_path))])


def armhf_tools(bench):
    """(sysroot, armhf rootcheck), or BenchError naming what is missing."""
    try:
        armhf.emulator()
        program = armhf.rootcheck(bench.args.armhf_build)
        return armhf.sysroot(bench.work / "armhf-tools"), program
    except armhf.Unavailable as e:
        raise BenchError(str(e))


def run_rootcheck_armhf(bench, dev):
    log_before = len(dev.read(UPGRADE_LOG)) if dev.exists(UPGRADE_LOG) else 0
    start = time.perf_counter()
    r = dev.run(armhf.rootcheck_command(DEVICE_MANIFEST), timeout=RUN_TIMEOUT)
    elapsed = time.perf_counter() - start - bench.sandbox_overhead(dev)
    text = dev.read(UPGRADE_LOG)[log_before:].decode(errors="replace") \
        if dev.exists(UPGRADE_LOG) else ""
    if r.returncode != 0:
        raise BenchError("the armhf rootcheck failed (%s):\n%s\n%s" % (
            r.returncode, tail(text), r.stderr.decode(errors="replace")[-1000:]))
    return elapsed, text


def measure_runs(bench):
    """fresh and noop with the armhf programs and baselines, all under
    qemu-arm-static inside the sandbox."""
    bench.begin_row()
    try:
        sysroot, program = armhf_tools(bench)
    except BenchError as e:
        for key in ("fresh_armhf", "noop_armhf"):
            bench.record(key, status="unavailable: %s" % e)
        return
    bench.ensure_manifest()
    paths = [p for p, _, _ in bench.tree.files]
    ours, base, parts = [], [], []
    dev = None
    for i in range(bench.runs):
        log("fresh install (armhf), run %d" % (i + 1))
        if dev is not None:
            bench.close(dev)
        dev = bench.fresh_device("fresh-armhf")
        bench.check_collisions(dev, bench.tree)
        bench.prepare_rootcheck(dev)
        armhf.install(dev, sysroot, program)
        os.sync()
        elapsed, _ = run_rootcheck_armhf(bench, dev)
        problems = bench.verify(dev, bench.tree)
        if problems:
            raise BenchError("the armhf rootcheck left %d differences, e.g. %s" % (
                len(problems), problems[:5]))
        ours.append(elapsed)

        bdev = bench.fresh_device("fresh-armhf-baseline", for_rootcheck=False)
        armhf.install(bdev, sysroot, None)
        bench.stage_blobs(bdev, paths).warm()
        blobs = device_list(bench, bdev, "blobs", [p + ".xz" for p in paths])
        installed = device_list(bench, bdev, "installed", paths)
        os.sync()
        t_xz = emulated(bench, bdev, armhf.command(armhf.tool(armhf.XZ), "-d", "--files0=" + blobs))
        t_sync = timed(["sync"])
        t_sha = [emulated_sha1sum(bench, bdev, installed), emulated_sha1sum(bench, bdev, installed)]
        bench.close(bdev)
        parts.append({"xz": t_xz, "sync": t_sync, "sha1sum": t_sha})
        base.append(t_xz + t_sync + sum(t_sha))
    bench.record("fresh_armhf", ours=median(ours), ours_runs=ours,
                 baseline=median(base), baseline_runs=base,
                 baseline_text="armhf xz -d of every blob + sync + 2 armhf sha1sum passes, "
                               "under qemu-arm-static in the sandbox", parts=parts)

    bench.begin_row()
    installed = device_list(bench, dev, "installed", paths)
    ours, base, rewritten = [], [], []
    for i in range(bench.runs):
        log("no-op run (armhf), run %d" % (i + 1))
        before = bench.inodes(dev, bench.tree)
        elapsed, _ = run_rootcheck_armhf(bench, dev)
        after = bench.inodes(dev, bench.tree)
        rewritten.append(sum(1 for p in before if before[p] != after[p]))
        ours.append(elapsed)
        base.append(emulated_sha1sum(bench, dev, installed) + emulated_sha1sum(bench, dev, installed))
    bench.close(dev)
    bench.record("noop_armhf", ours=median(ours), ours_runs=ours,
                 baseline=median(base), baseline_runs=base,
                 baseline_text="2 armhf sha1sum passes under qemu-arm-static in the sandbox",
                 files_rewritten=rewritten)


def measure_check(bench):
    """The package check of the check row with the static armhf fwinstall
    under qemu-arm-static inside the sandbox, against Debian's armhf
    md5sum under the same emulator."""
    key = "check_armhf"
    bench.begin_row()
    try:
        sysroot, _ = armhf_tools(bench)
        program = armhf.program(bench.args.armhf_build, "fwinstall")
    except (BenchError, armhf.Unavailable) as e:
        bench.record(key, status="unavailable: %s" % e)
        return
    bench.ensure_manifest()
    package = bench.check_package("udbench-check")
    dev = bench.fwinstall_device(key, package.stat().st_size)
    armhf.install(dev, sysroot, None)
    armhf.install_fwinstall(dev, program, DEVICE_FWINSTALL)
    ours, raw, base, phases = [], [], [], []
    for i in range(bench.runs):
        log("package check (armhf), run %d" % (i + 1))
        seconds, _, device_package = bench.run_fwinstall(dev, package)
        phases.append(bench.phases)
        raw.append(seconds)
        ours.append(seconds - FWINSTALL_PAUSE)
        dev.install(package, device_package, mode=0o644)
        os.sync()
        base.append(emulated(bench, dev, armhf.command(armhf.tool(armhf.MD5SUM), device_package)))
        os.unlink(dev.path(device_package))
    bench.close(dev)
    bench.record(key, ours=median(ours), ours_runs=ours, ours_raw_runs=raw,
                 baseline=median(base), baseline_runs=base,
                 baseline_text="armhf md5sum of the package under qemu-arm-static in the sandbox",
                 package_bytes=package.stat().st_size, phases=phases,
                 note="from fwinstall's start marker to the validator start, "
                      "less its fixed 1 s pause")
