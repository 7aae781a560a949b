# The device's own stack: the armhf programs on the emulated i.MX6UL board
# (tests/vm/imx6ul: Debian's armmp kernel, one Cortex-A7, the SoC's own
# watchdog), "/" on UBIFS on the simulated NAND as on the device:
#   unit       the armhf unit tests with their temporary folder on the UBIFS root
#   mtdvm/*    every tests/mtdvm script with the armhf programs, judged
#              against tests/mtdvm/expected/ as the x86 VM stage judges them
#   upgrade    a whole signed upgrade (fwpack on the host, armhf fwinstall and
#              rootcheck on the board), run twice and judged from outside;
#              then the hand-over to the system watchdog daemon: no reset
#              for three of its timeouts, a reset once it is killed
#   watchdog-never   the daemon never gets the watchdog: the board resets
#   enospc     the root fills up behind the validator's back after its space
#              check: the run meets ENOSPC, must fail and say so, and leave
#              each entry old or new; after a reboot with room again the next
#              run must converge (board/powercut.sh enospc)
#   power-cut/*  the upgrade cut at a sample of points by UBI's and by
#              UBIFS's own power-cut emulation, each followed by a run that
#              must converge (board/powercut.sh; scripts/power-cut-sweep-board
#              cuts at every point)
# Needs the armhf build (stage 50-armhf). The VMs run side by side, one
# emulated core each.
#   VORN_BOARD_CHECKS      "all" (default) or "power-cut" (only the cuts)
#   VORN_BOARD_CUTS        the points: "sample" (default), "all", "every:K" or
#                          "N,M,..." (upgrade log lines before the cut)
#   VORN_BOARD_CUT_KINDS   "ubi ubifs" (default)
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
start=$(date +%s)
IMX=$VORN_ROOT/tests/vm/imx6ul
BOARD=$IMX/board
export IMX_WORK=${IMX_WORK:-$VORN_VM_WORK/imx6ul}
DIST=$VORN_ROOT/dist/armhf
for f in "$DIST/rootcheck" "$DIST/fwinstall" "$VORN_ARMHF_BUILD/sim/standins/standin-service-manager"; do
  [ -x "$f" ] || { vorn_log "board: no $f (scripts/build-armhf)"; exit 1; }
done
vorn_log "board bench in $IMX_WORK"
"$IMX/build.sh" | tail -1
OUT=$(mktemp -d /tmp/vorn-board.XXXXXX)
trap 'rm -rf "$OUT"' EXIT

# Inputs: the unit tests, stripped (the SD card carries them); the release.
mkdir -p "$OUT/unit-in" "$OUT/upgrade-in/prog"
for t in "$VORN_ARMHF_BUILD"/tests/unit/*_test; do
  arm-linux-gnueabihf-strip -o "$OUT/unit-in/$(basename "$t")" "$t"
done
/usr/bin/python3 "$BOARD/release.py" "$OUT/upgrade-in" "$VORN_BUILD" "$DIST" 2>/dev/null
cp "$DIST/fwinstall" "$DIST/rootcheck" "$VORN_ROOT/sim/standins/session.sh" "$OUT/upgrade-in/prog/"
for r in service-manager systemctl; do cp "$VORN_ARMHF_BUILD/sim/standins/standin-$r" "$OUT/upgrade-in/prog/"; done
# A 256 MiB NAND: the package's manifest, the old and the new tree on UBIFS.
BIG_NAND="bench.nand=0x20,0xaa,0x00,0x15"

checks=()
# check NAME COMMAND...: runs in the background, its output in $OUT/NAME.log,
# its verdict in $OUT/NAME.rc
check() {
  local name=$1; shift
  checks+=("$name")
  while [ "$(jobs -rp | wc -l)" -ge "$VORN_JOBS" ]; do sleep 0.5; done
  ( set +e; "$@" > "$OUT/${name//\//_}.log" 2>&1; echo $? > "$OUT/${name//\//_}.rc" ) &
}
unit() {
  # the big NAND: the extraction tests want more than 64 MiB free on /
  ARMBENCH_APPEND=$BIG_NAND "$IMX/run.sh" -R ubifs -t 600 -i "$OUT/unit-in" "$IMX/tests/unit.sh" root || return 1
}
upgrade() {
  ARMBENCH_APPEND=$BIG_NAND "$IMX/run.sh" -R ubifs -t 400 -i "$OUT/upgrade-in" -o "$OUT/upgrade-out" \
    "$BOARD/upgrade.sh" "$(date +%s)"
  local rc=$?
  /usr/bin/python3 "$BOARD/judge.py" "$OUT/upgrade-in" "$OUT/upgrade-out" || rc=1
  /usr/bin/python3 "$BOARD/reset_check.py" "$OUT/upgrade-out" "daemon killed" || rc=1
  grep -E '^(daemon|watchdog|alive-with-daemon) ' "$OUT/upgrade-out/records" | sed 's/^/board watchdog: /'
  grep -q '^daemon-holds-dev-watchdog yes' "$OUT/upgrade-out/records" || rc=1
  # three 5 s timeouts and more, with the daemon still running
  awk '/^alive-with-daemon/ { ok = ($2 >= 15 && $3 == "daemon-running") } END { exit !ok }' \
    "$OUT/upgrade-out/records" || rc=1
  return $rc
}
watchdog_never() {
  "$IMX/run.sh" -t 120 -i "$OUT/upgrade-in" -o "$OUT/never-out" "$BOARD/watchdog_never.sh"
  local rc=$?
  /usr/bin/python3 "$BOARD/reset_check.py" "$OUT/never-out" "daemon never started" || rc=1
  return $rc
}
enospc() {
  ARMBENCH_APPEND=$BIG_NAND "$IMX/run.sh" -t 300 -i "$OUT/upgrade-in" -o "$OUT/enospc-out" \
    "$BOARD/powercut.sh" "$(date +%s)" enospc 16
  local rc=$?
  /usr/bin/python3 "$BOARD/judge.py" "$OUT/upgrade-in" "$OUT/enospc-out" --enospc || rc=1
  return $rc
}

powercut() {   # powercut KIND POINTS...
  local kind=$1; shift
  local o=$OUT/pc-$kind-$1
  ARMBENCH_APPEND=$BIG_NAND "$IMX/run.sh" -t $((120 + 60 * $#)) -i "$OUT/upgrade-in" -o "$o" \
    "$BOARD/powercut.sh" "$(date +%s)" "$kind" "$@"
  local rc=$?
  /usr/bin/python3 "$BOARD/judge.py" "$OUT/upgrade-in" "$o" --cuts || rc=1
  cat "$o"/pc-records >> "$OUT/pc-records" 2>/dev/null
  return $rc
}
# CI's sample: points spread over a whole run (about 265 log lines)
SAMPLE_UBI="15 60 120 180 240" SAMPLE_UBIFS="30 150"
cuts=${VORN_BOARD_CUTS:-sample}
if [ "$cuts" != sample ]; then
  ARMBENCH_APPEND=$BIG_NAND "$IMX/run.sh" -t 300 -i "$OUT/upgrade-in" -o "$OUT/reference" \
    "$BOARD/powercut.sh" "$(date +%s)" reference > "$OUT/reference.log" 2>&1 || true
  total=$(sed -n 's/^total //p' "$OUT/reference/pc-total" 2>/dev/null)
  [ -n "$total" ] || { cat "$OUT/reference.log"; vorn_log "board: no reference run"; exit 1; }
  vorn_log "board: a whole run writes $total upgrade log lines"
  case $cuts in
  all) points=$(seq 1 "$total") ;;
  every:*) points=$(seq 1 "${cuts#every:}" "$total") ;;
  *) points=$(echo "$cuts" | tr ',' ' ') ;;
  esac
fi
if [ "${VORN_BOARD_CHECKS:-all}" = all ]; then
  check upgrade upgrade
  check enospc enospc
  check unit unit
  check watchdog-never watchdog_never
  for s in "$VORN_ROOT"/tests/mtdvm/*.sh; do
    check "mtdvm/$(basename "$s" .sh)" "$IMX/run-product.sh" -R ubifs -j 1 "$VORN_ROOT" "$(basename "$s" .sh)"
  done
fi
for kind in ${VORN_BOARD_CUT_KINDS:-ubi ubifs}; do
  if [ "$cuts" = sample ]; then
    if [ $kind = ubi ]; then check "power-cut/$kind" powercut $kind $SAMPLE_UBI
    else check "power-cut/$kind" powercut $kind $SAMPLE_UBIFS; fi
  else
    # about ten points a VM
    set -- $points
    while [ $# -gt 0 ]; do
      chunk=("${@:1:10}"); shift $(( $# < 10 ? $# : 10 ))
      check "power-cut/$kind-${chunk[0]}" powercut $kind "${chunk[@]}"
    done
  fi
done
wait

failed=()
for name in "${checks[@]}"; do
  log=$OUT/${name//\//_}.log rc=$(cat "$OUT/${name//\//_}.rc" 2>/dev/null || echo 125)
  case $name in
  unit)
    summary=$(grep '^= root:' "$log" || true)
    # a run that passed nothing ran nothing
    echo "$summary" | grep -q ' 0 binaries with failures' && ! echo "$summary" | grep -q '= root: 0 cases' || rc=1
    grep -E '^ +skipped on' "$log" | sed 's/^ */board unit: /' || true ;;
  esac
  if [ "$rc" = 0 ]; then
    vorn_log "board $name: ok ($(grep -o 'wall [0-9.]*s' "$log" | tail -1))"
    grep -E '^(board |= root:|imx6ul |power cut [a-z]*:|enospc )' "$log" | grep -v '^board unit' | sed 's/^/    /' || true
  else
    vorn_log "board $name: FAILED (exit $rc)"
    tail -n 60 "$log" | sed 's/^/    /'
    failed+=("$name")
  fi
done
if [ -s "$OUT/pc-records" ]; then
  # the points of every VM together: tried, cut, and converged (judge.py's verdicts)
  for kind in ${VORN_BOARD_CUT_KINDS:-ubi ubifs}; do
    # (grep -c counts 0 with exit status 1: not a failure here)
    tried=$(grep -c "^point $kind " "$OUT/pc-records" || true)
    cut=$(grep -c "^point $kind .* cut=yes" "$OUT/pc-records" || true)
    converged=$(cat "$OUT"/power-cut_"$kind"*.log 2>/dev/null | grep -c "^power cut $kind at .*: converged" || true)
    vorn_log "board power cuts ($kind): points tried $tried, cut $cut, converged $converged"
  done
fi
vorn_log "board: ${#checks[@]} checks, $(( ${#checks[@]} - ${#failed[@]} )) passed, ${#failed[@]} failed ($(( $(date +%s) - start )) s)"
[ ${#checks[@]} -gt 0 ] || { vorn_log "board: nothing ran"; exit 1; }
[ ${#failed[@]} -eq 0 ] || { vorn_log "board failures: ${failed[*]}"; exit 1; }
