# Installs a keysplit build tree into a scratch prefix, then builds and runs the consumer in
# this directory against it the two ways an outside project would use keysplit: as a CMake
# project through find_package(keysplit), and with a plain compiler command line from
# `pkg-config --cflags --libs keysplit`, as a Makefile or a Meson project would; with README,
# the README's C++ examples too, built that second way.
#
#   cmake -DKEYSPLIT_BUILD_DIR=<build tree> -DWORK_DIR=<scratch dir>
#         -DCXX_COMPILER=<compiler> [-DSANITIZERS=address,undefined] [-DBUILD_TYPE=Debug]
#         [-DGENERATOR=Ninja] [-DLIBDIR=lib/x86_64-linux-gnu] [-DREADME=<README.md>]
#         -P run_consumer.cmake
#
# The outside project is built with the same compiler and sanitizers as keysplit itself:
# a library built with sanitizers cannot be linked without their runtimes.
cmake_minimum_required(VERSION 3.25)

foreach(required KEYSPLIT_BUILD_DIR WORK_DIR CXX_COMPILER)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "run_consumer.cmake needs -D${required}=...")
  endif()
endforeach()
if(NOT GENERATOR)
  set(GENERATOR "Ninja")
endif()
if(NOT BUILD_TYPE)
  set(BUILD_TYPE "Release")
endif()
if(NOT LIBDIR)
  set(LIBDIR "lib")
endif()

set(prefix "${WORK_DIR}/prefix")
set(consumer_build "${WORK_DIR}/build")
file(REMOVE_RECURSE "${WORK_DIR}")

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what} failed (${status}): ${ARGN}")
  endif()
endfunction()

run("install" "${CMAKE_COMMAND}" --install "${KEYSPLIT_BUILD_DIR}" --prefix "${prefix}")

set(flags "")
if(SANITIZERS)
  set(flags "-fsanitize=${SANITIZERS} -fno-omit-frame-pointer -fno-sanitize-recover=all")
endif()
set(configure_args
  -G "${GENERATOR}"
  "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}"
  "-DCMAKE_CXX_FLAGS=${flags}"
  "-DCMAKE_EXE_LINKER_FLAGS=${flags}"
  "-DCMAKE_BUILD_TYPE=${BUILD_TYPE}"
  "-DCMAKE_PREFIX_PATH=${prefix}"
  "-DKEYSPLIT_EXPECTED_PREFIX=${prefix}")

# The library opens utf8proc at run time and never links it: the package config finds
# Nettle only, and a consumer builds on a machine without utf8proc's development files.
file(GLOB_RECURSE installed_cmake_files "${prefix}/*.cmake")
foreach(file IN LISTS installed_cmake_files)
  file(READ "${file}" text)
  if(text MATCHES "find_[a-z]+\\([^)]*[uU][tT][fF]8[pP][rR][oO][cC]")
    message(FATAL_ERROR "${file} looks for utf8proc, which the library does not link")
  endif()
endforeach()

run("configure" "${CMAKE_COMMAND}" -S "${CMAKE_CURRENT_LIST_DIR}" -B "${consumer_build}" ${configure_args})
run("build" "${CMAKE_COMMAND}" --build "${consumer_build}")
run("the consumer" "${consumer_build}/keysplit_consumer")

# The package promises the same major version only: asking for 2 must not find a 1.x.
execute_process(
  COMMAND "${CMAKE_COMMAND}" -S "${CMAKE_CURRENT_LIST_DIR}" -B "${WORK_DIR}/build-v2" ${configure_args}
          -DKEYSPLIT_REQUIRED_VERSION=2
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(status EQUAL 0 OR NOT out MATCHES "version: 1\\.[0-9]+\\.[0-9]+")
  message(FATAL_ERROR "find_package(keysplit 2) should have refused the installed 1.x:\n${out}")
endif()
message(STATUS "find_package(keysplit 2) refuses the installed 1.x, as it should")

# pkg-config, as a Makefile would call it. PKG_CONFIG_PATH puts the scratch prefix first; the
# system directories stay searched, since keysplit.pc requires Nettle's and utf8proc's.
set(pc_dir "${prefix}/${LIBDIR}/pkgconfig")
if(NOT EXISTS "${pc_dir}/keysplit.pc")
  message(FATAL_ERROR "keysplit.pc is not installed in ${pc_dir}")
endif()
function(pkg_config out)
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -E env "PKG_CONFIG_PATH=${pc_dir}" pkg-config ${ARGN} keysplit
    RESULT_VARIABLE status OUTPUT_VARIABLE text ERROR_VARIABLE text OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "pkg-config ${ARGN} keysplit failed (${status}): ${text}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()
pkg_config(pc_prefix --variable=prefix)
file(REAL_PATH "${prefix}" expected)
if(NOT pc_prefix STREQUAL expected AND NOT pc_prefix STREQUAL prefix)
  message(FATAL_ERROR "keysplit.pc names the prefix ${pc_prefix}, expected ${prefix}")
endif()
# The compiler flags are the library's own: the C++ standard its headers need, and nothing
# that Nettle's or utf8proc's pkg-config files add for their own builds.
pkg_config(pc_cflags --cflags)
if(NOT " ${pc_cflags} " MATCHES " -std=c\\+\\+23 " OR pc_cflags MATCHES "UTF8PROC")
  message(FATAL_ERROR "pkg-config --cflags keysplit gives \"${pc_cflags}\": expected -std=c++23, and no UTF8PROC_ define")
endif()
pkg_config(pc_flags --cflags --libs)
message(STATUS "pkg-config --cflags --libs keysplit: ${pc_flags}")
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
separate_arguments(sanitizer_flags UNIX_COMMAND "${flags}")
# `c++ app.cpp $(pkg-config --cflags --libs keysplit)`, nothing more (but this build's
# sanitizers): the consumer, then every C++ example of the README.
run("the pkg-config build" "${CXX_COMPILER}" ${sanitizer_flags}
    "${CMAKE_CURRENT_LIST_DIR}/main.cpp" -o "${WORK_DIR}/keysplit_consumer_pc" ${pc_flags})
run("the pkg-config consumer" "${WORK_DIR}/keysplit_consumer_pc")
if(README)
  run("the README's examples through pkg-config" bash "${CMAKE_CURRENT_LIST_DIR}/../readme_snippets_test.sh"
      "${README}" "${WORK_DIR}/readme_snippets" "${CXX_COMPILER}" ${sanitizer_flags} --libs ${pc_flags})
endif()
