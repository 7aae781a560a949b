"""The release-line-1.8 cleanup inside a device: every legacy file and
directory goes, nothing beside them does, and a device that is already clean
is cleaned again without complaint."""
import os
import stat

import pytest

PROBE = "/usr/bin/cleanup_probe"
LOG = "/tmp/upgrade_log"

FILES_BY_DIR = [
    ('/bin/', [
        'vrrpd', 'tar', 'catv', 'df', 'ping', 'zcat', 'gunzip', 'addgroup', 'deluser', 'delgroup',
        'adduser',
    ]),
    ('/sbin/', [
        'ss', 'arp', 'xxd', 'chat', 'genl', 'pppd', 'hotplug', 'ifstat', 'pppstats', 'watchdog',
        'generate-modprobe.conf', 'udevsettle', 'lnstat', 'udevcontrol', 'udevtrigger', 'nstat',
        'adjtimex', 'rtacct', 'rtstat', 'fsck.minix', 'insmod.static', 'pppoe-discovery',
        'pppdump', 'ctstat', 'mkfs.minix',
    ]),
    ('/usr/bin/', [
        'lex', 'tic', 'toe', 'nand2bin', 'infotocap', 'pcap-config', 'ubiattach', 'gdbus-codegen',
        'nanddump', 'gresource', 'glib-compile-resources', 'nandtest', 'ssh-agent', 'snmpgetnext',
        'flex', 'sftp', 'tack', 'tput', 'tset', 'vlan', 'traptoemail', 'jffs2dump',
        'glib-genmarshal', 'rfdformat', 'hostid', 'ubidetach', 'hostapd', 'snmpnetstat',
        'vyn_local_auth', 'snmpinform', 'doc_loadbios', 'glib-mkenums', 'glib-gettextize',
        'snmpcheck', 'snmpdelta', 'mtdinfo', 'net-snmp-cert', 'glib-compile-schemas', 'ipf-mod.pl',
        'pfi2bin', 'snmptable', 'ubiformat', 'length', 'nftldump', 'ssh-keyscan', 'flash_info',
        'flash_lock', 'dos2unix', 'net-snmp-create-v3-user', 'agentxtrap', 'crontab',
        'flash_erase', 'libusb-config', 'rfddump', 'nandwrite', 'captoinfo', 'snmpbulkwalk',
        'ftl_format', 'ubicrc32.pl', 'encode_keychange', 'snmpget', 'snmpset', 'snmptop',
        'snmpusm', 'ubicrc32', 'ftl_check', 'gsettings', 'gpg-zip', 'snmptranslate', 'udevinfo',
        'unix2dos', 'udevtest', 'ubimkvol', 'curl-config', 'cksum', 'ubirmvol', 'ubirsvol',
        'gio-querymodules', 'gdbus', 'infocmp', 'mib2c', 'mkpfi', 'gtester-report', 'nftl_format',
        'mkbootenv', 'ubimirror', 'gobject-query', 'tftpd', 'tkmib', 'unubi', 'curve_keygen',
        'xmlwf', 'serve_image', 'mib2c-update', 'fixproc', 'ssh-add', 'slogin', 'flash_unlock',
        'snmpdf', 'snmpps', 'ubiupdatevol', 'flash_otp_dump', 'flash_otp_info', 'checkbandwidth',
        'flashcp', 'startx', 'docfdisk', 'snmpstatus', 'pddcustomize', 'ubigen', 'ubinfo',
        'gtester', 'mtd_debug', 'arping', 'hostapd_cli', 'recv_image', 'bin2nand', 'c_rehash',
        'sumtool', 'ubirename', 'snmp-bridge-mib', 'pfiflash', 'net-snmp-config', 'mkfs.jffs2',
        'snmpconf', 'snmppcap', 'snmpping', 'snmptest', 'snmptrap', 'snmpvacm', 'snmpwalk',
        'flash_eraseall', 'snmpbulkget', 'ubinize', 'mkfs.ubifs',
    ]),
    ('/usr/sbin/', [
        'iptables-multi', 'racoonctl', 'sshd', 'avahi-dnsconfd', 'udevmonitor', 'plainrsa-gen',
        'ip6tables-multi', 'tcpdump', 'brctl', 'crond', 'diald', 'telnetd', 'httpd', 'racoon',
        'inetd', 'lsusb', 'setkey', 'pptpsetup', 'dnsmasq', 'setlogcons', 'dhcpcd',
        'libee-convert',
    ]),
    ('/usr/lib/tc/', [
        'pareto.dist', 'paretonormal.dist', 'experimental.dist', 'normal.dist',
    ]),
    ('/usr/lib/', [
        'libcrypto.so', 'libffi.la', 'libffi.so', 'libgio-2.0.so.0.3600.4', 'libglib-2.0.so.0',
        'libc.so', 'libxtables.so.0.0.0', 'libm.so', 'libz.so', 'libnetsnmp.so.30.0.3',
        'libtermcap.so', 'libffi.so.6.0.4', 'libpanel.so.5.3', 'libnetsnmp.so.30',
        'libpthread.so_orig', 'libconfuse.so.1', 'libnetsnmp.so.40.0.0', 'libnss_nisplus.so',
        'libssh_threads.so.4.4.4', 'libgmodule-2.0.so', 'libusb-1.0.so.0.1.0', 'libgmp.so',
        'libzmq.la', 'libzmq.so', 'libite.so.3', 'libpopt.so.0.0.0', 'libgio-2.0.so',
        'libnss_compat.so', 'libavahi-glib.so.1.0.2', 'libBrokenLocale.so',
        'libnetsnmphelpers.so.30.0.3', 'libnetsnmptrapd.so', 'libite.so.3.0.0',
        'libnetsnmpagent.so', 'libospf.la', 'libospf.so', 'libfastjson.so', 'libusb-1.0.so.0',
        'libnetsnmphelpers.so', 'libbfd-2.20.1.20100303.so', 'libnetsnmpmibs.so.30',
        'libavahi-common.so.3.5.3', 'libncurses.so', 'libnetfilter_conntrack.so.3.2.0',
        'libnetsnmphelpers.so.40.0.0', 'libglib-2.0.so', 'libcurses.so', 'libssh_threads.so.4',
        'libproc-3.2.7.so', 'libxtables.so.0', 'libstdc++.so', 'libnetsnmpagent.so.30',
        'libite.la', 'libite.so', 'libmenu.so', 'libvolume_id.so', 'libdl.so', 'libee.so',
        'libnfnetlink.so', 'libexpat.so.0', 'libpthread.so', 'libee.so.0', 'libdmallocth.so',
        'libnss_dns.so', 'libcurl.so', 'libfastjson.so.4.2.0', 'libdmallocxx.so', 'librt.so',
        'terminfo', 'libestr.so', 'libusb-1.0.so', 'libgthread-2.0.so.0', 'libncurses.so.5',
        'libmenu.so.5.3', 'libgio-2.0.so.0', 'libgmp.so.3.4.4', 'libncurses.so.5.3',
        'libgobject-2.0.so', 'libmnl.so', 'libdaemon.la', 'libdaemon.so', 'libmsgpackc.so.2.0.0',
        'libresolv.so', 'libssl.so.1.0.0', 'libcrypto.so.1.0.0', 'libnsl.so', 'libdmallocthcxx.so',
        'libavahi-core.so.7.0.2', 'libssh.so.4.4.4', 'libzebra.la', 'libzebra.so',
        'libmsgpackc.so.2', 'libconfuse.la', 'libconfuse.so', 'libnetfilter_conntrack.so',
        'libhavege.so.1.1.0', 'libpopt.so', 'libgobject-2.0.so.0.3600.4', 'libgthread-2.0.so',
        'libduma.so.0.0.0', 'libpanel.so.5', 'libxtables.so', 'libavahi-glib.so.1',
        'libglib-2.0.so.0.3600.4', 'libnetsnmpagent.so.30.0.3', 'libgmodule-2.0.so.0',
        'libzmq.so.3', 'libusb-0.1.so.4.4.0', 'libnetsnmptrapd.so.30.0.3',
        'libnetsnmpagent.so.40.0.0', 'libform.so.5.3', 'libnetsnmp.so', 'libutil.so',
        'liblldpctl.la', 'libform.so.5', 'libexpat.so', 'libform.so', 'libmsgpackc.la',
        'libmsgpackc.so', 'libexpat.so.0.5.0', 'libnetsnmptrapd.so.40.0.0', 'libcurl.so.4.0.0',
        'libcurl.so.4.6.0', 'libuuid.so', 'libnetsnmptrapd.so.30', 'liblzo2.so', 'libssh.so',
        'libssl.so', 'libssp.so', 'libgthread-2.0.so.0.3600.4', 'libmnl.so.0.0.1', 'libanl.so',
        'libmenu.so.5', 'libnetsnmpmibs.so', 'libnss_nis.so', 'libpthread.so.bak', 'libbfd.so',
        'libz.so.1', 'libnss_hesiod.so', 'libgmp.so.3', 'libzmq.so.3.1.0', 'libconfuse.so.1.0.0',
        'libmsgpack.so.3', 'libnetsnmphelpers.so.30', 'libnetsnmphelpers.so.40', 'libusb-0.1.so.4',
        'libnetsnmpmibs.so.30.0.3', 'libduma.so', 'libpcap.so', 'libhavege.so.1',
        'libnss_files.so', 'libusb.so', 'libmsgpack.so.3.0.0', 'libavahi-core.la',
        'libavahi-core.so', 'libssh_threads.so', 'libnetsnmpmibs.so.40.0.0', 'libpanel.so',
        'libavahi-common.la', 'libavahi-common.so', 'libdmalloc.so', 'liblldpctl.so.4.8.0',
        'libz.so.1.2.3', 'libzebra.so.0.0.0', 'libgmodule-2.0.so.0.3600.4', 'libthread_db.so',
        'libgobject-2.0.so.0', 'libee.so.0.0.0', 'libc.so_orig', 'libmsgpack.la', 'libmsgpack.so',
        'libc.so.bak', 'libhavege.la', 'libhavege.so', 'libzebra.so.0', 'libffi.so.6',
        'libavahi-glib.la', 'libpcap.so.1.2.1', 'libavahi-glib.so', 'libpcap.so.1.7.4',
        'libcrypt.so',
    ]),
    ('/usr/lib/rsyslog/', [
        'lmstrmsrv.so', 'omruleset.so',
    ]),
    ('/usr/libexec/', [
        'sftp-server', 'ssh-keysign',
    ]),
    ('/usr/share/', [
        'Ssh.bin', 'usb.ids',
    ]),
    ('/usr/share/info/', [
        'msmtp.info', 'quagga.info', 'quagga.info-1', 'quagga.info-2',
    ]),
    ('/usr/share/snmp/', [
        'mib2c.perl.conf', 'mib2c.check_values_local.conf', 'mib2c.access_functions.conf',
        'snmp_perl_trapd.pl', 'mib2c.mfd.conf', 'mib2c.org-mode.conf', 'mib2c.raw-table.conf',
        'mib2c.notify.conf', 'mib2c.table_data.conf', 'mib2c.old-api.conf',
        'mib2c.create-dataset.conf', 'mib2c.container.conf', 'mib2c.column_storage.conf',
        'mib2c.conf', 'mib2c.iterate.conf', 'mib2c.array-user.conf', 'mib2c.check_values.conf',
        'mib2c.iterate_access.conf', 'mib2c.genhtml.conf', 'mib2c.scalar.conf',
        'mib2c.column_enums.conf', 'mib2c.column_defines.conf', 'mib2c.int_watch.conf',
    ]),
    ('/usr/share/bash-completion/completions/', [
        'gresource', 'lldpcli', 'gsettings', 'gdbus',
    ]),
    ('/etc/avahi/', [
        'avahi-dnsconfd.action',
    ]),
    ('/etc/', [
        'busybox.conf', 'devfsd.conf', 'exports', 'hosts.allow', 'hosts.deny', 'inetd.conf',
        'inittab', 'iptables-gw', 'iptables-gw-once', 'ltib-release', 'mdev.conf', 'mime.types',
        'modprobe.conf', 'printcap', 'profile.orig', 'securetty.orig', 'termcap', 'udhcpd.conf',
    ]),
    ('/etc/ipsec.d/', [
        'aacerts', 'cacerts', 'certs', 'crls', 'oscpcerts', 'private',
    ]),
    ('/etc/udev/rules.d/', [
        '05-udev-early.rules', '10-imx.rules', '40-alsa.rules', '50-udev-default.rules',
        '60-persistent-input.rules', '60-persistent-storage-tape.rules',
        '60-persistent-storage.rules', '80-drivers.rules', '95-udev-late.rules',
    ]),
]

FILES = [d + name for d, names in FILES_BY_DIR for name in names]

DIRS = [
    '/usr/etc',
    '/usr/certs',
    '/usr/lib/avahi',
    '/usr/lib/libffi-3.2.1',
    '/usr/lib/diald',
    '/usr/lib/cmake',
    '/usr/lib/glib-2.0',
    '/usr/lib/engines',
    '/usr/lib/pkgconfig',
    '/usr/lib/gio',
    '/usr/libexec/xtables',
    '/usr/var',
    '/usr/misc',
    '/usr/private',
    '/usr/share/doc',
    '/usr/share/terminfo',
    '/usr/share/glib-2.0',
    '/usr/share/tabset',
    '/usr/share/gdb',
    '/usr/share/zsh',
    '/usr/share/curl',
    '/usr/share/aclocal',
    '/usr/share/snmp/mib2c-data',
    '/usr/share/snmp/snmpconf-data',
    '/usr/local',
    '/etc/rc.d',
    '/etc/hotplug',
    '/etc/hotplug.d',
    '/etc/ipsec.d/examples',
    '/etc/ssh',
]


# Not listed, but next to (or a prefix of) what is: must all survive.
NEIGHBOURS = [
    "/bin/tar.keep", "/sbin/arping", "/usr/bin/vyn", "/usr/bin/flex2", "/usr/sbin/sshd.conf",
    "/usr/lib/libcrypto.so.3", "/usr/lib/tc/q.dist", "/usr/libexec/sftp-server2",
    "/usr/share/usb.ids.gz", "/usr/share/snmp/snmp.conf", "/etc/profile", "/etc/exports.d/x",
    "/etc/udev/rules.d/99-local.rules", "/etc/ipsec.d/ipsec.secrets", "/usr/etcetera/x",
    "/usr/local2/x", "/usr/share/doc2", "/etc/ssh_config", "/usr/share/snmp/mib2c-data.old",
    "/etc/rc.local", "/etc/hotplug.d.keep/x",
]

# Listed as files but present as directories: unlink leaves them alone.
LISTED_DIRECTORIES = ["/bin/tar", "/etc/exports", "/usr/lib/libz.so"]


def plant_file(dev, device_path, data=b"legacy\n"):
    """Creates a regular file at exactly this path, replacing a link that the
    sandbox put there (never writing through it)."""
    host = dev.path(device_path)
    host.parent.mkdir(parents=True, exist_ok=True)
    if os.path.lexists(host) and not os.path.isdir(host) or os.path.islink(host):
        os.unlink(host)
    dev.write(device_path, data)


def plant_legacy(dev):
    for i, f in enumerate(FILES):
        if i % 50 == 7:
            # Some legacy entries are links, some dangling: unlink removes them too.
            host = dev.path(f)
            host.parent.mkdir(parents=True, exist_ok=True)
            if os.path.lexists(host):
                os.unlink(host)
            os.symlink("/nonexistent/target" if i % 100 == 7 else "/etc/passwd", host)
        else:
            plant_file(dev, f)
    for d in DIRS:
        plant_file(dev, d + "/sub/deeper/file")
        plant_file(dev, d + "/top")
        # A link out of the tree: rm -rf removes the link, never what it points to.
        os.symlink("/etc/keep-target", dev.path(d + "/link-out"))
    plant_file(dev, "/etc/keep-target", b"keep\n")


def lexists(dev, device_path):
    return os.path.lexists(dev.path(device_path))


def upgrade_log_messages(dev):
    if not lexists(dev, LOG):
        return []
    return [line.split(" - ", 1)[1] for line in dev.read(LOG).decode().splitlines()]


@pytest.fixture
def legacy_device(device, build):
    dev = device(size_mib=64, origin="1.8.8.9")
    dev.install_program("cleanup_probe", PROBE)
    return dev


def test_probe_removes_exactly_this_inventory(legacy_device):
    r = legacy_device.run([PROBE, "list"])
    assert r.returncode == 0, r
    words = [line.split(" ", 1) for line in r.stdout.decode().splitlines()]
    assert [p for kind, p in words if kind == "file"] == FILES
    assert [p for kind, p in words if kind == "dir"] == DIRS


def test_every_listed_file_and_directory_goes_and_nothing_else(legacy_device):
    dev = legacy_device
    plant_legacy(dev)
    for n in NEIGHBOURS:
        plant_file(dev, n, b"neighbour\n")
    for d in LISTED_DIRECTORIES:
        host = dev.path(d)
        if os.path.lexists(host) and not os.path.isdir(host):
            os.unlink(host)
        plant_file(dev, d + "/inside", b"inside\n")

    r = dev.run([PROBE], timeout=120)
    assert r.returncode == 0, r

    left = [f for f in FILES if lexists(dev, f) and f not in LISTED_DIRECTORIES]
    assert left == []
    assert [d for d in DIRS if lexists(dev, d)] == []
    assert [n for n in NEIGHBOURS if not lexists(dev, n)] == []
    for n in NEIGHBOURS:
        assert dev.read(n) == b"neighbour\n"
    for d in LISTED_DIRECTORIES:
        assert stat.S_ISDIR(os.lstat(dev.path(d)).st_mode), d
        assert dev.read(d + "/inside") == b"inside\n"
    assert dev.read("/etc/keep-target") == b"keep\n"
    # The device's own shell and tools are not part of the inventory.
    assert dev.sh("echo still here").stdout == b"still here\n"
    assert upgrade_log_messages(dev) == ["Removing unused 1.8 files", "Removing unused 1.8 dirs"]


def test_a_clean_device_is_cleaned_again_without_complaint(legacy_device):
    dev = legacy_device
    plant_legacy(dev)
    first = dev.run([PROBE], timeout=120)
    assert first.returncode == 0, first
    before = sorted(str(p.relative_to(dev.root)) for p in dev.root.rglob("*"))

    second = dev.run([PROBE], timeout=120)
    assert second.returncode == 0, second
    assert sorted(str(p.relative_to(dev.root)) for p in dev.root.rglob("*")) == before
    assert upgrade_log_messages(dev) == ["Removing unused 1.8 files", "Removing unused 1.8 dirs"] * 2


def test_a_device_that_never_had_legacy_files_is_left_as_it_was(device, build):
    dev = device(size_mib=32, origin="1.9")
    dev.install_program("cleanup_probe", PROBE)
    # Drop the sandbox's own links that share a name with a legacy file, so
    # that the device holds nothing of the inventory.
    for f in FILES:
        if lexists(dev, f):
            os.unlink(dev.path(f))
    before = sorted(str(p.relative_to(dev.root)) for p in dev.root.rglob("*"))
    r = dev.run([PROBE], timeout=120)
    assert r.returncode == 0, r
    after = sorted(str(p.relative_to(dev.root)) for p in dev.root.rglob("*"))
    assert [p for p in after if p != LOG.lstrip("/")] == before


# -- release checks on the device's own release file and product program ----

def release_check(dev, which):
    r = dev.run([PROBE, "release-" + which])
    assert r.returncode == 0, r
    lines = r.stdout.decode().splitlines()
    assert lines[-1] in ("result 0", "result 1"), lines
    return lines[:-1], lines[-1] == "result 1"


@pytest.mark.parametrize("content,printed,line19", [
    (b"1.9.6.0\n", ["Found version file", "Line: 1.9.6.0"], True),
    (b"v1.9.5.0", ["Found version file", "Line: v1.9.5.0"], True),
    (b"1.8.8.9\n1.9.10.2\n", ["Found version file", "Line: 1.8.8.9", "Line: 1.9.10.2"], True),
    (b"1.8.8.9\n", ["Found version file", "Line: 1.8.8.9", "Checking Hash Files"], False),
    (b"\n1.9.6.0\n", ["Found version file", "Checking Hash Files"], False),
])
def test_release_file_decides_line_19_before_any_digest(legacy_device, content, printed, line19):
    dev = legacy_device
    dev.write("/etc/vorn_version", content)
    dev.write("/usr/bin/vyn", b"not a released program\n", mode=0o755)
    out, result = release_check(dev, "19xx")
    assert out == printed
    assert result is line19
    # A qualifying line answers without reading the product program; the
    # digest test reads it and, for a program of no release, says no.
    assert upgrade_log_messages(dev) == []


def test_without_a_product_program_both_checks_say_no(legacy_device):
    dev = legacy_device
    os.unlink(dev.path("/etc/vorn_version"))
    assert not lexists(dev, "/usr/bin/vyn")
    out, result = release_check(dev, "1889")
    assert (out, result) == ([], False)
    out, result = release_check(dev, "19xx")
    assert (out, result) == (["Checking Hash Files"], False)
    assert upgrade_log_messages(dev) == ['Unable to open "/usr/bin/vyn": Error 2'] * 2
