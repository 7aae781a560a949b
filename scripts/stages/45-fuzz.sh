# The fuzz targets, about a minute each, side by side, from the seed corpus
# in fuzz/corpus/. Any crash, sanitizer report, timeout or memory blow-up
# fails the stage; the inputs are kept in the work folder it names.
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
vorn_log "building the fuzz targets in $VORN_FUZZ_BUILD"
vorn_build_fuzzers
work=$(mktemp -d /tmp/vorn-fuzz.XXXXXX)
status=0
/usr/bin/python3 "$VORN_ROOT/fuzz/run.py" --build "$VORN_FUZZ_BUILD" --seconds "${VORN_FUZZ_SECONDS:-60}" \
  --work "$work" || status=$?
# The findings stay for a look; a clean run leaves nothing behind.
[ "$status" -eq 0 ] && rm -rf "$work"
exit "$status"
