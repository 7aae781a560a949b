"""What a program does while it runs, watched from the host: its own peak
resident set (from /proc, and GNU time's report) and the moments marker
files appear.
"""
import os
import threading
import time

from commands import BenchError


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


def max_rss_kib(report):
    for line in report.decode(errors="replace").splitlines():
        if "Maximum resident set size" in line:
            return int(line.rsplit(":", 1)[1])
    raise BenchError("no maximum resident set size in the time report")
