"""What every part of the benchmark uses: its error, its log lines, commands
on the host and their timing, the file lists the host baselines read, and
the texts the measurements read back.
"""
import hashlib
import os
import pathlib
import shlex
import statistics
import subprocess
import sys
import time

BENCH = pathlib.Path(__file__).resolve().parent
REPO = BENCH.parent
# The device sandbox (sim/vornsim), this folder, and the system tests' device
# set-up (flash contents of a 1.9 device) and manifest writer.
for folder in (REPO / "sim", BENCH, REPO / "tests" / "system"):
    sys.path.insert(0, str(folder))

MIB = 1 << 20
# The SHA-1 pass at the limit holds at most this much content in memory at a time.
LIMIT_PASS_BATCH = 64 * MIB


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
