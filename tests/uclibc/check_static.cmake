# cmake -DPROGRAM=<file> [-DNM=<nm of the target>] [-DMACHINE=<readelf machine>]
#       [-DABSENT=<regex>|<regex>...] -P check_static.cmake
# The program is a static executable started by uClibc-ng, and no glibc code
# (its version strings or start-up) went into it, nor any of the ABSENT
# symbols (whole names matching one of the ABSENT expressions).
if(NOT EXISTS "${PROGRAM}")
  message(FATAL_ERROR "no program at ${PROGRAM}")
endif()

execute_process(COMMAND readelf -lW ${PROGRAM} OUTPUT_VARIABLE headers RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf failed on ${PROGRAM}")
endif()
if(headers MATCHES "INTERP|DYNAMIC")
  message(FATAL_ERROR "${PROGRAM} has a dynamic loader or dynamic section:\n${headers}")
endif()

if(MACHINE)
  execute_process(COMMAND readelf -hW ${PROGRAM} OUTPUT_VARIABLE elf_header)
  if(NOT elf_header MATCHES "Machine: +[^\n]*${MACHINE}")
    message(FATAL_ERROR "${PROGRAM} is not built for ${MACHINE}:\n${elf_header}")
  endif()
endif()

find_program(FILE_TOOL file)
if(FILE_TOOL)
  execute_process(COMMAND ${FILE_TOOL} -b ${PROGRAM} OUTPUT_VARIABLE kind)
  if(NOT kind MATCHES "statically linked")
    message(FATAL_ERROR "file says: ${kind}")
  endif()
  message(STATUS "file: ${kind}")
endif()

file(STRINGS ${PROGRAM} glibc_strings REGEX "GLIBC_[0-9]|GNU C Library|glibc [0-9]|__libc_start_main")
if(glibc_strings)
  message(FATAL_ERROR "glibc strings in ${PROGRAM}: ${glibc_strings}")
endif()

if(NOT NM)
  set(NM nm)
endif()
execute_process(COMMAND ${NM} ${PROGRAM} OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT symbols MATCHES "[Tt] __uClibc_main\n")
  message(FATAL_ERROR "${PROGRAM} is not started by uClibc-ng (no __uClibc_main)")
endif()

if(ABSENT)
  string(REGEX MATCHALL "[^\n]* (${ABSENT})\n" found "${symbols}")
  if(found)
    message(FATAL_ERROR "${PROGRAM} holds symbols it must not:\n${found}")
  endif()
endif()
