# Cross build for 32-bit ARM (hard-float EABI) with Debian's
# arm-linux-gnueabihf toolchain and glibc. Libraries of the target come from
# Debian's multiarch packages (libiniparser-dev:armhf, libgtest-dev:armhf).
# Programs built for the target run on the build machine under qemu-arm, so
# CTest runs the unit tests there.
#
#   cmake -S . -B build-arm -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-arm-linux-gnueabihf.cmake
#
# ARM_CROSS_PREFIX selects another toolchain with the same layout.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

if(NOT ARM_CROSS_PREFIX)
  set(ARM_CROSS_PREFIX arm-linux-gnueabihf-)
endif()
set(ARM_CROSS_PREFIX ${ARM_CROSS_PREFIX} CACHE STRING "Prefix of the ARM cross tools")
set(CMAKE_C_COMPILER ${ARM_CROSS_PREFIX}gcc)
set(CMAKE_CXX_COMPILER ${ARM_CROSS_PREFIX}g++)

# Multiarch: the target's libraries live in /usr/lib/arm-linux-gnueabihf,
# its C library in /usr/arm-linux-gnueabihf. Headers of libraries are shared
# between architectures (/usr/include/iniparser).
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# The simulators run on the build machine only: a cross build holds the
# product and its unit tests (tests/arm).
# The programs find their loader and libraries in the multiarch folders
# (libc6:armhf, libstdc++6:armhf). No -L prefix: qemu-arm would look up every
# absolute path there first, "/" itself included, so a program that walks a
# path from an open of "/" would land in the toolchain's folder.
find_program(ARM_QEMU NAMES qemu-arm qemu-arm-static)
if(ARM_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ARM_QEMU})
endif()
