# What `cmake --install` puts on a device (or in a package), under
# CMAKE_INSTALL_PREFIX and DESTDIR:
#
#   ${CMAKE_INSTALL_SBINDIR}/image_updater   the updater: UPDATER_INSTALL_PROGRAM
#   ${CMAKE_INSTALL_SBINDIR}/image_mark_good ends a slot's trial (image-update
#                                            --mark-good), for the same C library
#   ${CMAKE_INSTALL_SBINDIR}/image-update    the device's starter script
#   ${CMAKE_INSTALL_BINDIR}/image_pack       host builds only: builds and signs images
#
# The updater and its starter go to sbin: they write flash partitions, replace
# system files and restart the machine, so only root runs them.
#
# One updater, under one name, whichever program was chosen: the starter
# starts ${CMAKE_INSTALL_SBINDIR}/image_updater by that fixed path, so it
# needs no knowledge of which C library the board's updater was built for.
#
# Nothing of the simulators, the tests or the benchmarks is installed. Files
# are installed as built (not stripped): Buildroot strips the target itself
# and Yocto splits the debug information into its -dbg package.
# `cmake --install --strip` strips the programs; the Debian packages do
# (cmake/package.cmake).

if(UPDATER_INSTALL_PROGRAM STREQUAL "image_updater")
  install(TARGETS image_updater image_mark_good RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
elseif(UPDATER_INSTALL_PROGRAM STREQUAL "image_updater_uclibc")
  if(NOT TARGET image_updater_uclibc)
    message(FATAL_ERROR "UPDATER_INSTALL_PROGRAM=image_updater_uclibc needs -DUPDATER_UCLIBC=ON "
                        "(or the toolchain file cmake/toolchain-arm-uclibc.cmake)")
  endif()
  # install(TARGETS) cannot rename: the built files, renamed on the way ...
  foreach(_program image_updater image_mark_good)
    install(PROGRAMS $<TARGET_FILE:${_program}_uclibc> DESTINATION ${CMAKE_INSTALL_SBINDIR} RENAME ${_program})
    # ... and stripped under `cmake --install --strip` like a target would be.
    if(IS_ABSOLUTE "${CMAKE_INSTALL_SBINDIR}")
      set(_installed "${CMAKE_INSTALL_SBINDIR}/${_program}")
    else()
      set(_installed "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}/${_program}")
    endif()
    install(CODE "
      if(CMAKE_INSTALL_DO_STRIP)
        execute_process(COMMAND \"${CMAKE_STRIP}\" \"\$ENV{DESTDIR}${_installed}\"
                        COMMAND_ERROR_IS_FATAL ANY)
      endif()")
  endforeach()
else()
  message(FATAL_ERROR "UPDATER_INSTALL_PROGRAM is \"${UPDATER_INSTALL_PROGRAM}\": "
                      "use image_updater or image_updater_uclibc")
endif()

# The starter script is a POSIX shell script of its own; OPTIONAL, so that a
# tree without it still installs the updater.
install(PROGRAMS ${PROJECT_SOURCE_DIR}/scripts/image-update DESTINATION ${CMAKE_INSTALL_SBINDIR} OPTIONAL)

# image_pack runs where images are made, never on the device: a cross build
# installs nothing of it.
if(TARGET image_pack AND NOT CMAKE_CROSSCOMPILING)
  install(TARGETS image_pack RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
