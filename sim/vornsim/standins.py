"""Stand-ins for the device's own software, and a way to run a program among them.

The stand-ins are small static programs (sim/standins/standin.c) that append
what they receive to /var/lib/standins/<role>.log inside the device:

  service-manager   /usr/sbin/service-manager, started by session(); records SIGINT
  watchdog-program  at the path handed to fwinstall; records how it was started;
                    set_watchdog_program_mode() makes it leave processes behind
                    as a daemon would (lingering_pids() lists them)
  systemctl         /usr/bin/systemctl; records its arguments
  validator         a validator for packages: records its arguments and what it
                    saw, exits with the status set_validator_status() chose

The system watchdog daemon is the device's busybox applet itself (its shell
runs applets before searching PATH); session() gives it a plain file as
/dev/watchdog, which collects its keep-alive bytes, and records the
processes left running with their arguments, so tests see what it received.

session() runs a command under sim/standins/session.sh, which also runs the
busybox system log daemon so that tests can read the system log lines.
"""
import pathlib

from .device import find_program

RECORD_DIR = "/var/lib/standins"
SESSION = "/usr/lib/standins/session"
DEFAULT_WATCHDOG_PROGRAM = "/tmp/wdprog"
PLACES = {
    "service-manager": "/usr/sbin/service-manager",
    "systemctl": "/usr/bin/systemctl",
}
SESSION_SCRIPT = pathlib.Path(__file__).resolve().parents[1] / "standins" / "session.sh"


def _replace(dev, host_file, device_path):
    # The place may hold a busybox applet link: replace the link, never
    # write through it into busybox.
    target = dev.path(device_path)
    if target.is_symlink() or target.exists():
        target.unlink()
    dev.install(host_file, device_path, mode=0o755)


def install(dev, watchdog_program=DEFAULT_WATCHDOG_PROGRAM):
    """Installs the stand-ins and the session script into dev."""
    for role, place in PLACES.items():
        _replace(dev, find_program("standin-" + role), place)
    if watchdog_program:
        install_watchdog_program(dev, watchdog_program)
    _replace(dev, SESSION_SCRIPT, SESSION)
    dev.path(RECORD_DIR).mkdir(parents=True, exist_ok=True)


def setup(dev, options):
    """Device(..., standins=True or {"watchdog_program": path}) calls this."""
    install(dev, **(options if isinstance(options, dict) else {}))


def install_watchdog_program(dev, device_path=DEFAULT_WATCHDOG_PROGRAM):
    _replace(dev, find_program("standin-watchdog-program"), device_path)


def validator_program():
    """Host path of the validator stand-in, to put into packages."""
    return find_program("standin-validator")


def set_validator_status(dev, status):
    dev.write(RECORD_DIR + "/validator.status", b"%d\n" % status)


def set_validator_wait(dev, event):
    """The validator stand-in first waits (up to 10 s) until a stand-in has
    recorded an event of this name."""
    dev.write(RECORD_DIR + "/validator.wait", event.encode() + b"\n")


def set_watchdog_program_mode(dev, mode):
    """"detach": the program also forks a child that calls setsid; "daemon":
    it forks, the child calls setsid, forks the lingering process and exits,
    and the program exits; "orphan": it forks a child (same process group)
    and exits."""
    dev.write(RECORD_DIR + "/watchdog-program.mode", mode.encode() + b"\n")


def lingering_pids(dev):
    """Pids of the processes the watchdog program stand-in left lingering."""
    return [int(fields[0]) for event, fields in records(dev, "watchdog-program")
            if event == "lingering"]


def _unescape(field):
    out, i = [], 0
    while i < len(field):
        c = field[i]
        if c == "\\" and i + 1 < len(field):
            out.append({"t": "\t", "n": "\n", "\\": "\\"}.get(field[i + 1], field[i + 1]))
            i += 2
        else:
            out.append(c)
            i += 1
    return "".join(out)


def records(dev, role):
    """The events a stand-in recorded: a list of (event, [fields...])."""
    path = dev.path(RECORD_DIR + "/" + role + ".log")
    if not path.exists():
        return []
    events = []
    for line in path.read_bytes().decode(errors="replace").splitlines():
        parts = [_unescape(p) for p in line.split("\t")]
        events.append((parts[0], parts[1:]))
    return events


def argv_calls(dev, role):
    """Each argument vector a stand-in was started with, argv[0] included."""
    return [fields for event, fields in records(dev, role) if event == "argv"]


def clear_records(dev):
    for path in dev.path(RECORD_DIR).glob("*"):
        if path.is_file():
            path.unlink()


def session(dev, argv, timeout=120, **kw):
    """Runs argv under the session script. Returns the CompletedProcess."""
    return dev.run([SESSION] + list(argv), timeout=timeout, **kw)


def syslog_lines(dev):
    """Messages the system log daemon received during the last session."""
    path = dev.path(RECORD_DIR + "/syslog")
    if not path.exists():
        return []
    return path.read_bytes().decode(errors="replace").splitlines()


def processes(dev):
    """(pid, command name, state, argv) of each process present when the
    session's command had returned."""
    path = dev.path(RECORD_DIR + "/processes")
    found = []
    for line in path.read_bytes().decode(errors="replace").splitlines():
        stat, _, cmdline = line.partition("\t")
        open_paren, close_paren = stat.find("("), stat.rfind(")")
        if open_paren < 0 or close_paren < 0:
            continue
        argv = cmdline.split("\x1f")
        if argv and argv[-1] == "":
            argv.pop()
        found.append((int(stat[:open_paren]), stat[open_paren + 1:close_paren],
                      stat[close_paren + 2:close_paren + 3], argv))
    return found


def running(dev, name):
    """The argv of each live (not zombie) process of this command name."""
    return [argv for _, comm, state, argv in processes(dev) if comm == name and state != "Z"]


def watchdog_kicks(dev):
    """Bytes the system watchdog daemon wrote to the stand-in /dev/watchdog."""
    return dev.read("/dev/watchdog")
