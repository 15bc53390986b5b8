# image_updater_uclibc: the product sources linked fully static against
# uClibc-ng, for targets whose system library is uClibc-ng.
#
# The distribution's compiler is used with uClibc-ng's headers and start
# files instead of glibc's: compile with -nostdinc and the sysroot's headers,
# link with -nostdlib and every start file and library named explicitly
# (never --sysroot, which would quietly bring in glibc's start files).
#
# Cache variables:
#   UCLIBC_SYSROOT                a ready uClibc-ng sysroot (usr/include with the
#                                 kernel headers, usr/lib), e.g. a device
#                                 toolchain's; empty: scripts/build-uclibc-sysroot.sh
#                                 builds one at build time and caches it
#   UCLIBC_INIPARSER_LIBRARY      an iniparser archive built for uClibc-ng;
#                                 empty: the distribution's glibc-built archive,
#                                 linked through the glibc-ABI layer in compat/
#   UCLIBC_INIPARSER_INCLUDE_DIR  its headers (default: INIPARSER_INCLUDE_DIR)
#   UCLIBC_SODIUM_LIBRARY         a libsodium archive built for uClibc-ng (stream digests, signed
#                                 images); empty: the distribution's glibc-built
#                                 archive through compat/sodium_abi.c
#   UCLIBC_ZSTD_LIBRARY           a zstd archive built for uClibc-ng (UPDATER_ZSTD:
#                                 the decompressor, no legacy formats); empty:
#                                 scripts/build-zstd-decoder.sh builds one from
#                                 Debian's source at build time and caches it
#   UCLIBC_ZSTD_INCLUDE_DIR       the folder of its zstd.h and zstd_errors.h
#
# Defines updater_uclibc_executable(NAME SOURCES...) for other static
# uClibc-ng programs (the tests use it for the iniparser check).
include_guard(GLOBAL)

set(UCLIBC_SYSROOT "" CACHE PATH "Prebuilt uClibc-ng sysroot; empty: build and cache one")
set(UCLIBC_INIPARSER_LIBRARY "" CACHE FILEPATH "iniparser archive built for uClibc-ng; empty: use the glibc archive through compat/")
set(UCLIBC_INIPARSER_INCLUDE_DIR "" CACHE PATH "Headers of UCLIBC_INIPARSER_LIBRARY")

# Target architecture, from the compiler in use (host or cross toolchain).
execute_process(COMMAND ${CMAKE_C_COMPILER} -dumpmachine OUTPUT_VARIABLE _uclibc_triplet
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
if(_uclibc_triplet MATCHES "^x86_64")
  set(UCLIBC_ARCH x86_64)
elseif(_uclibc_triplet MATCHES "^arm")
  set(UCLIBC_ARCH arm)
else()
  message(FATAL_ERROR "image_updater_uclibc: no uClibc-ng recipe for ${_uclibc_triplet}")
endif()

set(_uclibc_script ${PROJECT_SOURCE_DIR}/scripts/build-uclibc-sysroot.sh)
if(UCLIBC_SYSROOT)
  set(_uclibc_root ${UCLIBC_SYSROOT})
  add_custom_target(uclibc_sysroot)
else()
  # The folder is keyed by the configuration; the build happens (once, then
  # cached) when a target needs it, in parallel with the rest of the build.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_uclibc_script})
  execute_process(COMMAND ${_uclibc_script} --print-dir ${UCLIBC_ARCH}
                  OUTPUT_VARIABLE _uclibc_root OUTPUT_STRIP_TRAILING_WHITESPACE
                  COMMAND_ERROR_IS_FATAL ANY)
  # The cache chosen now, whatever the environment of the build.
  get_filename_component(_uclibc_cache ${_uclibc_root} DIRECTORY)
  add_custom_command(OUTPUT ${_uclibc_root}/.complete
                     BYPRODUCTS ${_uclibc_root}/usr/lib/crt1.o ${_uclibc_root}/usr/lib/crti.o
                                ${_uclibc_root}/usr/lib/crtn.o ${_uclibc_root}/usr/lib/libc.a
                     COMMAND ${CMAKE_COMMAND} -E env UPDATER_CACHE_DIR=${_uclibc_cache}
                             ${_uclibc_script} ${UCLIBC_ARCH}
                     DEPENDS ${_uclibc_script}
                     COMMENT "uClibc-ng sysroot for ${UCLIBC_ARCH} (built once, then cached)"
                     USES_TERMINAL)
  add_custom_target(uclibc_sysroot DEPENDS ${_uclibc_root}/.complete)
endif()
message(STATUS "uClibc-ng sysroot (${UCLIBC_ARCH}): ${_uclibc_root}")
set(UCLIBC_SYSROOT_DIR ${_uclibc_root})

# The compiler's own pieces: its header folder, start/end files, libgcc.
function(_uclibc_gcc_file out name)
  execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=${name} OUTPUT_VARIABLE _f
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  if(NOT IS_ABSOLUTE "${_f}" OR NOT EXISTS "${_f}")
    message(FATAL_ERROR "image_updater_uclibc: ${CMAKE_C_COMPILER} has no ${name}")
  endif()
  set(${out} ${_f} PARENT_SCOPE)
endfunction()
_uclibc_gcc_file(_gcc_include include)
_uclibc_gcc_file(_gcc_crtbegin crtbeginT.o)
_uclibc_gcc_file(_gcc_crtend crtend.o)
_uclibc_gcc_file(_gcc_libgcc libgcc.a)
set(_gcc_libs ${_gcc_libgcc})
if(UCLIBC_ARCH STREQUAL "arm")
  # ARM code refers to the EABI unwinder's personality routines.
  _uclibc_gcc_file(_gcc_libgcc_eh libgcc_eh.a)
  list(APPEND _gcc_libs ${_gcc_libgcc_eh})
endif()

# iniparser: a uClibc-ng build when the target toolchain has one, otherwise
# the distribution's static archive plus the glibc-ABI layer.
if(UCLIBC_INIPARSER_LIBRARY)
  set(_uclibc_ini_lib ${UCLIBC_INIPARSER_LIBRARY})
  set(_uclibc_compat)
  set(_uclibc_ini_inc ${UCLIBC_INIPARSER_INCLUDE_DIR})
else()
  find_library(INIPARSER_STATIC_LIBRARY NAMES libiniparser.a REQUIRED)
  set(_uclibc_ini_lib ${INIPARSER_STATIC_LIBRARY})
  set(_uclibc_compat ${PROJECT_SOURCE_DIR}/compat/glibc_abi.c)
endif()
if(NOT _uclibc_ini_inc)
  set(_uclibc_ini_inc ${INIPARSER_INCLUDE_DIR})
endif()
# A folder of iniparser's own headers only: the system's header folder would
# bring glibc's headers in ahead of uClibc-ng's.
if(EXISTS ${_uclibc_ini_inc}/stdio.h)
  message(FATAL_ERROR "image_updater_uclibc: ${_uclibc_ini_inc} holds C library headers; "
                      "set UCLIBC_INIPARSER_INCLUDE_DIR to a folder with iniparser's headers alone")
endif()

# libsodium (the chunk digests of streams in every build; signed images):
# the distribution's static archive, built for glibc, through
# compat/sodium_abi.c as well; or one built for uClibc-ng.
set(UCLIBC_SODIUM_LIBRARY "" CACHE FILEPATH "libsodium archive built for uClibc-ng; empty: use the glibc archive through compat/")
# Symbols the static checks (tests/uclibc, tests/arm) require to be absent
# from image_updater_uclibc: with the glibc archive, the library's core
# (sodium_init), its CPU-feature dispatch and its random-number layer, which
# the stand-ins in compat/sodium_abi.c keep out. "|"-separated.
set(UCLIBC_ABSENT_SYMBOLS "")
if(UCLIBC_SODIUM_LIBRARY)
  set(_uclibc_sodium_lib ${UCLIBC_SODIUM_LIBRARY})
else()
  find_library(SODIUM_STATIC_LIBRARY NAMES libsodium.a REQUIRED)
  set(_uclibc_sodium_lib ${SODIUM_STATIC_LIBRARY})
  list(APPEND _uclibc_compat ${PROJECT_SOURCE_DIR}/compat/sodium_abi.c)
  set(UCLIBC_ABSENT_SYMBOLS
      "sodium_init|_sodium_runtime_get_cpu_features|randombytes_random|randombytes_sysrandom_implementation")
endif()
# A folder holding only sodium/: SODIUM_INCLUDE_DIR is the system's header
# folder, which would bring glibc's headers in ahead of uClibc-ng's.
set(_uclibc_sodium_inc ${CMAKE_BINARY_DIR}/uclibc-sodium-include)
file(MAKE_DIRECTORY ${_uclibc_sodium_inc})
file(CREATE_LINK ${SODIUM_INCLUDE_DIR}/sodium ${_uclibc_sodium_inc}/sodium SYMBOLIC)

# libubootenv (redundant slots) and zlib, whose crc32 it takes: the
# distribution's static archives, built for glibc, through compat/glibc_abi.c.
find_library(UBOOTENV_STATIC_LIBRARY NAMES libubootenv.a REQUIRED)
find_library(ZLIB_STATIC_LIBRARY NAMES libz.a REQUIRED)
# A folder holding only libuboot.h: its own folder is the system's (multiarch)
# header folder.
set(_uclibc_ubootenv_inc ${CMAKE_BINARY_DIR}/uclibc-ubootenv-include)
file(MAKE_DIRECTORY ${_uclibc_ubootenv_inc})
file(CREATE_LINK ${UBOOTENV_INCLUDE_DIR}/libuboot.h ${_uclibc_ubootenv_inc}/libuboot.h SYMBOLIC)
if(NOT _uclibc_compat MATCHES "glibc_abi")
  list(APPEND _uclibc_compat ${PROJECT_SOURCE_DIR}/compat/glibc_abi.c)
endif()

# zstd's decompressor (UPDATER_ZSTD): lib/common and lib/decompress of
# Debian's source, compiled for uClibc-ng with this build's compiler, C flags
# (its -O level) and the section flags below, without legacy formats,
# compressor or dictionary builder (scripts/build-zstd-decoder.sh), cached
# beside the sysroot; or an archive built for uClibc-ng by a board's
# toolchain. Every uClibc-ng program gets it on its link line and its headers
# on its include path: an archive member is linked only when the program
# calls into it, so a program that does not decompress carries none of it.
set(UCLIBC_ZSTD_LIBRARY "" CACHE FILEPATH "zstd archive built for uClibc-ng; empty: build and cache the decompressor")
set(UCLIBC_ZSTD_INCLUDE_DIR "" CACHE PATH "Folder with the zstd.h and zstd_errors.h of UCLIBC_ZSTD_LIBRARY")
set(_uclibc_zstd_lib)
set(_uclibc_zstd_inc)
if(UPDATER_ZSTD AND UCLIBC_ZSTD_LIBRARY)
  if(NOT EXISTS ${UCLIBC_ZSTD_INCLUDE_DIR}/zstd.h OR NOT EXISTS ${UCLIBC_ZSTD_INCLUDE_DIR}/zstd_errors.h)
    message(FATAL_ERROR "image_updater_uclibc: UCLIBC_ZSTD_INCLUDE_DIR (${UCLIBC_ZSTD_INCLUDE_DIR}) "
                        "has no zstd.h and zstd_errors.h")
  endif()
  set(_uclibc_zstd_lib ${UCLIBC_ZSTD_LIBRARY})
  # A folder holding zstd's two headers alone: theirs is usually the
  # sysroot's header folder, which must not come ahead of the -isystem one.
  set(_uclibc_zstd_inc ${CMAKE_BINARY_DIR}/uclibc-zstd-include)
  file(MAKE_DIRECTORY ${_uclibc_zstd_inc})
  foreach(_h zstd.h zstd_errors.h)
    file(CREATE_LINK ${UCLIBC_ZSTD_INCLUDE_DIR}/${_h} ${_uclibc_zstd_inc}/${_h} SYMBOLIC)
  endforeach()
  add_custom_target(uclibc_zstd)
elseif(UPDATER_ZSTD)
  set(_zstd_script ${PROJECT_SOURCE_DIR}/scripts/build-zstd-decoder.sh)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_zstd_script})
  # The configuration's C flags as the compiler gets them (-O level included).
  string(TOUPPER "${CMAKE_BUILD_TYPE}" _config)
  separate_arguments(_zstd_flags UNIX_COMMAND "${CMAKE_C_FLAGS} ${CMAKE_C_FLAGS_${_config}}")
  list(JOIN _zstd_flags " " _zstd_flags)
  set(_zstd_args ${UCLIBC_ARCH} --cc ${CMAKE_C_COMPILER} --sysroot ${_uclibc_root} --cflags "${_zstd_flags}")
  execute_process(COMMAND ${_zstd_script} --print-dir ${_zstd_args} OUTPUT_VARIABLE _zstd_dir
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  get_filename_component(_zstd_cache ${_zstd_dir} DIRECTORY)
  add_custom_command(OUTPUT ${_zstd_dir}/.complete
                     BYPRODUCTS ${_zstd_dir}/lib/libzstd.a
                     COMMAND ${CMAKE_COMMAND} -E env UPDATER_CACHE_DIR=${_zstd_cache} ${_zstd_script} ${_zstd_args}
                     DEPENDS ${_zstd_script}
                     COMMENT "zstd decompressor for uClibc-ng on ${UCLIBC_ARCH} (built once, then cached)"
                     USES_TERMINAL)
  add_custom_target(uclibc_zstd DEPENDS ${_zstd_dir}/.complete)
  add_dependencies(uclibc_zstd uclibc_sysroot)
  message(STATUS "zstd decompressor for uClibc-ng (${UCLIBC_ARCH}): ${_zstd_dir}")
  set(_uclibc_zstd_lib ${_zstd_dir}/lib/libzstd.a)
  set(_uclibc_zstd_inc ${_zstd_dir}/include)
endif()
# The decompressor for the static programs, as the tests and the product
# link it; the static checks require that no compressor, dictionary builder
# or legacy-format decoder of zstd ever gets into a static program (a full
# libzstd.a would bring the legacy decoders in with the first decompression
# call). Symbol names with the suffixes of gcc's clones (.part.0,
# .constprop.0).
set(UCLIBC_ZSTD_LIBRARIES ${_uclibc_zstd_lib})
set(UCLIBC_ZSTD_INCLUDE_DIRS ${_uclibc_zstd_inc})
set(_zstd_absent "(ZSTD_compress|ZSTD_createCCtx|ZSTD_initCStream|ZSTD_CCtx_|HUF_compress|FSE_compress|ZDICT_"
                 "|ZSTD_decompressLegacy|ZSTD_isLegacy|(ZSTD|HUF|FSE)v0[0-9]_)[A-Za-z0-9_.]*")
string(CONCAT _zstd_absent ${_zstd_absent})
if(UCLIBC_ABSENT_SYMBOLS)
  string(APPEND UCLIBC_ABSENT_SYMBOLS "|${_zstd_absent}")
else()
  set(UCLIBC_ABSENT_SYMBOLS "${_zstd_absent}")
endif()

# One section per function and object, and the link drops those nothing
# refers to (-Wl,--gc-sections below): the parts of the C library's objects
# that a static program never reaches go, its dynamic-loading support among
# them. (libsodium's archive has one section per object: its Ed25519 object
# stays whole, signing code included.)
# docs/targets.md lists the stripped sizes with and without it.
set(UCLIBC_COMPILE_OPTIONS -nostdinc "SHELL:-isystem ${_uclibc_root}/usr/include"
    "SHELL:-isystem ${_gcc_include}" -fno-pie -ffunction-sections -fdata-sections)

# CMake appends the C++ compiler's implicit libraries (-lstdc++ -lm) to a
# C-linked target with C++ sources; found by the host's search path, they
# would be glibc's. A folder that defines these programs clears the list.
function(updater_uclibc_executable name)
  if(CMAKE_CXX_IMPLICIT_LINK_LIBRARIES)
    message(FATAL_ERROR "updater_uclibc_executable(${name}): set CMAKE_CXX_IMPLICIT_LINK_LIBRARIES "
                        "to \"\" in this folder first")
  endif()
  add_executable(${name} ${ARGN} ${_uclibc_compat})
  add_dependencies(${name} uclibc_sysroot)
  if(UPDATER_ZSTD)
    add_dependencies(${name} uclibc_zstd)
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/include ${_uclibc_ini_inc} ${_uclibc_sodium_inc}
                             ${_uclibc_ubootenv_inc} ${_uclibc_zstd_inc})
  target_compile_options(${name} PRIVATE ${UPDATER_WARNINGS} ${UCLIBC_COMPILE_OPTIONS}
                         "$<$<COMPILE_LANGUAGE:CXX>:${PRODUCT_FLAGS}>")
  set(_lib ${_uclibc_root}/usr/lib)
  # Order matters: start files, the objects, the libraries, end files.
  target_link_options(${name} PRIVATE -static -no-pie -nostdlib -Wl,--gc-sections
                      ${_lib}/crt1.o ${_lib}/crti.o ${_gcc_crtbegin})
  target_link_libraries(${name} PRIVATE ${_uclibc_ini_lib} ${_uclibc_sodium_lib} ${UBOOTENV_STATIC_LIBRARY}
                        ${ZLIB_STATIC_LIBRARY} ${_uclibc_zstd_lib}
                        -Wl,--start-group ${_lib}/libc.a ${_gcc_libs} -Wl,--end-group
                        ${_gcc_crtend} ${_lib}/crtn.o)
  set_target_properties(${name} PROPERTIES LINKER_LANGUAGE C)
endfunction()

add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/uclibc ${CMAKE_BINARY_DIR}/uclibc)

# The comparisons with image_updater need the simulated device, which runs on
# the build machine; a cross build checks the program in tests/arm instead.
if(UPDATER_TESTS AND NOT CMAKE_CROSSCOMPILING)
  enable_testing()
  add_subdirectory(${PROJECT_SOURCE_DIR}/tests/uclibc ${CMAKE_BINARY_DIR}/tests/uclibc)
endif()
