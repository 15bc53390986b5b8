# cmake -DFIRST=<prog> -DSECOND=<prog> -DARGS=a|b|c -DOUT=<prefix> [-DEMULATOR=qemu|opt] -P compare_runs.cmake
# Runs both programs with the same arguments (through EMULATOR when given);
# standard output, standard error and exit status must be identical. Both
# outputs are kept under OUT.
string(REPLACE "|" ";" args "${ARGS}")
string(REPLACE "|" ";" emulator "${EMULATOR}")
foreach(which FIRST SECOND)
  execute_process(COMMAND ${emulator} ${${which}} ${args} OUTPUT_VARIABLE out_${which} ERROR_VARIABLE err_${which}
                  RESULT_VARIABLE rc_${which})
  file(WRITE ${OUT}.${which}.out "${out_${which}}")
  file(WRITE ${OUT}.${which}.err "${err_${which}}")
endforeach()
if(NOT rc_FIRST STREQUAL "0")
  message(FATAL_ERROR "${FIRST} failed (${rc_FIRST}):\n${out_FIRST}${err_FIRST}")
endif()
if(NOT out_FIRST MATCHES "== dump_ini")
  message(FATAL_ERROR "${FIRST} printed less than expected:\n${out_FIRST}")
endif()
set(diff_tool diff -u)
foreach(stream out err)
  if(NOT "${${stream}_FIRST}" STREQUAL "${${stream}_SECOND}")
    execute_process(COMMAND ${diff_tool} ${OUT}.FIRST.${stream} ${OUT}.SECOND.${stream} OUTPUT_VARIABLE d)
    message(FATAL_ERROR "standard ${stream} differs:\n${d}")
  endif()
endforeach()
if(NOT rc_FIRST STREQUAL rc_SECOND)
  message(FATAL_ERROR "exit status differs: ${rc_FIRST} and ${rc_SECOND}")
endif()
message(STATUS "same output (${OUT}.FIRST.out, ${OUT}.FIRST.err)")
