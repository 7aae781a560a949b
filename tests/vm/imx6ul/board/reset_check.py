#!/usr/bin/python3
"""Did the board reset after its watchdog daemon died (or never started)?
   reset_check.py OUT_DIR NAME      (OUT_DIR: run.sh -o, with records and console.log)
The board writes "killed-at UPTIME" before the daemon goes, then prints
"alive UPTIMEs" on its console every second; a reset ends the VM, so the
last tick tells how long the board lived on. Exits 1 unless it reset
within three watchdog timeouts (5 s each) and before its 20 s check."""
import pathlib
import re
import sys

out, name = pathlib.Path(sys.argv[1]), sys.argv[2]
records = (out / "records").read_text() if (out / "records").exists() else ""
console = (out / "console.log").read_text(errors="replace") if (out / "console.log").exists() else ""
killed = re.search(r"^killed-at ([0-9.]+)", records, re.M)
ticks = [float(t) for t in re.findall(r"^alive ([0-9.]+)s", console, re.M)]
problems = []
if not killed:
    problems.append("no kill recorded")
if "no-reset-after" in records:
    problems.append("still running 20 s after the daemon went")
if "Kernel panic" in console:
    problems.append("the kernel panicked")
lived = (ticks[-1] if ticks else float(killed.group(1)) if killed else 0) - (float(killed.group(1)) if killed else 0)
if killed and not problems and not 0 <= lived <= 15:
    problems.append("lived %.1f s after the daemon went" % lived)
print("board watchdog %s: %s" % (name, "reset %.1f-%.1f s after the daemon went" % (lived, lived + 1)
                                 if not problems else "FAILED: " + "; ".join(problems)))
sys.exit(1 if problems else 0)
