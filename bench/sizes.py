"""The size rows: bytes of the static armhf device programs, stripped."""
import armhf
from commands import MIB

# The device programs whose stripped armhf size the size rows give.
SIZE_PROGRAMS = ("fwinstall", "rootcheck")


def measure(bench):
    """Bytes of each static armhf device program stripped as dist/armhf/
    ships it (the device's root filesystem holds fwinstall; every package
    carries rootcheck into RAM)."""
    for name in SIZE_PROGRAMS:
        bench.begin_row()
        key = "size_" + name
        try:
            stripped, built = armhf.stripped_sizes(bench.args.armhf_build, name, bench.work / "stripped")
        except armhf.Unavailable as e:
            bench.record(key, status="unavailable: %s" % e)
            continue
        bench.record(key, ours=stripped / MIB, unit="MiB", stripped_bytes=stripped, built_bytes=built,
                     size_text="%d bytes stripped, %d as built (with debug information)" % (
                         stripped, built))
