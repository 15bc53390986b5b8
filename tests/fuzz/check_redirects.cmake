# cmake -DNM=nm -DOBJECTS=a.o,b.o -DWRAPPED=open,mkdir,... -P check_redirects.cmake
#
# Fails when the engine objects call a C library function that takes a path
# (or changes the machine) and that the fuzz targets do not redirect. The
# image targets apply arbitrary images as root: a new call such as unlink or
# openat in the engine must get a wrapper in scratch_fs.cpp before fuzzing.
#
# fopen (fopen64) is let through: the engine uses it only for the console log and the
# version record, neither of which pf_image_update reaches.
cmake_policy(SET CMP0057 NEW)
set(path_calls
  open open64 openat openat64 __open_2 __open64_2 __openat_2 creat creat64
  fopen fopen64 freopen freopen64 opendir mkdir mkdirat mkfifo mknod mknodat
  remove unlink unlinkat rmdir rename renameat renameat2 link linkat symlink symlinkat
  truncate truncate64 chmod fchmodat chown lchown fchownat utime utimes utimensat
  access faccessat euidaccess chdir chroot mount umount umount2 pivot_root
  stat stat64 lstat lstat64 fstatat fstatat64 statx __xstat __xstat64 __lxstat __lxstat64
  readlink readlinkat realpath
  mkstemp mkstemp64 mkdtemp tmpfile tmpfile64 system popen execv execve execvp execl execlp
  reboot swapon swapoff)
set(allowed fopen fopen64)

if(NOT NM OR NOT OBJECTS)
  message(FATAL_ERROR "usage: cmake -DNM=nm -DOBJECTS=a.o,b.o -DWRAPPED=open,mkdir,... -P check_redirects.cmake")
endif()
string(REPLACE "," ";" OBJECTS "${OBJECTS}")
string(REPLACE "," ";" WRAPPED "${WRAPPED}")
set(missing "")
foreach(object ${OBJECTS})
  execute_process(COMMAND ${NM} -u ${object} OUTPUT_VARIABLE undefined RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${NM} -u ${object} failed")
  endif()
  string(REGEX MATCHALL "U [^\n]+" symbols "${undefined}")
  foreach(line ${symbols})
    string(REGEX REPLACE "^U ([^@]+).*$" "\\1" name "${line}")
    if(name IN_LIST path_calls AND NOT name IN_LIST WRAPPED AND NOT name IN_LIST allowed)
      list(APPEND missing "${name} (${object})")
    endif()
  endforeach()
endforeach()
if(missing)
  list(JOIN missing "\n  " text)
  message(FATAL_ERROR "the engine calls functions the fuzz targets do not redirect:\n  ${text}\n"
                      "add a wrapper in tests/fuzz/scratch_fs.cpp and list it in FUZZ_WRAPPED")
endif()
message(STATUS "every path-taking call of the engine is redirected")
