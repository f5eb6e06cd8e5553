# Debian's hardening flags (dpkg-buildflags with DEB_BUILD_MAINT_OPTIONS=hardening=+all) for
# keysplit's own code, so that a program that holds keys is built the way Debian builds its
# own packages:
#   -D_FORTIFY_SOURCE=2        checked variants of the C library's buffer functions (needs
#                              optimisation, and the sanitizers replace it, so only in
#                              optimised builds without them)
#   -D_GLIBCXX_ASSERTIONS      bounds and precondition checks in the C++ library (operator[]
#                              of vector, string, span; front, back, ...): an abort, not an
#                              overrun. Measured: 0.4% more instructions in a whole run, no
#                              start-up time that interleaved runs can tell from noise.
#   -fstack-protector-strong   a canary in every function with an array or address-taken local
#   -fstack-clash-protection   stack probes, so that no frame can jump the guard page
#   -fcf-protection            Intel CET marks: indirect-branch targets, shadow stack (x86;
#                              arm64 gets -mbranch-protection=standard instead)
#   -Werror=format-security    no printf-style call with a non-literal format
#   PIE                        the programs load at a random address
#   -Wl,-z,relro -Wl,-z,now    every relocation resolved at start, then made read-only
# Only keysplit's own targets get them, privately: nothing of it reaches the exported library.
include_guard(GLOBAL)
include(CheckPIESupported)

option(KEYSPLIT_HARDENING "Build keysplit's own code with Debian's hardening flags (hardening=+all)" ON)

# keysplit_harden(LIBRARIES <targets>... PROGRAMS <targets>...)
function(keysplit_harden)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "" "LIBRARIES;PROGRAMS")
  if(NOT KEYSPLIT_HARDENING)
    return()
  endif()
  check_pie_supported(LANGUAGES CXX)

  set(compile_options -D_GLIBCXX_ASSERTIONS -fstack-protector-strong -fstack-clash-protection
    -Werror=format-security)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i[3-6]86)$")
    list(APPEND compile_options -fcf-protection)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    list(APPEND compile_options -mbranch-protection=standard)
  endif()
  if(NOT KEYSPLIT_SANITIZERS AND NOT KEYSPLIT_BUILD_FUZZ)
    list(APPEND compile_options
      "$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
  endif()

  foreach(target IN LISTS arg_LIBRARIES arg_PROGRAMS)
    target_compile_options(${target} PRIVATE ${compile_options})
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  endforeach()
  foreach(target IN LISTS arg_PROGRAMS)
    target_link_options(${target} PRIVATE LINKER:-z,relro LINKER:-z,now)
  endforeach()
endfunction()
