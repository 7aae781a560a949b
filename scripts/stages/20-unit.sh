# Unit tests of the static build; ctest exits non-zero when no test ran.
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
cd "$VORN_BUILD"
ctest --output-on-failure --no-tests=error -j "$VORN_JOBS"
