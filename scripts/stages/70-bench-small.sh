# The benchmark at its small size (a few hundred files, one run each), so that
# it keeps working. Its figures are no verdict: only a benchmark that breaks
# fails this stage.
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
cd "$VORN_ROOT"
work=$(mktemp -d /tmp/vorn-bench.XXXXXX)
status=0
/usr/bin/python3 bench/run.py --scale small --runs 1 --build "$VORN_BUILD" --work "$work" \
  --out "$work/results-small.json" || status=$?
[ "$status" -ne 0 ] || /usr/bin/python3 -c 'import json, sys; json.load(open(sys.argv[1]))' \
  "$work/results-small.json" || status=1
rm -rf "$work"
exit "$status"
