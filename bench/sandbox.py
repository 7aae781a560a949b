"""The device sandbox (sim/vornsim) as the measurements use it: devices made
and closed, rootcheck and fwinstall run inside them, and the device left by
a run compared with the tree.

Mixed into run.Bench, whose state (work, results, tree, manifest, devices,
the programs' build) these methods share with the inputs (inputs.py).
"""
import importlib.util
import os
import pathlib
import shutil
import stat
import time

from commands import MIB, BenchError, host, log, median, sha1_of, tail
from watch import MarkerWatch

# fwinstall's own fixed pause before it checks the package (seconds).
FWINSTALL_PAUSE = 1.0
# rootcheck's two fixed 250 ms pauses around the kernel and device-tree
# install, made by every run whether or not anything is copied (seconds).
ROOTCHECK_INSTALL_PAUSES = 0.5
DEVICE_FWINSTALL = "/usr/sbin/fwinstall"
DEVICE_ROOTCHECK = "/tmp/rootcheck"
DEVICE_MANIFEST = "/tmp/filesystem.db"
DEVICE_TIME = "/usr/bin/time"
TIME_OUTPUT = "/var/bench-time.txt"
VALIDATOR_STARTED = "/var/bench-validator-started"
UPGRADE_STARTED = "/etc/upgrade_started"
UPGRADE_LOG = "/tmp/upgrade_log"
RUN_TIMEOUT = 1800
UBI_VOLUME_COUNT = "/sys/class/ubi/ubi1/volumes_count"


class Sandbox:
    """The devices of one benchmark run and the programs run in them."""

    # -- programs ------------------------------------------------------------

    def program(self, name):
        try:
            return pathlib.Path(self.vornsim.find_program(name))
        except self.vornsim.SandboxError:
            return None

    def require(self, name):
        p = self.program(name)
        if p is None:
            raise BenchError("%s is not built under %s" % (name, self.build))
        return p

    # -- devices -------------------------------------------------------------

    def device(self, name, size_mib, **kw):
        folder = self.work / "devices" / name
        if folder.exists():
            shutil.rmtree(folder)
        flash = importlib.util.find_spec("vornsim.flash") is not None
        if flash:
            kw.setdefault("flash", True)
        dev = self.vornsim.Device(folder, size_mib=size_mib, **kw)
        self.devices.append(dev)
        if not flash:
            # Without the flash simulator: a boot volume that is already attached
            # and holds its volume, so that the run keeps the installed one.
            dev.write(UBI_VOLUME_COUNT, b"1\n", mode=0o444)
        return dev

    def rootcheck_device(self, name, size_mib, **more):
        """A 1.9 device as rootcheck expects it: its flash holding the installed
        boot images, the boot volume and an intact configuration sector (the
        system tests' set-up), rootcheck at /tmp/rootcheck."""
        try:
            import flash_fixtures
        except ImportError:
            dev = self.device(name, size_mib, **more)
            dev.install_program("rootcheck", DEVICE_ROOTCHECK)
            return dev
        return flash_fixtures.flash_device(
            lambda **kw: self.device(name, size_mib, **kw), origin="1.9", **more)

    def close(self, dev):
        if dev in self.devices:
            self.devices.remove(dev)
        dev.close()
        shutil.rmtree(dev.workdir, ignore_errors=True)

    def close_all(self):
        for dev in list(self.devices):
            try:
                self.close(dev)
            except Exception as e:  # the remaining devices must still go
                log("closing %s: %s" % (dev.workdir, e))

    def sandbox_overhead(self, dev):
        """Time to enter and leave the sandbox around a command that does nothing."""
        if self.overhead is None:
            times = []
            for _ in range(5):
                start = time.perf_counter()
                dev.run(["/bin/true"])
                times.append(time.perf_counter() - start)
            self.overhead = median(times)
            self.results["sandbox_overhead_s"] = self.overhead
        return self.overhead

    def device_size(self, *byte_counts):
        return int(sum(byte_counts) * 1.3 / MIB) + 256

    def check_collisions(self, dev, tree, only_under=None):
        """The tree must not replace what the sandbox itself runs on (with
        only_under: what lies below that folder, the rest of the device
        being the tree's to replace)."""
        def watched(path):
            return only_under is None or path == only_under or path.startswith(only_under + "/")
        clash = []
        for path, *_ in tree.files + tree.links:
            p = dev.path(path)
            if watched(path) and os.path.lexists(p):
                clash.append(path)
        for path, _ in tree.dirs:
            p = dev.path(path)
            if watched(path) and os.path.lexists(p) and not p.is_dir():
                clash.append(path)
        if clash:
            raise BenchError("the tree would replace sandbox files: %s" % ", ".join(clash[:5]))

    def install_time(self, dev):
        """GNU time inside the device, with the libraries it needs."""
        files = ["/usr/bin/time"]
        for line in host(["ldd", "/usr/bin/time"]).decode().splitlines():
            words = line.split()
            files += [w for w in words if w.startswith("/")]
        for f in files:
            target = dev.path(f)
            if target.is_symlink():
                target.unlink()
            dev.install(os.path.realpath(f), f, mode=0o755)

    def install_tree(self, dev, tree, manifest):
        """rootcheck with the manifest brings the device into line with the
        tree: the run must exit 0 and leave no difference. Returns its time."""
        self.prepare_rootcheck(dev, manifest)
        r, elapsed, text = self.run_rootcheck(dev)
        if r.returncode != 0:
            raise BenchError("rootcheck failed on the fresh install (%s):\n%s" % (
                r.returncode, tail(text)))
        problems = self.verify(dev, tree)
        if problems:
            raise BenchError("rootcheck left %d differences, e.g. %s" % (
                len(problems), problems[:5]))
        return elapsed

    def run_rootcheck(self, dev, timeout=RUN_TIMEOUT, measure_memory=False):
        argv = [DEVICE_ROOTCHECK, DEVICE_MANIFEST]
        if measure_memory:
            argv = [DEVICE_TIME, "-v", "-o", TIME_OUTPUT] + argv
        log_before = len(dev.read(UPGRADE_LOG)) if dev.exists(UPGRADE_LOG) else 0
        start = time.perf_counter()
        r = dev.run(argv, timeout=timeout)
        elapsed = time.perf_counter() - start - self.sandbox_overhead(dev)
        text = dev.read(UPGRADE_LOG)[log_before:].decode(errors="replace") \
            if dev.exists(UPGRADE_LOG) else ""
        return r, elapsed, text

    # -- verification ------------------------------------------------------------

    def verify(self, dev, tree, hashes=True, changed=None):
        """Problems left on the device compared with the tree (empty: correct).
        Permissions are the nine bits a base manifest's perm holds: a real
        tree's set-id and sticky bits, which the extension's mode carries,
        are the device's to keep. A mount point's own mode belongs to what is
        mounted there: only its existence counts."""
        problems = []
        digests = self.digests(tree) if hashes else {}
        for path, perm in tree.dirs:
            p = dev.path(path)
            if not p.is_dir() or p.is_symlink():
                problems.append("dir " + path)
            elif path not in tree.mount_points and stat.S_IMODE(p.lstat().st_mode) & 0o777 != perm:
                problems.append("dir " + path)
        for path, perm, size in tree.files:
            p = dev.path(path)
            try:
                st = p.lstat()
            except FileNotFoundError:
                problems.append("missing " + path)
                continue
            if not stat.S_ISREG(st.st_mode) or st.st_size != size or \
                    stat.S_IMODE(st.st_mode) & 0o777 != perm:
                problems.append("file " + path)
            elif hashes and (changed is None or path in changed) and \
                    sha1_of(p) != digests[path]:
                problems.append("content " + path)
        for path, target in tree.links:
            p = dev.path(path)
            if not p.is_symlink() or os.readlink(p) != target:
                problems.append("link " + path)
        return problems

    def digests(self, tree):
        cache = getattr(tree, "_digests", None)
        if cache is None:
            cache = {path: sha1_of(tree.root / path.lstrip("/")) for path, _, _ in tree.files}
            tree._digests = cache
        return cache

    def inodes(self, dev, tree):
        return {path: dev.path(path).lstat().st_ino for path, _, _ in tree.files}

    # -- staging for the xz baselines ----------------------------------------------

    def stage_blobs(self, dev, paths, manifest=None):
        """Writes each file's blob from the manifest as PATH.xz on the device, with the
        file's permission bits, and the directories and links of the tree (not timed)."""
        import sqlite3
        wanted = set(paths)
        with sqlite3.connect(str(manifest or self.manifest)) as db:
            for path, perm in db.execute("SELECT path, perm FROM dirs ORDER BY path"):
                dev.path(path).mkdir(parents=True, exist_ok=True)
                os.chmod(dev.path(path), perm)
            for path, target in db.execute("SELECT path, target FROM links"):
                p = dev.path(path)
                if not os.path.lexists(p):
                    os.symlink(target, p)
            for path, perm, blob in db.execute("SELECT path, perm, file FROM files"):
                if path in wanted:
                    p = dev.path(path + ".xz")
                    with open(p, "wb") as f:
                        f.write(blob)
                    os.chmod(p, perm)
            # A further name of a file (extension table hardlinks) has no files
            # row: the baseline decompresses its target's blob once more.
            if db.execute("SELECT 1 FROM sqlite_master WHERE type = 'table' "
                          "AND name = 'hardlinks'").fetchone():
                for path, target in db.execute("SELECT path, target FROM hardlinks"):
                    if path in wanted:
                        shutil.copy2(dev.path(target + ".xz"), dev.path(path + ".xz"))
        return self.host_list("blobs-" + dev.workdir.name, dev.root,
                              [p + ".xz" for p in paths])

    # -- devices for the tree and for fwinstall ----------------------------------

    def fresh_device(self, name, for_rootcheck=True, tree=None, manifest=None, base=None):
        """An empty device for the tree; base: a tree the device starts from
        instead of the sandbox's own programs (which then live apart)."""
        tree = tree or self.tree
        manifest = manifest or self.manifest
        size = self.device_size(tree.bytes, manifest.stat().st_size, tree.bytes)
        more = {} if base is None else {"tree": base}
        return self.rootcheck_device(name, size, **more) if for_rootcheck else \
            self.device(name, size, **more)

    def prepare_rootcheck(self, dev, manifest=None):
        dev.install_program("rootcheck", DEVICE_ROOTCHECK)
        dev.install(manifest or self.manifest, DEVICE_MANIFEST, mode=0o644)
        os.sync()  # the copy's writes are not the program's to flush

    def package_name(self):
        # fwinstall keeps /tmp/ud<T>... where T is the time in thousands of seconds.
        return "ud%dbench" % (int(time.time()) // 1000)

    def fwinstall_device(self, name, package_bytes):
        # fwinstall's cleanup wants 150 MiB free besides the package.
        size = self.device_size(package_bytes, package_bytes) + 200
        dev = self.device(name, size, standins=True)
        dev.install_program("fwinstall", DEVICE_FWINSTALL)
        return dev

    def run_fwinstall(self, dev, package, measure_memory=False):
        """Runs fwinstall on the package; returns (seconds from its start marker to
        the validator start, CompletedProcess)."""
        device_package = "/tmp/" + self.package_name()
        for leftover in dev.path("/tmp").glob("ud*"):
            leftover.unlink()
        dev.install(package, device_package, mode=0o644)
        os.sync()  # a package arrives well before the upgrade: its writes are not ours
        for marker in (UPGRADE_STARTED, VALIDATOR_STARTED):
            if os.path.lexists(dev.path(marker)):
                os.unlink(dev.path(marker))
        self.standins.install_watchdog_program(dev)
        argv = [DEVICE_FWINSTALL, self.standins.DEFAULT_WATCHDOG_PROGRAM]
        if measure_memory:
            argv = [DEVICE_TIME, "-v", "-o", TIME_OUTPUT] + argv
        # The start marker, the two extracted files as they appear, the validator.
        watcher = MarkerWatch(dev.path(UPGRADE_STARTED), dev.path(DEVICE_ROOTCHECK),
                              dev.path(DEVICE_MANIFEST), dev.path(VALIDATOR_STARTED))
        watcher.start()
        try:
            r = self.standins.session(dev, argv, timeout=RUN_TIMEOUT)
        finally:
            watcher.stop()
        start, validator_file, manifest_file, validator = watcher.times
        if start is None or validator is None:
            text = dev.read(UPGRADE_LOG).decode(errors="replace") \
                if dev.exists(UPGRADE_LOG) else \
                (dev.read("/var/log/upgrade_log").decode(errors="replace")
                 if dev.exists("/var/log/upgrade_log") else "")
            raise BenchError("fwinstall did not start the validator (rc %s):\n%s\n%s" % (
                r.returncode, tail(text), r.stderr.decode(errors="replace")[-1000:]))
        self.phases = None
        if validator_file is not None and manifest_file is not None:
            self.phases = {"until_parsed": validator_file - start - FWINSTALL_PAUSE,
                           "extract_validator": manifest_file - validator_file,
                           "extract_manifest_to_validator_start": validator - manifest_file}
        return validator - start, r, device_package
