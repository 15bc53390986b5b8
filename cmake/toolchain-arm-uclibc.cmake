# Cross build of the static uClibc-ng program for 32-bit ARM.
#
# With Debian's arm-linux-gnueabihf toolchain (the default), the build makes
# its own uClibc-ng sysroot (scripts/build-uclibc-sysroot.sh arm, cached) and
# links the distribution's armhf iniparser archive through compat/. The same
# build also holds the glibc program and the unit tests under qemu-arm.
#
#   cmake -S . -B build-arm-uclibc -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-arm-uclibc.cmake
#
# With a device toolchain instead, name its tools and what it ships:
#   -DARM_CROSS_PREFIX=/opt/dev/bin/arm-linux-uclibcgnueabihf-
#   -DUCLIBC_SYSROOT=/opt/dev/sysroot                   (usr/include, usr/lib)
#   -DUCLIBC_INIPARSER_LIBRARY=/opt/dev/sysroot/usr/lib/libiniparser.a
#   -DUCLIBC_INIPARSER_INCLUDE_DIR=/opt/dev/sysroot/usr/include/iniparser
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-arm-linux-gnueabihf.cmake)
set(UPDATER_UCLIBC ON CACHE BOOL "Also build image_updater_uclibc, the static uClibc-ng program")
# A board built with this toolchain runs the static program: cmake --install
# puts it at sbin/image_updater unless -DUPDATER_INSTALL_PROGRAM says otherwise.
set(UPDATER_INSTALL_PROGRAM image_updater_uclibc
    CACHE STRING "Program installed as sbin/image_updater: image_updater or image_updater_uclibc")
