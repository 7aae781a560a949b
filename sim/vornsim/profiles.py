"""What a device of each origin release looks like before an upgrade."""

BOARD_KEYS = ("board", "board_rev", "board_mod", "sub_board", "sub_board_rev", "sub_board_mod")

# Default board identity: a main board with a sub-board. A test picks its own
# through Device(board=...); a value of None leaves that attribute file out,
# as on a device without a sub-board.
DEFAULT_BOARD = {
    "board": 3,
    "board_rev": 2,
    "board_mod": 0,
    "sub_board": 7,
    "sub_board_rev": 1,
    "sub_board_mod": 0,
}

# A boards file (fwpack manifest --boot) for the default board that keeps
# every boot image it has installed: a release that brings a tree alone.
BOARDS_UNCHANGED = """\
board 3 sub=7
kernel DoNotChange
fdt DoNotChange
bootloader DoNotChange
bootloader_env DoNotChange
"""

# Where fwinstall looks on every device: the trusted package keys, and the
# RAM disk the device's own software puts a package on.
KEY_DIR = "/etc/vorn/package-keys"
RAMDISK = "/tmp/ramdisk/"


class Profile:
    def __init__(self, origin, release_file):
        self.origin = origin
        # Content of /etc/vorn_version as the release installed it.
        self.release_file = release_file


PROFILES = {
    "1.9": Profile("1.9", b"1.9.6.0\n"),
    "1.8.8.9": Profile("1.8.8.9", b"1.8.8.9\n"),
}


def profile(origin):
    try:
        return PROFILES[origin]
    except KeyError:
        raise ValueError("unknown origin release %r (known: %s)"
                         % (origin, ", ".join(sorted(PROFILES)))) from None


def board_identity(board):
    """The six attribute values, defaults filled in; unknown keys are an error."""
    values = dict(DEFAULT_BOARD)
    if board:
        unknown = set(board) - set(BOARD_KEYS)
        if unknown:
            raise ValueError("unknown board identity keys: %s" % ", ".join(sorted(unknown)))
        values.update(board)
    return values
