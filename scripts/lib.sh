# Shared by the scripts in this folder; source it, don't run it.
set -euo pipefail
VORN_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
VORN_BUILD=${VORN_BUILD:-$VORN_ROOT/build}
# The other build trees sit beside the main one, so that one VORN_BUILD keeps
# a whole run out of every other tree.
VORN_ASAN_BUILD=${VORN_ASAN_BUILD:-$VORN_BUILD-asan}
VORN_ARMHF_BUILD=${VORN_ARMHF_BUILD:-$VORN_BUILD-armhf}
VORN_FUZZ_BUILD=${VORN_FUZZ_BUILD:-$VORN_BUILD-fuzz}
VORN_JOBS=${VORN_JOBS:-$(nproc)}
# The real-kernel benches (tests/vm/) keep Debian's kernels, downloaded and
# unpacked, and their boot images here, outside every build tree.
VORN_VM_WORK=${VORN_VM_WORK:-/var/tmp/vorn-vm}
export VORN_ROOT VORN_VM_WORK VORN_BUILD VORN_ASAN_BUILD VORN_ARMHF_BUILD VORN_FUZZ_BUILD

vorn_log() { printf '==> %s\n' "$*"; }

# Installs the packages listed in the given files that are not installed yet.
# Nothing happens when all are installed; otherwise the package lists are
# refreshed once (apt-get update) and the missing packages installed.
vorn_install_packages() {
  local wanted=() pkg
  while read -r pkg; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      wanted+=("$pkg")
    fi
  done < <(sed 's/#.*//; s/^[[:space:]]*//; s/[[:space:]]*$//; /^$/d' "$@")
  [ ${#wanted[@]} -eq 0 ] && return 0
  vorn_log "installing: ${wanted[*]}"
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${wanted[@]}"
}

# Configures and builds one tree: vorn_build DIR [cmake options...]
vorn_build() {
  local dir=$1; shift
  cmake -S "$VORN_ROOT" -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j "$VORN_JOBS"
}

# Configures and builds the fuzz targets (clang, libFuzzer, ASan+UBSan) in
# their own tree.
vorn_build_fuzzers() {
  CC=clang CXX=clang++ cmake -S "$VORN_ROOT" -B "$VORN_FUZZ_BUILD" -DVORN_FUZZ=ON -DVORN_BUILD_TESTS=OFF >/dev/null
  cmake --build "$VORN_FUZZ_BUILD" --target vorn-fuzzers -j "$VORN_JOBS"
}
