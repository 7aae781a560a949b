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
import hashlib
import importlib.util
import json
import os
import pathlib
import random
import shlex
import shutil
import stat
import statistics
import subprocess
import sys
import threading
import time

BENCH = pathlib.Path(__file__).resolve().parent
REPO = BENCH.parent
sys.path.insert(0, str(REPO / "sim"))
sys.path.insert(0, str(BENCH))
# The system tests' device set-up (flash contents of a 1.9 device).
sys.path.insert(0, str(REPO / "tests" / "system"))

import armhf  # noqa: E402
import board  # noqa: E402
import fallback  # noqa: E402
import generate  # noqa: E402
import manifest_rows  # noqa: E402
import inner_files  # noqa: E402
import vornsim  # noqa: E402
from vornsim import standins  # noqa: E402

MIB = 1 << 20
# The SHA-1 pass at the limit holds at most this much content in memory at a time.
LIMIT_PASS_BATCH = 64 * MIB
MEASUREMENTS = ("fwpack", "fresh", "noop", "changed", "check", "memory", "inner_files", "armhf",
                "debian", "debian_extension", "size", "rows", "board")
# The big workloads: part of the default run at the full size only.
FULL_SIZE_ONLY = ("armhf", "debian", "debian_extension", "board")
# Pairs of no-op runs (extension manifest, base copy) at the least: the
# difference looked for is a few per cent, below one run's spread.
EXTENSION_PAIRS = 7
DEBIAN_TREES = REPO / "scripts" / "debian-trees"
# fwpack manifest leaves out what is below these on a real tree (mount points).
MOUNT_POINTS = ("/dev", "/proc", "/sys", "/run", "/tmp", "/boot")
CHANGED_SHARE = 0.10
BIG_FILE_BYTES = 512 * MIB
BIG_PACKAGE_BYTES = 1024 * MIB
# Below this scale (CI's small size) the memory runs use smaller inputs: they
# check that the measurement works, their figures are no verdict.
FULL_MEMORY_SCALE = 0.5
SMALL_FILE_BYTES = 8 * MIB
SMALL_PACKAGE_BYTES = 40 * MIB
# fwinstall takes only packages larger than this (bytes).
MIN_PACKAGE_BYTES = 26214400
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
TRUSTED_KEY = "/etc/vorn/package-keys/bench.pem"
RUN_TIMEOUT = 1800
UBI_VOLUME_COUNT = "/sys/class/ubi/ubi1/volumes_count"

TARGETS = {
    "fwpack": ("peer", 1.00),
    "fresh": ("limit", 1.15),
    "fresh_limit": ("limit", 1.10),
    "noop": ("limit", 1.25),
    "noop_limit": ("limit", 1.60),
    "noop_mtree": ("peer", 0.60),
    "check": ("peer", 1.30),
    "check_signed": ("peer", 1.30),
    "memory_rootcheck": ("mib", 24),
    "memory_fwinstall": ("mib", 16),
    "memory_rows": ("mib", 64),
    "memory_inner_files": ("peer", 1.10),
    "noop_debian_extension": ("peer", 1.05),
    "size_fwinstall": ("size", 1.5),
    "size_rootcheck": ("size", 2.5),
}
# The device programs whose stripped armhf size the size rows give.
SIZE_PROGRAMS = ("fwinstall", "rootcheck")


class BenchError(RuntimeError):
    pass


def log(msg):
    print("[%s] %s" % (time.strftime("%H:%M:%S"), msg), flush=True)


def host(cmd, **kw):
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)
    if r.returncode != 0:
        raise BenchError("%s failed (%d): %s" % (" ".join(map(str, cmd)), r.returncode,
                                                 r.stderr.decode(errors="replace")[-2000:]))
    return r.stdout


def timed(cmd, **kw):
    start = time.perf_counter()
    host(cmd, **kw)
    return time.perf_counter() - start


def timed_shell(text):
    return timed(["bash", "-o", "pipefail", "-c", text])


def median(values):
    return statistics.median(values) if values else None


class FileList:
    """A NUL-separated list of host paths, for xargs -0 and xz --files0."""

    def __init__(self, path, names):
        self.path = pathlib.Path(path)
        self.names = list(names)
        self.path.parent.mkdir(parents=True, exist_ok=True)
        self.path.write_bytes(b"".join(os.fsencode(n) + b"\0" for n in self.names))

    def q(self):
        return shlex.quote(str(self.path))

    def sha1sum(self):
        return timed_shell("xargs -0 -r sha1sum < %s > /dev/null" % self.q())

    def limit(self):
        """The hashing limit: every file through one openssl sha1."""
        return timed_shell("xargs -0 -r cat < %s | openssl sha1 > /dev/null" % self.q())

    def md5sum(self):
        return timed_shell("xargs -0 -r md5sum < %s > /dev/null" % self.q())

    def limit_pass(self):
        """One SHA-1 pass at the CPU's limit: the digest of each file's
        content, read into memory first (in batches) and not timed."""
        total = 0.0
        batch, held = [], 0

        def hash_batch():
            start = time.perf_counter()
            for data in batch:
                hashlib.sha1(data).digest()
            return time.perf_counter() - start
        for name in self.names:
            with open(name, "rb") as f:
                data = f.read()
            batch.append(data)
            held += len(data)
            if held >= LIMIT_PASS_BATCH:
                total += hash_batch()
                batch, held = [], 0
        return total + hash_batch()

    def warm(self):
        host(["bash", "-o", "pipefail", "-c", "xargs -0 -r cat < %s > /dev/null" % self.q()])


class Tree:
    """The generated tree as the manifest describes it."""

    def __init__(self, root, mount_points=()):
        self.root = pathlib.Path(root)
        self.mount_points = set(mount_points)
        self.dirs, self.files, self.links = fallback.walk(root)
        if mount_points:
            def kept(entry):
                return not any(entry[0].startswith(m + "/") for m in mount_points)
            self.dirs = list(filter(kept, self.dirs))
            self.files = list(filter(kept, self.files))
            self.links = list(filter(kept, self.links))
        self.bytes = sum(size for _, _, size in self.files)


class Bench:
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

    # -- the tree --------------------------------------------------------------

    def generated(self, name, make):
        """A generated input kept across runs of the benchmark (same seed, same bytes)."""
        name = "%s-%g" % (name, self.scale)
        folder = self.work / name
        stamp = self.work / (name + ".json")
        key = {"scale": self.scale, "seed": self.args.seed,
               "generator": hashlib.sha1((BENCH / "generate.py").read_bytes()).hexdigest()}
        if folder.exists() and stamp.exists() and json.loads(stamp.read_text()) == key:
            return folder
        if folder.exists():
            shutil.rmtree(folder)
        if stamp.exists():
            stamp.unlink()
        make(folder)
        stamp.write_text(json.dumps(key))
        return folder

    def make_tree(self):
        log("generating the tree (scale %s)" % self.scale)

        def make(folder):
            os.makedirs(folder)
            generate.generate(str(folder), self.scale, self.args.seed)
        root = self.generated("tree", make)
        self.tree = Tree(root)
        self.results["tree"] = {"files": len(self.tree.files), "dirs": len(self.tree.dirs),
                                "links": len(self.tree.links), "bytes": self.tree.bytes}
        log("tree: %d files, %d dirs, %d links, %.1f MiB" % (
            len(self.tree.files), len(self.tree.dirs), len(self.tree.links),
            self.tree.bytes / MIB))

    def host_list(self, name, root, paths):
        return FileList(self.work / "lists" / name,
                        [os.path.join(str(root), p.lstrip("/")) for p in paths])

    # -- manifests and packages ------------------------------------------------

    def fwpack_manifest(self, fwpack, root, out):
        if out.exists():
            out.unlink()
        cmd = [str(fwpack), "manifest", str(root), "-o", str(out)]
        boards = self.boards_file()
        if boards:
            cmd += ["--boot", str(boards)]
        return timed(cmd)

    def boards_file(self):
        """A board description that keeps the installed boot images (DoNotChange):
        the root filesystem is what is measured."""
        board = self.vornsim.DEFAULT_BOARD
        path = self.work / "boards.txt"
        lines = ["board %d sub=%d" % (board["board"], board["sub_board"])]
        lines += ["%s DoNotChange" % t for t in fallback.BOOT_TYPES]
        path.write_text("\n".join(lines) + "\n")
        return path

    def manifest_for(self, root, out):
        """The manifest of a tree: fwpack's, or the plain Python writer's without it."""
        fwpack = self.program("fwpack")
        if fwpack is not None:
            self.fwpack_manifest(fwpack, root, out)
        else:
            fallback.write_manifest(str(root), str(out), self.vornsim.DEFAULT_BOARD)
        if fallback.ensure_board(str(out), self.vornsim.DEFAULT_BOARD):
            self.results.setdefault("notes", []).append(
                "DoNotChange boot image rows added to %s for the sandbox board" % out.name)
        return out

    def package(self, out, validator, manifest, filler=None, sign=None):
        """A package with the given validator and manifest (inner files 2 and 3);
        with sign (a private key file, needs fwpack), signed."""
        fwpack = self.program("fwpack")
        if out.exists():
            out.unlink()
        if fwpack is not None:
            cmd = [str(fwpack), "package", "--validator", str(validator),
                   "--manifest", str(manifest), "-o", str(out)]
            if filler:
                cmd += ["--inner0", str(filler)]
            if sign:
                cmd += ["--sign", str(sign)]
            host(cmd)
        else:
            empty = self.work / "empty"
            empty.write_bytes(b"")
            fallback.write_package(str(out), [str(filler or empty), str(empty),
                                              str(validator), str(manifest)])
        return out

    def validator_script(self):
        """A validator that marks the moment it starts, padded to rootcheck's size so
        that the package is as large as the real one (the shell never reads the
        padding: it exits first)."""
        path = self.work / "validator-marker"
        script = b"#!/bin/sh\n: > %s\nexit 0\n" % VALIDATOR_STARTED.encode()
        size = os.path.getsize(self.require("rootcheck"))
        path.write_bytes(script + b"#" * max(0, size - len(script) - 1) + b"\n")
        os.chmod(path, 0o755)
        return path

    def filler(self, name, size):
        path = self.work / name
        if path.exists() and path.stat().st_size == size:
            return path
        rng = random.Random(self.args.seed)
        block = rng.randbytes(MIB)
        with open(path, "wb") as f:
            left = size
            while left > 0:
                f.write(block[:min(left, MIB)])
                left -= MIB
        return path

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

    # -- measurements ------------------------------------------------------------

    def begin_row(self):
        """Notes the load average as a measurement starts; record() adds it,
        with the load at its end, to the rows it writes."""
        self.row_load = os.getloadavg()

    def record(self, key, **fields):
        fields.setdefault("load_start", self.row_load)
        fields.setdefault("load_end", os.getloadavg())
        self.results["measurements"][key] = fields
        return fields

    def measure_fwpack(self):
        self.begin_row()
        fwpack = self.program("fwpack")
        out = self.work / "filesystem.db"
        tar_out = self.work / "tree.tar.xz"
        ours, base = [], []
        if fwpack is None:
            log("fwpack not built: manifest written by the Python writer, fwpack row n/a")
            fallback.write_manifest(str(self.tree.root), str(out), self.vornsim.DEFAULT_BOARD)
        else:
            self.host_list("tree", self.tree.root, [p for p, _, _ in self.tree.files]).warm()
            for i in range(self.runs):
                log("fwpack manifest, run %d" % (i + 1))
                ours.append(self.fwpack_manifest(fwpack, self.tree.root, out))
                base.append(timed_shell("tar -C %s -cf - . | xz -T0 > %s" % (
                    shlex.quote(str(self.tree.root)), shlex.quote(str(tar_out)))))
        if fallback.ensure_board(str(out), self.vornsim.DEFAULT_BOARD):
            self.results.setdefault("notes", []).append(
                "DoNotChange boot image rows added to the manifest for the sandbox board")
        self.manifest = out
        self.record("fwpack", ours=median(ours), ours_runs=ours,
                    baseline=median(base), baseline_runs=base,
                    baseline_text="tar -cf - | xz -T0",
                    manifest_bytes=out.stat().st_size,
                    tar_xz_bytes=tar_out.stat().st_size if tar_out.exists() else None,
                    available=fwpack is not None)

    def ensure_manifest(self):
        if self.manifest is None:
            out = self.work / "filesystem.db"
            self.manifest = self.manifest_for(self.tree.root, out)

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

    def measure_fresh(self, tree=None, manifest=None, key="fresh", base=None):
        """Returns the device left current by the last run, for noop and changed.
        A real tree (base given) brings its own /bin and /usr: its device
        starts from base with the sandbox's programs apart, and only those
        must stay untouched."""
        self.begin_row()
        if tree is None:
            self.ensure_manifest()
        tree = tree or self.tree
        manifest = manifest or self.manifest
        paths = [p for p, _, _ in tree.files]
        ours, base_peer, base_limit, parts, one_pass, into_files = [], [], [], [], [], []
        problems = None
        dev = None
        for i in range(self.runs):
            log("%s, run %d" % (key, i + 1))
            if dev is not None:
                self.close(dev)
            dev = self.fresh_device(key, tree=tree, manifest=manifest, base=base)
            self.check_collisions(dev, tree, None if base is None else self.vornsim.TOOLS_PREFIX)
            self.prepare_rootcheck(dev, manifest)
            r, elapsed, text = self.run_rootcheck(dev)
            if r.returncode != 0:
                raise BenchError("rootcheck failed on the fresh install (%s):\n%s" % (
                    r.returncode, tail(text)))
            problems = self.verify(dev, tree)
            if problems:
                raise BenchError("rootcheck left %d differences, e.g. %s" % (
                    len(problems), problems[:5]))
            ours.append(elapsed)

            bdev = self.fresh_device(key + "-baseline", for_rootcheck=False, tree=tree,
                                     manifest=manifest, base=base)
            blobs = self.stage_blobs(bdev, paths, manifest)
            os.sync()
            blobs.warm()
            installed = self.host_list("installed", bdev.root, paths)
            # -f: a device started from a base tree already has some of its files.
            # The decoder alone, its output thrown away.
            t_xz_dc = timed_shell("xz -dc --files0=%s > /dev/null" % blobs.q())
            t_xz = timed(["xz", "-d", "-f", "--files0=" + str(blobs.path)])
            t_sync = timed(["sync"])
            t_sha = [installed.sha1sum(), installed.sha1sum()]
            t_lim = [installed.limit(), installed.limit()]
            t_pass = installed.limit_pass()
            self.close(bdev)
            parts.append({"xz": t_xz, "sync": t_sync, "sha1sum": t_sha, "limit": t_lim,
                          "xz_dc": t_xz_dc, "limit_pass": t_pass})
            base_peer.append(t_xz + t_sync + sum(t_sha))
            base_limit.append(t_xz + t_sync + sum(t_lim))
            one_pass.append(t_xz_dc + t_pass)
            into_files.append(t_xz + t_sync + t_pass)
        self.record(key, ours=median(ours), ours_runs=ours,
                    baseline=median(base_peer), baseline_runs=base_peer,
                    baseline_text="xz -d of every blob + sync + 2 sha1sum passes",
                    limit=median(base_limit), limit_runs=base_limit,
                    limit_text="xz -d + sync + 2 x (cat | openssl sha1)", parts=parts)
        # The least a fresh install must do: decode every file and digest it
        # once (while writing it), against the run less its fixed pauses.
        less = [t - ROOTCHECK_INSTALL_PAUSES for t in ours]
        self.record(key + "_limit", ours=median(less), ours_runs=less, ours_whole_run=median(ours),
                    ours_text="the fresh install less its two fixed 250 ms install pauses",
                    limit=median(one_pass), limit_runs=one_pass,
                    limit_text="xz -dc of every blob > /dev/null + one SHA-1 pass at the limit",
                    baseline=median(into_files), baseline_runs=into_files,
                    baseline_text="xz -d of every blob into its file + sync + one SHA-1 pass "
                                  "at the limit (the files written and flushed, as the install "
                                  "must)")
        return dev

    def measure_noop(self, dev, tree=None, key="noop"):
        self.begin_row()
        with_mtree = tree is None
        tree = tree or self.tree
        paths = [p for p, _, _ in tree.files]
        files = self.host_list(key + "-device-files", dev.root, paths)
        mtree_file = self.work / "tree.mtree"
        if with_mtree:
            mtree_file.write_bytes(host(["mtree", "-c", "-k", "type,mode,size,link,sha1",
                                   "-p", str(tree.root)]))
        ours, peer, limit, mtree, rewritten, summary = [], [], [], [], [], None
        one_pass = []
        for i in range(self.runs):
            log("%s, run %d" % (key, i + 1))
            before = self.inodes(dev, tree)
            r, elapsed, text = self.run_rootcheck(dev)
            if r.returncode != 0:
                raise BenchError("rootcheck failed on the no-op run (%s):\n%s" % (
                    r.returncode, tail(text)))
            after = self.inodes(dev, tree)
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
        self.record(key, ours=median(ours), ours_runs=ours,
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
        self.record("noop_mtree", ours=median(less), ours_runs=less, ours_whole_run=median(ours),
                    ours_text="the no-op run less its two fixed 250 ms install pauses",
                    baseline=median(mtree),
                    baseline_runs=mtree, baseline_text="mtree -k type,mode,size,link,sha1")
        self.record("noop_limit", ours=median(less), ours_runs=less, ours_whole_run=median(ours),
                    ours_text="the no-op run less its two fixed 250 ms install pauses",
                    limit=median(one_pass), limit_runs=one_pass,
                    limit_text="one SHA-1 pass at the limit over the content")

    def changed_files(self):
        rng = random.Random(self.args.seed + 1)
        candidates = [(p, size) for p, _, size in self.tree.files if size > 0]
        return sorted(rng.sample(candidates, max(1, round(len(candidates) * CHANGED_SHARE))))

    @staticmethod
    def damage(dev, changed):
        for path, size in changed:
            with open(dev.path(path), "r+b") as f:
                f.seek(size // 2)
                byte = f.read(1)
                f.seek(size // 2)
                f.write(bytes([byte[0] ^ 0xFF]))

    def measure_changed(self, dev):
        self.begin_row()
        changed = self.changed_files()
        changed_paths = [p for p, _ in changed]
        changed_set = set(changed_paths)
        all_files = self.host_list("device-files", dev.root, [p for p, _, _ in self.tree.files])
        changed_list = self.host_list("changed-files", dev.root, changed_paths)
        ours, peer, limit, parts, summary = [], [], [], [], None
        for i in range(self.runs):
            log("10 %% changed, run %d" % (i + 1))
            self.damage(dev, changed)
            os.sync()
            all_files.warm()
            r, elapsed, text = self.run_rootcheck(dev)
            if r.returncode != 0:
                raise BenchError("rootcheck failed on the changed run (%s):\n%s" % (
                    r.returncode, tail(text)))
            problems = self.verify(dev, self.tree, changed=changed_set)
            if problems:
                raise BenchError("rootcheck left %d differences, e.g. %s" % (
                    len(problems), problems[:5]))
            summary = checked_line(text)
            ours.append(elapsed)

            self.damage(dev, changed)
            blobs = self.stage_blobs(dev, changed_paths)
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
        self.record("changed", ours=median(ours), ours_runs=ours,
                    baseline=median(peer), baseline_runs=peer,
                    baseline_text="xz -d + sync + 2 sha1sum of the changed files"
                                  " + 1 sha1sum of all",
                    limit=median(limit), limit_runs=limit,
                    limit_text="the same with cat | openssl sha1",
                    changed_files=len(changed), changed_bytes=sum(s for _, s in changed),
                    rootcheck_summary=summary, parts=parts)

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

    def check_package(self, name, key=None):
        validator = self.validator_script()
        package = self.work / name
        self.package(package, validator, self.manifest, sign=key)
        if package.stat().st_size <= MIN_PACKAGE_BYTES:
            # A small tree makes a package below fwinstall's minimum: pad inner file 0.
            filler = self.filler("check-filler", MIN_PACKAGE_BYTES + MIB)
            self.package(package, validator, self.manifest, filler, sign=key)
        return package

    def measure_check(self):
        self.ensure_manifest()
        self.measure_check_case("check", self.check_package("udbench-check"), None,
                                ["md5sum"], "openssl md5")
        if self.program("fwpack") is None:
            return
        # With a trusted key installed fwinstall also takes the SHA-512 that
        # the signature covers; the baseline is both digest programs.
        key = self.work / "bench-key"
        if not (self.work / "bench-key.pem").exists():
            host([str(self.program("fwpack")), "keygen", "-o", str(key)])
        signed = self.check_package("udbench-signed", self.work / "bench-key.pem")
        self.measure_check_case("check_signed", signed, self.work / "bench-key.pub.pem",
                                ["md5sum", "sha512sum"],
                                "tee >(openssl md5 > /dev/null) | openssl sha512")

    def measure_check_case(self, key, package, public_key, baselines, limit_digest):
        self.begin_row()
        dev = self.fwinstall_device(key, package.stat().st_size)
        if public_key is not None:
            dev.install(public_key, TRUSTED_KEY, mode=0o644)
        ours, raw, base, limit, phases = [], [], [], [], []
        for i in range(self.runs):
            log("%s, run %d" % (key.replace("_", " "), i + 1))
            seconds, r, device_package = self.run_fwinstall(dev, package)
            phases.append(self.phases)
            raw.append(seconds)
            ours.append(seconds - FWINSTALL_PAUSE)
            dev.install(package, device_package, mode=0o644)
            base.append(sum(timed([program, str(dev.path(device_package))])
                            for program in baselines))
            limit.append(timed_shell("cat %s | %s > /dev/null" % (shlex.quote(
                str(dev.path(device_package))), limit_digest)))
            os.unlink(dev.path(device_package))
        self.close(dev)
        self.record(key, ours=median(ours), ours_runs=ours, ours_raw_runs=raw,
                    baseline=median(base), baseline_runs=base,
                    baseline_text=" + ".join(baselines) + " of the package",
                    limit=median(limit), limit_runs=limit,
                    limit_text="cat of the package | " + limit_digest,
                    package_bytes=package.stat().st_size, phases=phases,
                    note="from fwinstall's start marker to the validator start, "
                         "less its fixed 1 s pause")

    @staticmethod
    def fail_rows(message):
        raise BenchError(message)

    def measure_memory(self):
        big_runs = 1
        full = self.scale >= FULL_MEMORY_SCALE
        file_bytes = BIG_FILE_BYTES if full else SMALL_FILE_BYTES
        package_bytes = BIG_PACKAGE_BYTES if full else SMALL_PACKAGE_BYTES
        # rootcheck on a manifest holding one 512 MiB file (random bytes: the
        # blob is as large as the file).
        def make_big(folder):
            (folder / "opt").mkdir(parents=True)
            size = int(file_bytes)
            rng = random.Random(self.args.seed + 2)
            with open(folder / "opt" / "big.bin", "wb") as f:
                left = size
                while left:
                    n = min(left, 16 * MIB)
                    f.write(rng.randbytes(n))
                    left -= n
        log("memory: manifest of one %d MiB file" % (file_bytes // MIB))
        big_root = self.generated("big-tree", make_big)
        big_tree = Tree(big_root)
        # Written by the Python writer with xz -T0 at level 6: the same decoder
        # settings as fwpack's, made on every core (one 512 MiB file of random
        # bytes takes minutes on one).
        big_db = self.generated("big-manifest", lambda folder: (
            folder.mkdir(), fallback.write_manifest(str(big_root), str(folder / "big.db"),
                                                    self.vornsim.DEFAULT_BOARD))) / "big.db"
        rss_root, tree_root = [], []
        self.begin_row()
        for i in range(big_runs):
            log("memory: rootcheck, run %d" % (i + 1))
            dev = self.rootcheck_device("memory-rootcheck", self.device_size(
                file_bytes, big_db.stat().st_size, file_bytes))
            self.install_time(dev)
            dev.install_program("rootcheck", DEVICE_ROOTCHECK)
            dev.install(big_db, DEVICE_MANIFEST, mode=0o644)
            os.sync()
            watch = PeakWatch("rootcheck")
            watch.start()
            try:
                r, _, text = self.run_rootcheck(dev, measure_memory=True)
            finally:
                own = watch.stop()
            if r.returncode != 0:
                raise BenchError("rootcheck failed on the big file (%s):\n%s" % (
                    r.returncode, tail(text)))
            problems = self.verify(dev, big_tree)
            if problems:
                raise BenchError("rootcheck left the big file wrong: %s" % problems)
            tree_root.append(max_rss_kib(dev.read(TIME_OUTPUT)))
            if own is None:
                raise BenchError("rootcheck's peak resident set was not seen")
            rss_root.append(own)
            self.close(dev)
        self.record("memory_rootcheck", ours=max(rss_root) / 1024, ours_runs_kib=rss_root,
                    with_children_mib=max(tree_root) / 1024,
                    note="ours: rootcheck's own VmHWM; with_children: GNU time -v, the "
                         "largest process of its tree (the flash simulator's tools too)",
                    full_size=full,
                    unit="MiB", file_bytes=file_bytes, blob_bytes=big_db.stat().st_size)

        log("memory: %d MiB package" % (package_bytes // MIB))
        small_db = self.work / "tiny.db"
        tiny = self.work / "tiny-tree"
        if not tiny.exists():
            (tiny / "etc").mkdir(parents=True)
            (tiny / "etc" / "tiny.conf").write_bytes(b"tiny = 1\n")
        self.manifest_for(tiny, small_db)
        validator = self.validator_script()
        package = self.work / "udbench-1g"
        overhead = 4 * 128 + 128 + validator.stat().st_size + small_db.stat().st_size
        filler = self.filler("filler-%d" % package_bytes, package_bytes - overhead)
        self.package(package, validator, small_db, filler)
        rss_fw, tree_fw = [], []
        self.begin_row()
        dev = self.fwinstall_device("memory-fwinstall", package.stat().st_size)
        self.install_time(dev)
        for i in range(big_runs):
            log("memory: fwinstall, run %d" % (i + 1))
            watch = PeakWatch("fwinstall")
            watch.start()
            try:
                seconds, r, _ = self.run_fwinstall(dev, package, measure_memory=True)
            finally:
                own = watch.stop()
            if own is None:
                raise BenchError("fwinstall's peak resident set was not seen")
            rss_fw.append(own)
            tree_fw.append(max_rss_kib(dev.read(TIME_OUTPUT)))
        self.close(dev)
        self.record("memory_fwinstall", ours=max(rss_fw) / 1024, ours_runs_kib=rss_fw,
                    with_children_mib=max(tree_fw) / 1024, unit="MiB",
                    full_size=full,
                    package_bytes=package.stat().st_size,
                    check_seconds=seconds - FWINSTALL_PAUSE)

    # -- the armhf build under emulation ------------------------------------------

    def emulated(self, dev, argv, timeout=RUN_TIMEOUT):
        """Seconds an emulated command takes inside the device, less the sandbox's
        own cost; a failure ends the benchmark."""
        start = time.perf_counter()
        r = dev.run(argv, timeout=timeout)
        elapsed = time.perf_counter() - start - self.sandbox_overhead(dev)
        if r.returncode != 0:
            raise BenchError("%s failed inside the device (%d): %s" % (
                " ".join(argv[:6]), r.returncode, r.stderr.decode(errors="replace")[-1000:]))
        return elapsed

    def device_list(self, dev, name, paths):
        """A NUL-separated list of device paths, written into the device."""
        device_path = "/bench-%s.list" % name
        dev.write(device_path, b"".join(os.fsencode(p) + b"\0" for p in paths), mode=0o644)
        return device_path

    def emulated_sha1sum(self, dev, device_list):
        tool = " ".join(shlex.quote(w) for w in armhf.command(armhf.tool(armhf.SHA1SUM)))
        return self.emulated(dev, ["/bin/sh", "-c", "xargs -0 %s < %s > /dev/null" % (
            tool, shlex.quote(device_list))])

    def armhf_tools(self):
        """(sysroot, armhf rootcheck), or BenchError naming what is missing."""
        try:
            armhf.emulator()
            program = armhf.rootcheck(self.args.armhf_build)
            return armhf.sysroot(self.work / "armhf-tools"), program
        except armhf.Unavailable as e:
            raise BenchError(str(e))

    def run_rootcheck_armhf(self, dev):
        log_before = len(dev.read(UPGRADE_LOG)) if dev.exists(UPGRADE_LOG) else 0
        start = time.perf_counter()
        r = dev.run(armhf.rootcheck_command(DEVICE_MANIFEST), timeout=RUN_TIMEOUT)
        elapsed = time.perf_counter() - start - self.sandbox_overhead(dev)
        text = dev.read(UPGRADE_LOG)[log_before:].decode(errors="replace") \
            if dev.exists(UPGRADE_LOG) else ""
        if r.returncode != 0:
            raise BenchError("the armhf rootcheck failed (%s):\n%s\n%s" % (
                r.returncode, tail(text), r.stderr.decode(errors="replace")[-1000:]))
        return elapsed, text

    def measure_armhf(self):
        """fresh and noop with the armhf programs and baselines, all under
        qemu-arm-static inside the sandbox."""
        self.begin_row()
        try:
            sysroot, program = self.armhf_tools()
        except BenchError as e:
            for key in ("fresh_armhf", "noop_armhf"):
                self.record(key, status="unavailable: %s" % e)
            return
        self.ensure_manifest()
        paths = [p for p, _, _ in self.tree.files]
        ours, base, parts = [], [], []
        dev = None
        for i in range(self.runs):
            log("fresh install (armhf), run %d" % (i + 1))
            if dev is not None:
                self.close(dev)
            dev = self.fresh_device("fresh-armhf")
            self.check_collisions(dev, self.tree)
            self.prepare_rootcheck(dev)
            armhf.install(dev, sysroot, program)
            os.sync()
            elapsed, _ = self.run_rootcheck_armhf(dev)
            problems = self.verify(dev, self.tree)
            if problems:
                raise BenchError("the armhf rootcheck left %d differences, e.g. %s" % (
                    len(problems), problems[:5]))
            ours.append(elapsed)

            bdev = self.fresh_device("fresh-armhf-baseline", for_rootcheck=False)
            armhf.install(bdev, sysroot, None)
            self.stage_blobs(bdev, paths).warm()
            blobs = self.device_list(bdev, "blobs", [p + ".xz" for p in paths])
            installed = self.device_list(bdev, "installed", paths)
            os.sync()
            t_xz = self.emulated(bdev, armhf.command(armhf.tool(armhf.XZ), "-d", "--files0=" + blobs))
            t_sync = timed(["sync"])
            t_sha = [self.emulated_sha1sum(bdev, installed), self.emulated_sha1sum(bdev, installed)]
            self.close(bdev)
            parts.append({"xz": t_xz, "sync": t_sync, "sha1sum": t_sha})
            base.append(t_xz + t_sync + sum(t_sha))
        self.record("fresh_armhf", ours=median(ours), ours_runs=ours,
                    baseline=median(base), baseline_runs=base,
                    baseline_text="armhf xz -d of every blob + sync + 2 armhf sha1sum passes, "
                                  "under qemu-arm-static in the sandbox", parts=parts)

        self.begin_row()
        installed = self.device_list(dev, "installed", paths)
        ours, base, rewritten = [], [], []
        for i in range(self.runs):
            log("no-op run (armhf), run %d" % (i + 1))
            before = self.inodes(dev, self.tree)
            elapsed, _ = self.run_rootcheck_armhf(dev)
            after = self.inodes(dev, self.tree)
            rewritten.append(sum(1 for p in before if before[p] != after[p]))
            ours.append(elapsed)
            base.append(self.emulated_sha1sum(dev, installed) + self.emulated_sha1sum(dev, installed))
        self.close(dev)
        self.record("noop_armhf", ours=median(ours), ours_runs=ours,
                    baseline=median(base), baseline_runs=base,
                    baseline_text="2 armhf sha1sum passes under qemu-arm-static in the sandbox",
                    files_rewritten=rewritten)

    def measure_check_armhf(self):
        """The package check of the check row with the static armhf fwinstall
        under qemu-arm-static inside the sandbox, against Debian's armhf
        md5sum under the same emulator."""
        key = "check_armhf"
        self.begin_row()
        try:
            sysroot, _ = self.armhf_tools()
            program = armhf.program(self.args.armhf_build, "fwinstall")
        except (BenchError, armhf.Unavailable) as e:
            self.record(key, status="unavailable: %s" % e)
            return
        self.ensure_manifest()
        package = self.check_package("udbench-check")
        dev = self.fwinstall_device(key, package.stat().st_size)
        armhf.install(dev, sysroot, None)
        armhf.install_fwinstall(dev, program, DEVICE_FWINSTALL)
        ours, raw, base, phases = [], [], [], []
        for i in range(self.runs):
            log("package check (armhf), run %d" % (i + 1))
            seconds, _, device_package = self.run_fwinstall(dev, package)
            phases.append(self.phases)
            raw.append(seconds)
            ours.append(seconds - FWINSTALL_PAUSE)
            dev.install(package, device_package, mode=0o644)
            os.sync()
            base.append(self.emulated(dev, armhf.command(armhf.tool(armhf.MD5SUM), device_package)))
            os.unlink(dev.path(device_package))
        self.close(dev)
        self.record(key, ours=median(ours), ours_runs=ours, ours_raw_runs=raw,
                    baseline=median(base), baseline_runs=base,
                    baseline_text="armhf md5sum of the package under qemu-arm-static in the sandbox",
                    package_bytes=package.stat().st_size, phases=phases,
                    note="from fwinstall's start marker to the validator start, "
                         "less its fixed 1 s pause")

    # -- the device programs' sizes ----------------------------------------------------

    def measure_sizes(self):
        """Bytes of each static armhf device program stripped as dist/armhf/
        ships it (the device's root filesystem holds fwinstall; every package
        carries rootcheck into RAM)."""
        for name in SIZE_PROGRAMS:
            self.begin_row()
            key = "size_" + name
            try:
                stripped, built = armhf.stripped_sizes(self.args.armhf_build, name, self.work / "stripped")
            except armhf.Unavailable as e:
                self.record(key, status="unavailable: %s" % e)
                continue
            self.record(key, ours=stripped / MIB, unit="MiB", stripped_bytes=stripped, built_bytes=built,
                        size_text="%d bytes stripped, %d as built (with debug information)" % (
                            stripped, built))

    # -- the real Debian tree -------------------------------------------------------

    def debian_tree(self):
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

    def debian_manifest(self, root):
        out = self.work / "debian-new.db"
        stamp = self.work / "debian-new.db.key"
        fwpack = self.program("fwpack")
        made_by = os.stat(fwpack).st_mtime_ns if fwpack is not None else None
        key = json.dumps({"tree": str(root), "mtime": os.stat(root).st_mtime_ns, "fwpack": made_by,
                          "left_out": MOUNT_POINTS})
        if out.exists() and stamp.exists() and stamp.read_text() == key:
            return out
        # The manifest leaves out what lies below the tree's mount points, as
        # the validator requires: fwpack is given a copy without it.
        view = self.work / "debian-new-view"
        if view.exists():
            shutil.rmtree(view)
        log("copying the Debian tree %s without its mount points' contents" % root)
        host(["rsync", "-aHAX", "--numeric-ids"] + ["--exclude=%s/*" % m for m in MOUNT_POINTS] +
             [str(root) + "/", str(view) + "/"])
        log("fwpack manifest of the Debian tree")
        self.manifest_for(view, out)
        shutil.rmtree(view)
        stamp.write_text(key)
        return out

    def shell_only_tree(self, root):
        """The least a device for a real tree starts from: the tree's top-level
        links (a merged /usr's /bin -> usr/bin) and a /bin/sh, the sandbox's
        busybox, for the commands rootcheck runs before the tree's own shell
        is in place."""
        base = self.work / "shell-only-tree"
        if base.exists():
            shutil.rmtree(base)
        base.mkdir()
        for entry in sorted(os.listdir(root)):
            if os.path.islink(os.path.join(root, entry)):
                os.symlink(os.readlink(os.path.join(root, entry)), base / entry)
        bin_dir = base / (os.readlink(base / "bin") if (base / "bin").is_symlink() else "bin")
        bin_dir.mkdir(parents=True, exist_ok=True)
        os.symlink(self.vornsim.TOOLS_PREFIX + "/bin/busybox", bin_dir / "sh")
        return base

    def measure_debian(self, rows):
        """rows: "debian" (fresh_debian, noop_debian) and/or "debian_extension"
        (noop_debian_extension), on one device holding the new tree."""
        keys = (["fresh_debian", "noop_debian"] if "debian" in rows else []) + \
            (["noop_debian_extension"] if "debian_extension" in rows else [])
        root, why = self.debian_tree()
        if root is None:
            for key in keys:
                self.record(key, status=why)
            return
        tree = Tree(root, mount_points=MOUNT_POINTS)
        self.results["debian_tree"] = {"path": str(root), "files": len(tree.files),
                                       "dirs": len(tree.dirs), "links": len(tree.links),
                                       "bytes": tree.bytes}
        try:
            manifest = self.debian_manifest(root)
            base = self.shell_only_tree(root)
            if "debian" in rows:
                dev = self.measure_fresh(tree, manifest, key="fresh_debian", base=base)
            else:
                dev = self.installed_device("debian-extension", tree, manifest, base)
        except BenchError as e:
            # A real tree may not fit the sandbox (it would replace the sandbox's
            # own programs): the rows say so and the rest of the benchmark goes on.
            lines = str(e).splitlines()
            why = lines[0] + (" " + lines[-1] if len(lines) > 1 else "")
            for key in keys:
                self.record(key, status="not run: %s" % why[:300], error=str(e))
            return
        if "debian" in rows:
            self.measure_noop(dev, tree, key="noop_debian")
        if "debian_extension" in rows:
            self.measure_extension_cost(dev, tree, manifest)
        self.close(dev)

    def installed_device(self, name, tree, manifest, base):
        """A device that one (untimed) rootcheck run has brought into line
        with the manifest."""
        log("%s: installing the tree" % name)
        dev = self.fresh_device(name, tree=tree, manifest=manifest, base=base)
        self.check_collisions(dev, tree, self.vornsim.TOOLS_PREFIX)
        self.prepare_rootcheck(dev, manifest)
        r, _, text = self.run_rootcheck(dev)
        if r.returncode != 0:
            raise BenchError("rootcheck failed on the fresh install (%s):\n%s" % (
                r.returncode, tail(text)))
        problems = self.verify(dev, tree)
        if problems:
            raise BenchError("rootcheck left %d differences, e.g. %s" % (
                len(problems), problems[:5]))
        return dev

    def base_format_copy(self, manifest):
        """The same database without the extension marker: rootcheck reads
        it as a base manifest. The extension's columns and tables stay, so
        the two files differ in the marker alone."""
        import sqlite3
        out = self.work / (manifest.stem + "-base.db")
        shutil.copyfile(manifest, out)
        db = sqlite3.connect(str(out))
        try:
            with db:
                db.execute("DROP TABLE IF EXISTS manifestInfo")
        finally:
            db.close()
        return out

    @staticmethod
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

    def noop_run(self, dev, tree, manifest, what):
        """One no-op run with manifest installed: (seconds, summary line, files
        rewritten)."""
        dev.install(manifest, DEVICE_MANIFEST, mode=0o644)
        os.sync()
        before = self.inodes(dev, tree)
        r, elapsed, text = self.run_rootcheck(dev)
        if r.returncode != 0:
            raise BenchError("rootcheck failed on the no-op run with the %s manifest (%s):\n%s" % (
                what, r.returncode, tail(text)))
        after = self.inodes(dev, tree)
        return elapsed, checked_line(text), sum(1 for p in before if before[p] != after[p])

    def measure_extension_cost(self, dev, tree, manifest):
        """No-op runs on one device with fwpack's manifest (extension) and with
        its base-format copy, alternating (ABBA) so that drift in the machine's
        load falls on both alike."""
        key = "noop_debian_extension"
        if not self.has_marker(manifest):
            self.record(key, status="not run: the manifest carries no extension marker")
            return
        base_manifest = self.base_format_copy(manifest)
        if self.has_marker(base_manifest):
            raise BenchError("the base-format copy still holds the extension marker")
        manifests = {"extension": manifest, "base": base_manifest}
        # One untimed run of each: caches warm, and any first-run repair is
        # not counted.
        warmup = {w: self.noop_run(dev, tree, m, w)[1:] for w, m in manifests.items()}
        self.begin_row()
        runs = {"extension": [], "base": []}
        summaries = {"extension": set(), "base": set()}
        rewritten = {"extension": [], "base": []}
        pairs = max(self.runs, EXTENSION_PAIRS)
        for i in range(pairs):
            order = ("extension", "base") if i % 2 == 0 else ("base", "extension")
            for what in order:
                log("%s, pair %d, %s manifest" % (key, i + 1, what))
                elapsed, summary, changed = self.noop_run(dev, tree, manifests[what], what)
                runs[what].append(elapsed)
                summaries[what].add(summary)
                rewritten[what].append(changed)
        pair_ratios = [e / b for e, b in zip(runs["extension"], runs["base"]) if b]
        # The same pairs less the two fixed pauses both runs make: the share
        # of the work that can change at all.
        pause = ROOTCHECK_INSTALL_PAUSES
        pair_ratios_less = [(e - pause) / (b - pause) for e, b in
                            zip(runs["extension"], runs["base"]) if b > pause]
        self.record(key, ours=median(runs["extension"]), ours_runs=runs["extension"],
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

    # -- the whole run -------------------------------------------------------------

    def run(self, only):
        started = time.perf_counter()
        try:
            if "size" in only:
                self.measure_sizes()
            if "rows" in only:
                manifest_rows.measure(self, PeakWatch, self.scale >= FULL_MEMORY_SCALE, log, self.fail_rows)
            if "board" in only:
                board.measure(self, log)
            if not only - {"size", "rows", "board"}:
                return self.results
            self.make_tree()
            if "fwpack" in only:
                self.measure_fwpack()
            dev = None
            if only & {"fresh", "noop", "changed"}:
                dev = self.measure_fresh()
                if "noop" in only:
                    self.measure_noop(dev)
                if "changed" in only:
                    self.measure_changed(dev)
                self.close(dev)
            if "check" in only:
                self.measure_check()
            if "memory" in only:
                self.measure_memory()
            if "inner_files" in only:
                inner_files.measure(self, PeakWatch, fallback.write_package, MIN_PACKAGE_BYTES, MIB,
                                    BenchError)
            if "armhf" in only:
                self.measure_armhf()
                self.measure_check_armhf()
            if only & {"debian", "debian_extension"}:
                self.measure_debian(only & {"debian", "debian_extension"})
        finally:
            self.close_all()
            self.results["seconds"] = time.perf_counter() - started
            self.results["machine"]["load_at_end"] = os.getloadavg()
        return self.results


class PeakWatch(threading.Thread):
    """Peak resident set (VmHWM) of each process of one command name started
    below this process, polled from /proc every millisecond. GNU time reports
    the largest process of the whole tree (the sandbox's flash simulator
    included); this is the program's own figure. Growth in its last
    millisecond of life can be missed."""

    def __init__(self, comm):
        super().__init__(daemon=True)
        self.comm = comm
        self.peaks = {}
        self.done = threading.Event()
        self.me = os.getpid()

    @staticmethod
    def _read(pid, name):
        with open("/proc/%d/%s" % (pid, name), "rb") as f:
            return f.read()

    def _ours(self, pid):
        for _ in range(12):
            try:
                stat_line = self._read(pid, "stat")
            except OSError:
                return False
            pid = int(stat_line[stat_line.rindex(b")") + 2:].split()[1])
            if pid == self.me:
                return True
            if pid <= 1:
                return False
        return False

    def _peak(self, pid):
        """VmHWM in KiB while the process still runs the program (one read of
        status gives its name and peak together: a forked child that goes on to
        run another program is dropped)."""
        try:
            status = self._read(pid, "status").splitlines()
        except OSError:
            return None
        fields = dict(line.split(b":", 1) for line in status if b":" in line)
        if fields.get(b"Name", b"").strip().decode(errors="replace") != self.comm:
            return None
        hwm = fields.get(b"VmHWM")
        return int(hwm.split()[0]) if hwm else None

    def run(self):
        foreign = set()     # pids not started below this process
        pending = set()     # ours, not (yet) the program: a shell may exec it later
        watching = set()
        while not self.done.is_set():
            for entry in os.listdir("/proc"):
                if entry.isdigit() and entry not in foreign and int(entry) not in watching:
                    if self._ours(int(entry)):
                        pending.add(int(entry))
                    else:
                        foreign.add(entry)
            for pid in list(pending):
                try:
                    comm = self._read(pid, "comm").strip().decode(errors="replace")
                except OSError:
                    pending.discard(pid)
                    foreign.add(str(pid))
                    continue
                if comm == self.comm:
                    pending.discard(pid)
                    watching.add(pid)
            for pid in list(watching):
                kib = self._peak(pid)
                if kib is None:
                    watching.discard(pid)
                    foreign.add(str(pid))
                else:
                    self.peaks[pid] = max(self.peaks.get(pid, 0), kib)
            time.sleep(0.001)

    def stop(self):
        self.done.set()
        self.join()
        return max(self.peaks.values()) if self.peaks else None


class MarkerWatch(threading.Thread):
    """Notes when each of two files first appears (polled every 0.2 ms)."""

    def __init__(self, *paths):
        super().__init__(daemon=True)
        self.paths = paths
        self.times = [None] * len(paths)
        self.done = threading.Event()

    def run(self):
        while not self.done.is_set() and None in self.times:
            now = time.perf_counter()
            for i, p in enumerate(self.paths):
                if self.times[i] is None and os.path.lexists(p):
                    self.times[i] = now
            time.sleep(0.0002)

    def stop(self):
        self.done.set()
        self.join()


def sha1_of(path):
    h = hashlib.sha1()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(MIB), b""):
            h.update(block)
    return h.hexdigest()


def tail(text, lines=15):
    return "\n".join(text.splitlines()[-lines:])


def checked_line(text):
    found = [line for line in text.splitlines() if "Checked " in line and "required updates" in line]
    return found[-1].split(" - ", 1)[-1] if found else None


def max_rss_kib(report):
    for line in report.decode(errors="replace").splitlines():
        if "Maximum resident set size" in line:
            return int(line.rsplit(":", 1)[1])
    raise BenchError("no maximum resident set size in the time report")


# -- the table ---------------------------------------------------------------------

ROWS = [
    ("fwpack", "fwpack manifest", "s"),
    ("fresh", "fresh install", "s"),
    ("fresh_limit", "fresh install less its fixed pauses vs xz -dc + 1 SHA-1 pass", "s"),
    ("noop", "no-op run", "s"),
    ("noop_mtree", "no-op run less its fixed pauses vs mtree", "s"),
    ("noop_limit", "no-op run less its fixed pauses vs 1 SHA-1 pass", "s"),
    ("fresh_armhf", "fresh install, armhf under qemu-arm", "s"),
    ("noop_armhf", "no-op run, armhf under qemu-arm", "s"),
    ("check_armhf", "package check, armhf under qemu-arm", "s"),
    ("fresh_debian", "fresh install, Debian tree", "s"),
    ("noop_debian", "no-op run, Debian tree", "s"),
    ("noop_debian_extension", "no-op run, Debian tree, extension vs base manifest", "s"),
    ("changed", "10 % changed", "s"),
    ("check", "package check", "s"),
    ("check_signed", "package check, key installed", "s"),
    ("memory_rootcheck", "peak RSS rootcheck, one {file_mib} MiB file", "MiB"),
    ("memory_fwinstall", "peak RSS fwinstall, {package_mib} MiB package", "MiB"),
    ("memory_rows", "peak RSS rootcheck, {rows} rows to check vs no rows", "MiB"),
    ("memory_inner_files", "peak RSS fwinstall, 10,000 vs 6 inner files", "MiB"),
    ("size_fwinstall", "stripped size, armhf fwinstall", "size"),
    ("size_rootcheck", "stripped size, armhf rootcheck", "size"),
]


def ratio(a, b):
    return a / b if a is not None and b else None


def annotate(results):
    """Ratios, targets and verdicts, added to the results."""
    measured = results["measurements"]
    for key, m in measured.items():
        m["ratio"] = ratio(m.get("ours"), m.get("baseline"))
        m["limit_ratio"] = ratio(m.get("ours"), m.get("limit"))
    for key, m in measured.items():
        # The emulated rows beside the native ones of the same run: a ratio
        # much worse under emulation shows a code path the native figures hide.
        native = measured.get(key[:-len("_armhf")]) if key.endswith("_armhf") else None
        if native and native.get("ours") is not None:
            m["native_ratio"] = native.get("ratio")
        target = TARGETS.get(key)
        if target is None or m.get("ours") is None:
            continue
        kind, value = target
        if m.get("full_size") is False:
            m["target"] = "(full size only)"
        elif kind == "size":
            m["target"] = "<= %.1f MiB" % value
            m["met"] = m["ours"] <= value
        elif kind == "mib":
            m["target"] = "<= %d MiB" % value
            m["met"] = m["ours"] <= value
        elif kind == "limit":
            m["target"] = "<= %.2f x limit" % value
            m["met"] = m["limit_ratio"] is not None and m["limit_ratio"] <= value
        else:
            m["target"] = "<= %.2f x baseline" % value
            m["met"] = m["ratio"] is not None and m["ratio"] <= value


def fmt(value, unit="s"):
    if value is None:
        return "n/a"
    if unit == "size":
        return "%.2f MiB" % value
    return "%.1f MiB" % value if unit == "MiB" else "%.3f s" % value


def fmt_load(m):
    """The 1-minute load average at the start and the end of the row."""
    start, end = m.get("load_start"), m.get("load_end")
    if not start or not end:
        return "-"
    return "%.1f-%.1f" % (start[0], end[0])


def table(results):
    head = ("measurement", "ours", "baseline", "ratio", "hash limit", "ratio", "target", "met", "load")
    rows = [head]
    for key, name, unit in ROWS:
        m = results["measurements"].get(key)
        if m is None:
            continue
        labels = {"file_mib": m.get("file_bytes", 0) // MIB,
                  "package_mib": m.get("package_bytes", 0) // MIB, "rows": m.get("rows", 0)}
        for label, value in labels.items():
            name = name.replace("{%s}" % label, str(value))
        if m.get("status"):
            rows.append((name, m["status"]))
            continue
        rows.append((name, fmt(m.get("ours"), unit),
                     fmt(m.get("baseline"), unit) if "baseline" in m else "-",
                     "%.2f" % m["ratio"] if m.get("ratio") else "-",
                     fmt(m.get("limit")) if "limit" in m else "-",
                     "%.2f" % m["limit_ratio"] if m.get("limit_ratio") else "-",
                     m.get("target", "-"),
                     {True: "yes", False: "NO"}.get(m.get("met"), "-"),
                     fmt_load(m)))
    # A row that was not measured says why in one text that spans the columns.
    widths = [max(len(r[i]) for r in rows if len(r) == len(head)) for i in range(len(head))]
    widths[0] = max(len(r[0]) for r in rows)
    lines = ["  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip() for r in rows]
    lines.insert(1, "  ".join("-" * w for w in widths))
    notes = []
    for key, m in results["measurements"].items():
        if m.get("baseline_text"):
            notes.append("%s: baseline = %s" % (key, m["baseline_text"]))
        if m.get("limit_text"):
            notes.append("%s: hash limit = %s" % (key, m["limit_text"]))
        if m.get("ours_text"):
            notes.append("%s: ours = %s (whole run %s)" % (key, m["ours_text"],
                                                           fmt(m.get("ours_whole_run"))))
        if m.get("size_text"):
            notes.append("%s: %s" % (key, m["size_text"]))
        if m.get("pair_ratio_median"):
            notes.append("%s: median of the per-pair ratios %.3f" % (key, m["pair_ratio_median"]))
        if m.get("pair_ratio_less_pauses_median"):
            notes.append("%s: the same less the two fixed install pauses %.3f" % (
                key, m["pair_ratio_less_pauses_median"]))
        if m.get("ratio") and m.get("native_ratio"):
            notes.append("%s: ratio %.2f under emulation, %.2f native" % (key, m["ratio"], m["native_ratio"]))
    return "\n".join(lines + [""] + notes)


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
