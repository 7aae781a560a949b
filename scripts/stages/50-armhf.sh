# The device build: static armhf binaries, and the unit tests run under
# qemu-arm user-mode emulation.
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
"$VORN_ROOT"/scripts/build-armhf
cd "$VORN_ARMHF_BUILD"
ctest --output-on-failure --no-tests=error -j "$VORN_JOBS"
