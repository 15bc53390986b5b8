# cmake -DCASES=<stream_cases> -DCHECKS=<stream_check>|<stream_check>... -DDIR=<folder>
#       [-DEMULATOR=qemu|opt] -P stream_check.cmake
# Writes the streams (CASES DIR), then reads each with every check program
# (CHECK DIR NAME.pub NAME.stream: the device holds NAME.pub when the cases
# wrote one), all through EMULATOR when given; each must print exactly
# NAME.expect.
string(REPLACE "|" ";" emulator "${EMULATOR}")
string(REPLACE "|" ";" checks "${CHECKS}")
file(REMOVE_RECURSE ${DIR})
file(MAKE_DIRECTORY ${DIR})
execute_process(COMMAND ${emulator} ${CASES} ${DIR} RESULT_VARIABLE rc)
if(NOT rc STREQUAL "0")
  message(FATAL_ERROR "${CASES} failed (${rc})")
endif()
file(GLOB streams ${DIR}/*.stream)
if(NOT streams)
  message(FATAL_ERROR "${CASES} wrote no stream")
endif()
set(failed "")
foreach(stream ${streams})
  get_filename_component(name ${stream} NAME_WE)
  file(READ ${DIR}/${name}.expect expected)
  foreach(check ${checks})
    get_filename_component(program ${check} NAME)
    execute_process(COMMAND ${emulator} ${check} ${DIR} ${DIR}/${name}.pub ${stream} OUTPUT_VARIABLE out ERROR_VARIABLE err
                    RESULT_VARIABLE rc)
    file(WRITE ${DIR}/${name}.${program}.out "${out}${err}")
    if(NOT rc STREQUAL "0" OR NOT "${out}" STREQUAL "${expected}" OR NOT "${err}" STREQUAL "")
      execute_process(COMMAND diff -u ${DIR}/${name}.expect ${DIR}/${name}.${program}.out OUTPUT_VARIABLE d)
      string(APPEND failed "${program} on ${name} (exit ${rc}):\n${d}\n")
    else()
      message(STATUS "${program} ${name}: as expected")
    endif()
  endforeach()
endforeach()
if(failed)
  message(FATAL_ERROR "${failed}")
endif()
