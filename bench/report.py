"""The figures as the benchmark reports them: ratios, targets and verdicts
added to the results, and the printed table with its notes.
"""
from commands import MIB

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
