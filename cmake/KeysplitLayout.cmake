# Where the programs' code lies: the code plain runs execute first and side by side, the code
# only a ceremony runs (forms, sealing, key blocks, the record, tokens, ...) apart at the
# end, so that a plain run never faults a page of the latter in.
#
# A run touches its pages of code a few at a time, and the kernel maps the pages around each
# one it touches (64 KiB of them, or the page cache's whole folio) along with it: ceremony
# code mixed in with the plain code is mapped at every start, and its size is paid for in
# page faults, resident memory and time whether a run needs it or not. Laid out apart, it
# costs a plain run nothing, however much of it there is.
#
# The release link (KEYSPLIT_FAST_START with KEYSPLIT_LAYOUT, GNU ld) adds a linker script
# generated here to the default one (INSERT; its rules are met before the default ones):
#   .text.plain      before .text: the functions plain runs execute, as a profile of them
#                    names them (cmake/plain_run_functions.txt, bench/plain_run_profile.sh;
#                    the members of archives without a section per function, Nettle's and
#                    libgcc's, by member),
#                    with the start files' code, what runs once at start and at exit, and
#                    .fini (run at exit: at the end of the code, it would map the pages
#                    around it). A stale profile costs pages, never correctness.
#   .text            the default: whatever no rule here takes (error paths, usage, ...).
#   .text.ceremony   after .text: the functions of every ceremony source file, its own ones
#                    (namespace keysplit; not the template and inline functions it shares
#                    with the others: the linker keeps one copy of those, from whichever
#                    file it met first, and plain code may call it), and every function of
#                    namespace keysplit the compiler lays out as unlikely to run
#                    ([[gnu::cold]], the cold parts of functions).
#   .rodata.ceremony after .rodata: the read-only data of the ceremony files.
#   /DISCARD/        two constructors of the static libraries that a run need not pay for at
#                    start: Nettle's x86-64 one, which asks the processor for its features
#                    (CPUID: an exit to the hypervisor under virtualisation, several
#                    microseconds) to choose its AES and SHA code, a choice each of those
#                    functions makes on its first call when the constructor has not run, so
#                    that only a run using them asks; and the C++ runtime's emergency pool for
#                    exceptions thrown when malloc fails (73 KiB taken from the heap at every
#                    start, pushing the run's own allocations onto fresh pages): without it
#                    the pool is empty, the state the runtime is built to run in when its own
#                    malloc fails, and the programs never rely on it (out of memory ends a run
#                    with a message before anything is thrown: src/tool/process.cpp).
# valgrind names no function of these sections (it reads symbols of .text only): profile a
# build configured with -DKEYSPLIT_LAYOUT=OFF, as bench/plain_run_profile.sh does.
#
# Which files are ceremony code is said once, by target, beside the target:
#   keysplit_ceremony_code(<target>)                    the whole target (src/custody/)
#   keysplit_ceremony_code(<target> EXCEPT <file>...)   all but the files every run goes
#                                                       through (a program's own folder)
#   keysplit_ceremony_code(<target> FILES <file>...)    only these (the library)
# so that a file added to src/custody/ or to a program's folder is ceremony code unless it is
# named as run by every run. A function of a plain file that only ceremonies call takes
# [[gnu::cold]]; a function of a ceremony file is called only when its ceremony was asked
# for (test for the option before the call, or decide it inline in the header, as
# custody::RunRecorder::write does). tests/start_path_test.py holds the line: a plain run
# executes and reads nothing of the ceremony sections, and binds no more imports.
include_guard(GLOBAL)

# keysplit_ceremony_code(<static library target> [EXCEPT <file>... | FILES <file>...])
# The target's sources are read when the programs are linked (keysplit_lay_out_ceremony_code,
# at the end of the top CMakeLists.txt), so that files added to it later count too.
function(keysplit_ceremony_code target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "EXCEPT;FILES")
  set_property(GLOBAL APPEND PROPERTY KEYSPLIT_CEREMONY_TARGETS ${target})
  set_property(GLOBAL PROPERTY KEYSPLIT_CEREMONY_EXCEPT_${target} ${arg_EXCEPT})
  set_property(GLOBAL PROPERTY KEYSPLIT_CEREMONY_FILES_${target} ${arg_FILES})
endfunction()

# The archive member patterns of the ceremony code: forms.cpp of libkeysplit_split.a is the
# member forms.cpp.o of *libkeysplit_split.a.
function(keysplit_ceremony_members out)
  set(members "")
  get_property(targets GLOBAL PROPERTY KEYSPLIT_CEREMONY_TARGETS)
  foreach(target IN LISTS targets)
    get_property(except GLOBAL PROPERTY KEYSPLIT_CEREMONY_EXCEPT_${target})
    get_property(files GLOBAL PROPERTY KEYSPLIT_CEREMONY_FILES_${target})
    set(archive "*$<TARGET_FILE_NAME:${target}>")
    if(NOT except AND NOT files)
      list(APPEND members "${archive}:*")
      continue()
    endif()
    if(except)
      get_target_property(files ${target} SOURCES)
      list(FILTER files INCLUDE REGEX "\\.cpp$")  # not headers, not other targets' objects
    endif()
    set(every_run "")
    foreach(file IN LISTS except)
      cmake_path(ABSOLUTE_PATH file BASE_DIRECTORY "${PROJECT_SOURCE_DIR}" NORMALIZE)
      list(APPEND every_run "${file}")
    endforeach()
    foreach(file IN LISTS files)
      cmake_path(ABSOLUTE_PATH file BASE_DIRECTORY "${PROJECT_SOURCE_DIR}" NORMALIZE)
      if(NOT file IN_LIST every_run)
        cmake_path(GET file FILENAME name)
        list(APPEND members "${archive}:${name}.o")
      endif()
    endforeach()
  endforeach()
  set(${out} "${members}" PARENT_SCOPE)
endfunction()

# keysplit_lay_out_ceremony_code(<program target>...): links the programs with the layout,
# when the linker is GNU ld (other linkers keep their default layout).
function(keysplit_lay_out_ceremony_code)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -Wl,--version OUTPUT_VARIABLE version ERROR_QUIET)
  if(NOT version MATCHES "^GNU ld")
    message(STATUS "Linker is not GNU ld: ceremony code is not laid out apart")
    return()
  endif()
  keysplit_ceremony_members(members)
  # A ceremony file's own functions are those of namespace keysplit (with the lambdas and
  # statics in them), not the local copies the compiler makes of library templates
  # (std::...isra.0): a template's copy kept from this file may call them. Every file's
  # functions (and parts of functions) of namespace keysplit that the compiler lays out as
  # unlikely to run, [[gnu::cold]] ones among them, go with them.
  set(own "")
  set(cold "")
  foreach(name IN ITEMS _ZN8keysplit _ZNK8keysplit _ZZN8keysplit _ZZNK8keysplit)
    string(APPEND own " .text.${name}*")
    string(APPEND cold " .text.unlikely.${name}*")
  endforeach()
  # Sections of a group (SHF_GROUP) are template and inline functions the linker keeps one
  # copy of, from whichever object it met first: they stay with the plain code.
  set(code "    INPUT_SECTION_FLAGS (!SHF_GROUP) *(${cold})\n")
  set(data "")
  foreach(member IN LISTS members)
    string(APPEND code "    INPUT_SECTION_FLAGS (!SHF_GROUP) ${member}(${own})\n")
    string(APPEND data "    INPUT_SECTION_FLAGS (!SHF_GROUP) ${member}(.rodata .rodata.*)\n")
  endforeach()
  # The functions plain runs execute (bench/plain_run_profile.sh), first and side by side,
  # with the start files' code, the code run once at start and at exit, and .fini (run at
  # exit: left at the end of the code, it would map the pages around it).
  set(profile "${PROJECT_SOURCE_DIR}/cmake/plain_run_functions.txt")
  set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${profile}")
  file(STRINGS "${profile}" plain REGEX "^[A-Za-z_]")
  list(TRANSFORM plain PREPEND "    *(.text.")
  list(TRANSFORM plain APPEND ")")
  # Archives compiled without a section per function (Nettle, libgcc) are named by member.
  file(STRINGS "${profile}" plain_members REGEX "^\\*[^ ]+:[^ ]+$")
  list(TRANSFORM plain_members PREPEND "    ")
  list(TRANSFORM plain_members APPEND "(.text)")
  list(APPEND plain ${plain_members})
  list(JOIN plain "\n" plain)
  set(script "${PROJECT_BINARY_DIR}/ceremony_layout.ld")
  file(GENERATE OUTPUT "${script}" CONTENT "\
/* Generated by cmake/KeysplitLayout.cmake: ceremony code apart from the code every run
   touches. Added to the default script (INSERT), whose own rules come after these. */
SECTIONS
{
  .text.plain :
  {
    KEEP (*(SORT_NONE(.fini)))
    *crt1.o(.text) *crti.o(.text) *crtbegin*.o(.text) *crtend*.o(.text) *crtn.o(.text)
    *(.text.startup .text.startup.*)
    *(.text.exit .text.exit.*)
${plain}
  }
}
INSERT BEFORE .text;
SECTIONS
{
  .text.ceremony :
  {
${code}  }
}
INSERT AFTER .text;
SECTIONS
{
  .rodata.ceremony :
  {
${data}  }
}
INSERT AFTER .rodata;
SECTIONS
{
  /DISCARD/ :
  {
    *libnettle.a:fat-x86_64.o(.init_array .init_array.* .ctors .ctors.*)
    *libstdc++.a:eh_alloc.o(.init_array .init_array.* .ctors .ctors.*)
  }
}
INSERT BEFORE .init_array;
")
  set_property(GLOBAL PROPERTY KEYSPLIT_LAYOUT_SCRIPT "${script}")
  foreach(target IN LISTS ARGN)
    keysplit_lay_out_like_programs(${target})
  endforeach()
endfunction()

# keysplit_lay_out_like_programs(<target>): links another target that runs the library's plain
# code (the split's benchmark) with the programs' layout, once they have one.
function(keysplit_lay_out_like_programs target)
  get_property(script GLOBAL PROPERTY KEYSPLIT_LAYOUT_SCRIPT)
  if(script)
    target_link_options(${target} PRIVATE "LINKER:-T,${script}")
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${script}")
  endif()
endfunction()
