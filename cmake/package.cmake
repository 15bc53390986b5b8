# Debian package of what cmake/install.cmake installs: `cpack -G DEB` (or the
# build's `package` target). `make package` builds two (packaging/build-debs.sh):
#
#   image-updater_<version>_amd64.deb   host build: image_updater, image-update, image_pack
#   image-updater_<version>_armhf.deb   ARM glibc cross build (cmake/toolchain-arm-linux-gnueabihf.cmake),
#                                       for the board: image_updater, image-update
#
# Dependencies are named here, not found by dpkg-shlibdeps (which needs the
# target architecture's dpkg files): Debian 12's package names for what the
# programs link. CPACK_DEBIAN_PACKAGE_DEPENDS on the command line replaces the
# list, for other releases. The programs in the packages are stripped.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME image-updater)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware image updater of an embedded Linux board")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "Applies a firmware image to the board: writes its raw MTD flash partitions,\n"
    "installs its file sets, reports progress to the starter on a FIFO, then asks\n"
    "the front panel to reboot and restarts the kernel. A board holding\n"
    "/etc/image_updater/ed25519.pub applies only images signed for it.\n"
    "Run it only through the starter, /usr/sbin/image-update: it restarts the machine.")
set(UPDATER_PACKAGE_MAINTAINER "image_updater developers <image-updater@localhost>"
    CACHE STRING "Maintainer field of the Debian package")
set(CPACK_PACKAGE_CONTACT "${UPDATER_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_STRIP_FILES ON)
# A package holds the install tree only, under /usr.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

# The Debian architecture of the target, from the compiler (CPack would ask
# dpkg, which names the build machine's, also in a cross build).
if(NOT CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
  execute_process(COMMAND ${CMAKE_C_COMPILER} -dumpmachine OUTPUT_VARIABLE _deb_triplet
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(_deb_triplet MATCHES "^x86_64-.*-gnu$")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
  elseif(_deb_triplet MATCHES "^aarch64-.*-gnu$")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
  elseif(_deb_triplet MATCHES "^arm.*-gnueabihf$")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
  elseif(_deb_triplet MATCHES "^arm.*-gnueabi$")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armel)
  elseif(_deb_triplet MATCHES "^i[3-6]86-.*-gnu$")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE i386)
  endif()
endif()

# What the installed programs link, as Debian 12 packages.
if(NOT DEFINED CPACK_DEBIAN_PACKAGE_DEPENDS)
  set(_deb_depends)
  set(_deb_libc OFF)
  set(_deb_sodium OFF)
  set(_deb_zstd OFF)
  if(UPDATER_INSTALL_PROGRAM STREQUAL "image_updater")
    # libsodium: the stream digests (and, with UPDATER_SIGNATURES, the
    # signatures); libzstd: compressed stream chunks (UPDATER_ZSTD)
    set(_deb_libc ON)
    set(_deb_sodium ON)
    set(_deb_zstd ${UPDATER_ZSTD})
    list(APPEND _deb_depends libiniparser1 libubootenv0.1 zlib1g)
  endif()
  # (image_updater_uclibc is static: it needs no package.)
  if(TARGET image_pack AND NOT CMAKE_CROSSCOMPILING)
    # Host code: the C++ runtime, libsodium to sign, libzstd to compress.
    set(_deb_libc ON)
    set(_deb_sodium ON)
    set(_deb_zstd ${UPDATER_ZSTD})
    list(APPEND _deb_depends libstdc++6 libgcc-s1)
  endif()
  if(_deb_sodium)
    list(APPEND _deb_depends libsodium23)
  endif()
  if(_deb_zstd)
    list(APPEND _deb_depends libzstd1)
  endif()
  if(_deb_libc)
    # The glibc the build compiled against: the least the programs may need.
    execute_process(COMMAND ${CMAKE_C_COMPILER} -E -dM -include features.h -x c /dev/null
                    OUTPUT_VARIABLE _deb_glibc ERROR_QUIET)
    string(REGEX MATCH "#define __GLIBC__ ([0-9]+)" _major "${_deb_glibc}")
    set(_major "${CMAKE_MATCH_1}")
    string(REGEX MATCH "#define __GLIBC_MINOR__ ([0-9]+)" _minor "${_deb_glibc}")
    set(_minor "${CMAKE_MATCH_1}")
    if(_major AND NOT _minor STREQUAL "")
      list(PREPEND _deb_depends "libc6 (>= ${_major}.${_minor})")
    else()
      list(PREPEND _deb_depends libc6)
    endif()
  endif()
  list(JOIN _deb_depends ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
endif()

include(CPack)
