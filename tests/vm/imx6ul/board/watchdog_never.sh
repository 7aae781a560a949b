# The hand-over when the system watchdog daemon never gets the SoC's
# watchdog: the device's watchdog program arms it, fwinstall (no package:
# the shortest run) kills that program and starts the daemon, which cannot
# open /dev/watchdog (the program holds the node under another name). The
# board must then reset by itself (QEMU runs with -no-reboot: the reset ends
# the VM); a board still running 20 s later records that it did not.
#   /in/prog holds fwinstall
modprobe imx2_wdt timeout=5 || { echo "no SoC watchdog"; exit 1; }
O=/out
cp /in/prog/fwinstall /tmp/fwinstall || exit 1
# The device's watchdog program (fwinstall starts it) holds the SoC's
# watchdog under the moved name; the daemon fwinstall starts at its finish
# looks for /dev/watchdog and finds none.
mv /dev/watchdog /dev/watchdog.soc || exit 1
printf '#!/bin/sh\nexec 3>/dev/watchdog.soc || exit 1\nwhile :; do printf k >&3; sleep 1; done\n' > /tmp/wdprog
chmod 755 /tmp/wdprog
mkdir -p /var/log /tmp/ramdisk
echo "killed-at $(cut -d' ' -f1 /proc/uptime)" > $O/records   # fwinstall kills the program within a second or two
echo 0 > /ctl/rc; sync
/tmp/fwinstall /tmp/wdprog > $O/fwinstall.out 2>&1
echo "fwinstall-status $? daemon $(pidof watchdog || echo none) program $(pidof wdprog || echo none)" >> $O/records; sync
i=0; while [ $i -lt 20 ]; do sleep 1; i=$((i+1)); echo "alive $(cut -d' ' -f1 /proc/uptime)s" > /dev/console; done
echo "no-reset-after 20" >> $O/records; sync
echo "FAIL: no reset 20 s after fwinstall's finish"
echo 1 > /ctl/rc
exit 1
