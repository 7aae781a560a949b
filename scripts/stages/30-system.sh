# System tests: the static programs driven inside simulated devices.
# pytest exits 5 when it collected no test; that is a failure here. Afterwards
# nothing of the run may be left mounted, attached or running.
# The slow real-tree and power-cut tests have stages of their own, which run
# this script with VORN_SYSTEM_TESTS naming their files.
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
cd "$VORN_ROOT"
if [ -n "${VORN_SYSTEM_TESTS:-}" ]; then
  read -r -a selection <<<"$VORN_SYSTEM_TESTS"
else
  selection=(tests/system --ignore=tests/system/test_real_trees.py
             --ignore=tests/system/test_power_cut.py)
fi
base=$(mktemp -d /tmp/vorn-system.XXXXXX)
status=0
/usr/bin/python3 -m pytest "${selection[@]}" -q -rfEs -p no:cacheprovider --basetemp "$base/t" || status=$?
if [ "$status" -eq 5 ]; then
  echo "system tests: no test was collected" >&2
  status=1
fi
# A device's init carries its root in its environment, its guardian on its
# command line: either one still running means something of a device lives on.
running() {
  local p
  for p in /proc/[0-9]*; do
    [ "${p#/proc/}" = $$ ] || [ "${p#/proc/}" = "$BASHPID" ] && continue
    if grep -qsF "$base" "$p/cmdline" "$p/environ"; then
      echo "process ${p#/proc/}: $(tr '\0' ' ' < "$p/cmdline" 2>/dev/null)"
    fi
  done
}
leftovers=$( { findmnt -rn -o TARGET; losetup -a; } | grep -F "$base"; running)
if [ -n "$leftovers" ]; then
  printf 'system tests left behind:\n%s\n' "$leftovers" >&2
  exit 1
fi
rm -rf "$base"
exit "$status"
