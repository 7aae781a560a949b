# Cross-build for the device: 32-bit ARM Cortex-A7 (i.MX6ULL), Debian's
# arm-linux-gnueabihf toolchain and the armhf -dev packages of the
# dependencies (installed by scripts/setup-armhf).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(VORN_ARMHF_TRIPLET arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${VORN_ARMHF_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${VORN_ARMHF_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${VORN_ARMHF_TRIPLET})

set(CMAKE_C_FLAGS_INIT "-mcpu=cortex-a7 -mfpu=neon-vfpv4 -mfloat-abi=hard")
set(CMAKE_CXX_FLAGS_INIT "-mcpu=cortex-a7 -mfpu=neon-vfpv4 -mfloat-abi=hard")

# Only the armhf libraries and headers: never link a host library by mistake.
set(CMAKE_FIND_ROOT_PATH /usr/${VORN_ARMHF_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu/cmake)

# pkg-config hints (OpenSSL among them) must describe the armhf packages.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${VORN_ARMHF_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# ctest runs the armhf tests, discovery included, under user-mode emulation.
# The test binaries are linked statically (see VORN_STATIC), so the emulator
# needs no armhf loader prefix. None is given: with -L the emulator looks up
# every absolute path in the prefix first, "/" included, and a walk that
# starts at "/" would then walk the prefix instead of the real tree.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm)
