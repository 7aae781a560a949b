#!/usr/bin/python3
"""Judges the board's whole signed upgrade (upgrade.sh) from outside the
product: the board's records (busybox stat, sha1sum, readlink, e2fsprogs'
lsattr, mtd-utils reads) against what the host's own lstat, readlink and
hashlib saw in the newer tree (release.py).
   judge.py RELEASE_DIR OUT_DIR      prints one line a finding, exits 1 on any
   judge.py RELEASE_DIR OUT_DIR --cuts     powercut.sh's cuts
   judge.py RELEASE_DIR OUT_DIR --enospc   powercut.sh enospc: the run that met
                                           ENOSPC and the one with room again"""
import hashlib
import json
import pathlib
import re
import sys

rel, out = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
expected = json.loads((rel / "expected.json").read_text())
problems = []


def read_state(name):
    state = {}
    path = out / name
    if not path.exists():
        problems.append("no %s from the board" % name)
        return state
    for line in path.read_text().splitlines():
        key, _, value = line.partition(" ")
        state[key] = value.split(" ")
    return state


def sha1(p):
    return hashlib.sha1(p.read_bytes()).hexdigest()


def judge_state(name, expected=expected, flash=True):
    st = read_state(name)
    if not st:
        return st
    for path, want in expected["tree"].items():
        got = st.get(path)
        if got is None or got[0] == "absent":
            problems.append("%s: %s missing" % (name, path))
            continue
        kind, mode, uid, gid = got[0], got[1], int(got[2]), int(got[3])
        if (kind, mode, uid, gid) != (want["kind"], want["mode"], want["uid"], want["gid"]):
            problems.append("%s: %s is %s %s %d:%d, wanted %s %s %d:%d" % (
                name, path, kind, mode, uid, gid, want["kind"], want["mode"], want["uid"], want["gid"]))
            continue
        if kind == "file" and got[5] != want["sha1"]:
            problems.append("%s: %s content differs" % (name, path))
        if kind == "link" and got[5] != want["target"]:
            problems.append("%s: %s points to %s, wanted %s" % (name, path, got[5], want["target"]))
        if kind in ("file", "dir") and "c" not in got[6]:
            problems.append("%s: %s has no compression flag (%s)" % (name, path, got[6]))
    for group in expected["hard_links"]:
        inodes = {st[p][4] for p in group if p in st}
        if len(inodes) != 1:
            problems.append("%s: %s are not one inode" % (name, " ".join(group)))
    if not flash:
        return st
    images = rel / "images"
    for key, want in (("boot-volume/kernel", sha1(images / "new/kernel")),
                      ("boot-volume/dtb", sha1(images / "new/fdt")),
                      ("u-boot", sha1(images / "new/bootloader")),
                      ("u-boot-env", sha1(images / "new/bootloader_env")),
                      ("config", sha1(rel / "config.bin"))):
        if st.get(key, ["?"])[0] != want:
            problems.append("%s: %s differs from the release's" % (name, key))
    if st.get("u-boot-head-non-erased") != ["0"]:
        problems.append("%s: bytes before the bootloader are not erased" % name)
    if st.get("verify-status") != ["0"]:
        problems.append("%s: rootcheck --verify exits %s" % (name, st.get("verify-status")))
    return st


def same(got, want):
    """A board record (kind mode uid gid inode digest|target ...) against a host record."""
    if got[0] != want["kind"] or got[1:4] != [want["mode"], str(want["uid"]), str(want["gid"])]:
        return False
    if want["kind"] == "file":
        return got[5] == want["sha1"]
    if want["kind"] == "link":
        return got[5] == want["target"]
    return True


def leftovers(name):
    path = out / name
    lines = path.read_text().splitlines() if path.exists() else []
    return [line.split(" ", 1)[1] for line in lines if line.startswith("leftover ")]


def judge_enospc(margin, figures):
    """powercut.sh enospc: a run that met ENOSPC on a root that filled behind
    its back, then the run after a reboot with room again."""
    name = "pc-enospc-%s" % margin
    small = json.loads((rel / "small" / "expected.json").read_text())
    older = json.loads((rel / "small" / "old.json").read_text())["tree"]
    path = out / (name + ".first.log")
    first = path.read_text(errors="replace") if path.exists() else ""
    enospc = [line for line in first.splitlines() if line.endswith("Error 28")]
    if not enospc:
        problems.append("%s: the first run met no ENOSPC (no line ends in \"Error 28\"): it showed nothing" % name)
    claimed = "Successful firmware upgrade" in first
    if claimed:
        # truthful: a run that claims success must have left the whole release
        judge_state(name + ".first.state", small, flash=False)
    elif "Unsuccessful firmware upgrade" not in first:
        problems.append("%s: the first run logged no result" % name)
    # every entry with its old or its new content, none half replaced
    state = read_state(name + ".first.state")
    counts = {"new": 0, "old": 0, "absent": 0}
    for p, want in sorted(small["tree"].items()):
        got = state.get(p)
        was = older.get(p)
        if got is None:
            problems.append("%s: no record of %s" % (name, p))
        elif got[0] == "absent":
            if was:
                problems.append("%s: %s is gone (it had its old content)" % (name, p))
            counts["absent"] += 1
        elif same(got, want):
            counts["new"] += 1
        elif was and same(got, was):
            counts["old"] += 1
        else:
            problems.append("%s: %s is neither the old nor the new entry: %s" % (name, p, " ".join(got)))
    for label in (".first.state", ".state"):
        for p in leftovers(name + label):
            problems.append("%s%s: a copy left beside its file: %s" % (name, label, p))
    # the next run, with room again, converges
    path = out / (name + ".log")
    second = path.read_text(errors="replace") if path.exists() else ""
    before = len(problems)
    if "Successful firmware upgrade" not in second:
        problems.append("%s: the run with room again did not succeed" % name)
    st = judge_state(name + ".state", small, flash=False)
    if st and st.get("verify-status") != ["0"]:
        problems.append("%s: rootcheck --verify exits %s after the run with room again" % (name, st.get("verify-status")))
    converged = len(problems) == before
    reasons = [line.split(" - ", 1)[-1] for line in first.splitlines()
               if "Device differs from the manifest" in line or "not enough free space" in line.lower()]
    print("enospc margin %s KiB: statfs %s at the space check (it asks for %s); first run: %s, "
          "%d lines name ENOSPC (Error 28)%s; entries %d new, %d old, %d not yet there; "
          "the run with room again: %s" % (
              margin, figures.get("statfs-at-check", "?"), figures.get("asked", "?"),
              "claimed success" if claimed else "Unsuccessful firmware upgrade", len(enospc),
              "".join("; \"%s\"" % r for r in reasons), counts["new"], counts["old"], counts["absent"],
              "converged" if converged else "DID NOT CONVERGE"))
    for line in enospc[:3]:
        print("enospc margin %s KiB: %s" % (margin, line.split(" - ", 1)[-1]))


if sys.argv[3:] == ["--enospc"]:
    # judge.py RELEASE_DIR OUT_DIR --enospc: powercut.sh's enospc runs
    records = (out / "pc-records").read_text().splitlines() if (out / "pc-records").exists() else []
    margins = [line.split()[2] for line in records if line.startswith("point enospc ")]
    for margin in margins:
        figures = {}
        for line in records:
            words = line.split()
            if words[:2] == ["enospc", margin]:
                figures.update(zip(words[2::2], words[3::2]))
        judge_enospc(margin, figures)
    for p in problems:
        print("enospc: " + p)
    sys.exit(1 if problems or not margins else 0)

if sys.argv[3:]:
    # judge.py RELEASE_DIR OUT_DIR --cuts: the power-cut points of powercut.sh,
    # each judged as a whole run's result
    tried = {}
    for line in (out / "pc-records").read_text().splitlines() if (out / "pc-records").exists() else []:
        if not line.startswith("point "):
            continue
        _, kind, point, cut, at = line.split()
        name = "pc-%s-%s" % (kind, point)
        before = len(problems)
        log = (out / (name + ".log")).read_text(errors="replace") if (out / (name + ".log")).exists() else ""
        if "Successful firmware upgrade" not in log:
            problems.append("%s: the run after the cut did not succeed" % name)
        judge_state(name + ".state")
        ok = len(problems) == before
        counts = tried.setdefault(kind, {"tried": 0, "cut": 0, "converged": 0})
        counts["tried"] += 1
        counts["cut"] += cut == "cut=yes"
        counts["converged"] += ok
        print("power cut %s at line %s (point %s, %s): %s" % (kind, at.split("=")[1], point, cut,
                                                              "converged" if ok else "DID NOT CONVERGE"))
    for p in problems:
        print("power cut: " + p)
    for kind, c in sorted(tried.items()):
        print("power cut %s: points tried %d, cut %d, converged %d" % (kind, c["tried"], c["cut"], c["converged"]))
    sys.exit(1 if problems or not tried else 0)

records = {}
if (out / "records").exists():
    for line in (out / "records").read_text().splitlines():
        key, _, value = line.partition(" ")
        records[key] = value
for n in ("1", "2"):
    log = (out / ("log" + n)).read_text(errors="replace") if (out / ("log" + n)).exists() else ""
    if "Successful firmware upgrade" not in log:
        problems.append("run %s: no \"Successful firmware upgrade\" in the upgrade log" % n)
    if "signature" not in log.lower():
        problems.append("run %s: the upgrade log names no signature check" % n)
first, second = judge_state("state1"), judge_state("state2")
if first and second and first != second:
    changed = sorted(k for k in set(first) | set(second) if first.get(k) != second.get(k))
    problems.append("the second run changed: " + " ".join(changed[:20]))
log2 = (out / "log2").read_text(errors="replace") if (out / "log2").exists() else ""
for line in ("Update required", "Updated kernel", "Updated DTB/FDT", "Successfully wrote new bootloader"):
    if line in log2:
        problems.append("the second run logged %r" % line)
for p in problems:
    print("board upgrade: " + p)
print("board upgrade: %d tree entries, boot volume, NOR and verify judged after two runs, %d problems"
      % (len(expected["tree"]), len(problems)))
for key in ("run1-df", "run2-df"):
    if key in records:
        print("board upgrade: %s %s" % (key, records[key]))
sys.exit(1 if problems or not expected["tree"] else 0)
