# The device build sized for the device (VORN_DEVICE_SIZE): the programs go
# into a 64 MiB root filesystem and, inside every package, into RAM. Applied
# to the whole tree, so that the unit tests run the code built as it ships.
#
# Every executable is linked with a build ID, which the stripped program and
# its separate debug file share (scripts/build-armhf), and writes a linker
# map beside itself (PROGRAM.map) that shows where the bytes come from.
if(NOT VORN_DEVICE_SIZE)
  return()
endif()

# -Os only reaches this project's own code: the digest loops are in the
# crypto library, built by Debian (assembler on ARM), and keep their speed.
add_compile_options(-Os -ffunction-sections -fdata-sections)
add_link_options(-Wl,--gc-sections -Wl,--build-id=sha1)

include(CheckIPOSupported)
check_ipo_supported(RESULT _vorn_ipo OUTPUT _vorn_ipo_output LANGUAGES C CXX)
if(NOT _vorn_ipo)
  message(FATAL_ERROR "VORN_DEVICE_SIZE needs link-time optimisation: ${_vorn_ipo_output}")
endif()
set(CMAKE_INTERPROCEDURAL_OPTIMIZATION ON)
