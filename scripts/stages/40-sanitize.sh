# The unit tests again, built with AddressSanitizer and UndefinedBehaviorSanitizer.
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
dir=${VORN_ASAN_BUILD:-$VORN_ROOT/build-asan}
vorn_build "$dir" -DVORN_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
cd "$dir"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --output-on-failure --no-tests=error -j "$VORN_JOBS"
