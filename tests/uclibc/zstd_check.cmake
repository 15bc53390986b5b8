# cmake -DFRAMES=<zstd_frames> -DCHECK=<zstd_check> -DDIR=<folder> [-DEMULATOR=qemu|opt]
#       -P zstd_check.cmake
# Writes the frames (FRAMES DIR, the distribution's libzstd), then
# decompresses them with the static program (CHECK DIR), both through
# EMULATOR when given; the check's verdict is the test's.
string(REPLACE "|" ";" emulator "${EMULATOR}")
file(REMOVE_RECURSE ${DIR})
file(MAKE_DIRECTORY ${DIR})
execute_process(COMMAND ${emulator} ${FRAMES} ${DIR} RESULT_VARIABLE rc)
if(NOT rc STREQUAL "0")
  message(FATAL_ERROR "${FRAMES} failed (${rc})")
endif()
execute_process(COMMAND ${emulator} ${CHECK} ${DIR} RESULT_VARIABLE rc)
if(NOT rc STREQUAL "0")
  message(FATAL_ERROR "${CHECK} failed (${rc})")
endif()
