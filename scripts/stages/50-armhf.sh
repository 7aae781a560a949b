# The device build: static armhf binaries sized for the device, stripped into
# dist/armhf/ with their debug files (build-armhf checks each pair), and the
# unit tests, built with the same flags, run under qemu-arm user-mode
# emulation.
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
"$VORN_ROOT"/scripts/build-armhf
cd "$VORN_ARMHF_BUILD"
ctest --output-on-failure --no-tests=error -j "$VORN_JOBS"
