"""Zone files that give the device a chosen local time.

The host clock cannot be moved for one sandbox, but local time can: a zone
whose single offset is (wanted local time - now) makes the device's
localtime() show the wanted date while the clock keeps running.
"""
import calendar
import struct
import time


def fixed_offset_zone(offset_seconds, abbreviation=b"DEV"):
    """A version 1 zone file with no transitions and one local time type."""
    counts = struct.pack(">6l", 0, 0, 0, 0, 1, len(abbreviation) + 1)
    header = b"TZif" + b"\0" + b"\0" * 15 + counts
    return header + struct.pack(">lBB", offset_seconds, 0, 0) + abbreviation + b"\0"


def offset_for(local_time, now=None):
    """Offset that makes local time equal local_time (a time tuple) at now."""
    if now is None:
        now = int(time.time())
    return calendar.timegm(local_time) - now
