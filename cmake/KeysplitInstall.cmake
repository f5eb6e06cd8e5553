# Installation and packaging: the programs with their manual pages and bash completions, and
# the library with its headers, a CMake package config and a pkg-config file, so that
# another project can
#   find_package(keysplit CONFIG REQUIRED)
#   target_link_libraries(app PRIVATE keysplit::keysplit)
# or build with `pkg-config --cflags --libs keysplit`.
# `cpack -G DEB` in a build directory packs the same install rules into two Debian
# packages: keysplit (the programs) and keysplit-dev (the library for developers), each with
# its copyright file, changelog and lintian overrides from packaging/debian.
include_guard(GLOBAL)
include(CMakePackageConfigHelpers)

set(KEYSPLIT_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/keysplit"
  CACHE STRING "Where the CMake package config of keysplit is installed, relative to the prefix")
mark_as_advanced(KEYSPLIT_INSTALL_CMAKEDIR)

# Who answers for the Debian packages: their Maintainer field and the changelog's signature.
# A builder sets it once per build tree, -DKEYSPLIT_PACKAGE_MAINTAINER="Name <address>"; its
# first value comes from DEBFULLNAME and DEBEMAIL, which Debian's own packaging tools read,
# when they are set. Otherwise it names the developers with an address under .invalid, a
# domain reserved for addresses that reach no one: the project has no mailbox of its own.
if(DEFINED ENV{DEBEMAIL} AND "$ENV{DEBEMAIL}" MATCHES "<")
  set(keysplit_maintainer "$ENV{DEBEMAIL}")
elseif(DEFINED ENV{DEBEMAIL})
  set(keysplit_maintainer "keysplit developers <$ENV{DEBEMAIL}>")
  if(DEFINED ENV{DEBFULLNAME})
    set(keysplit_maintainer "$ENV{DEBFULLNAME} <$ENV{DEBEMAIL}>")
  endif()
else()
  set(keysplit_maintainer "keysplit developers <keysplit@noreply.invalid>")
endif()
set(KEYSPLIT_PACKAGE_MAINTAINER "${keysplit_maintainer}"
  CACHE STRING "Maintainer of the Debian packages, as \"Name <address>\"")

# Debian's version of the packages: the project's version and the packaging revision.
set(KEYSPLIT_DEBIAN_REVISION 1)
set(KEYSPLIT_DEBIAN_VERSION "${PROJECT_VERSION}-${KEYSPLIT_DEBIAN_REVISION}")

# Manual pages and changelogs are installed gzipped (gzip -9, without the name and time
# stamp that would make two builds differ), as Debian wants them.
find_program(KEYSPLIT_GZIP gzip REQUIRED)
mark_as_advanced(KEYSPLIT_GZIP)
add_custom_target(keysplit_compressed ALL)
function(keysplit_gzip source output)
  string(REGEX REPLACE "\\.gz$" "" plain "${output}")
  get_filename_component(dir "${output}" DIRECTORY)
  add_custom_command(OUTPUT "${output}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${dir}"
    COMMAND "${CMAKE_COMMAND}" -E copy "${source}" "${plain}"
    COMMAND "${KEYSPLIT_GZIP}" -9nf "${plain}"
    DEPENDS "${source}"
    VERBATIM)
  file(RELATIVE_PATH step "${PROJECT_BINARY_DIR}" "${output}")
  string(MAKE_C_IDENTIFIER "keysplit_gzip_${step}" step)
  add_custom_target(${step} DEPENDS "${output}")
  add_dependencies(keysplit_compressed ${step})
endfunction()

# What `strip` leaves and Debian's dh_strip removes: the .comment section naming the
# compiler, in the programs and in the library's objects. Done whenever the install strips,
# as cpack does.
function(keysplit_install_without_comment path component)
  install(CODE "if(CMAKE_INSTALL_DO_STRIP)
  execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${path}\" COMMAND_ERROR_IS_FATAL ANY)
endif()" COMPONENT ${component})
endfunction()

# The programs: what a user of the command line needs. Each program target comes with
# man/<name>.1 and, when there is one, completion/<name>.bash, in the component (and so the
# Debian package) its target's KEYSPLIT_COMPONENT names: Runtime (keysplit) unless set.
foreach(target IN LISTS keysplit_program_targets)
  get_target_property(name ${target} OUTPUT_NAME)
  get_target_property(component ${target} KEYSPLIT_COMPONENT)
  if(NOT component)
    set(component Runtime)
  endif()
  install(TARGETS ${target} RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT ${component})
  keysplit_install_without_comment("${CMAKE_INSTALL_BINDIR}/${name}" ${component})

  set(page "${PROJECT_SOURCE_DIR}/man/${name}.1")
  if(NOT EXISTS "${page}")
    message(FATAL_ERROR "The program ${name} has no manual page: write man/${name}.1")
  endif()
  keysplit_gzip("${page}" "${PROJECT_BINARY_DIR}/man/${name}.1.gz")
  install(FILES "${PROJECT_BINARY_DIR}/man/${name}.1.gz"
    DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT ${component})

  set(completion "${PROJECT_SOURCE_DIR}/completion/${name}.bash")
  if(EXISTS "${completion}")
    install(FILES "${completion}"
      DESTINATION "${CMAKE_INSTALL_DATADIR}/bash-completion/completions"
      RENAME ${name} COMPONENT ${component})
  endif()
endforeach()

# The library: what a program that embeds the splitting needs.
install(TARGETS keysplit EXPORT keysplitTargets
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT Development
  FILE_SET HEADERS DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}" COMPONENT Development
  INCLUDES DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
keysplit_install_without_comment("${CMAKE_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:keysplit>" Development)
install(EXPORT keysplitTargets
  NAMESPACE keysplit::
  DESTINATION "${KEYSPLIT_INSTALL_CMAKEDIR}"
  COMPONENT Development)

configure_package_config_file(
  "${PROJECT_SOURCE_DIR}/cmake/keysplitConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/keysplitConfig.cmake"
  INSTALL_DESTINATION "${KEYSPLIT_INSTALL_CMAKEDIR}")
write_basic_package_version_file(
  "${PROJECT_BINARY_DIR}/keysplitConfigVersion.cmake"
  VERSION "${PROJECT_VERSION}"
  COMPATIBILITY SameMajorVersion)
install(FILES
    "${PROJECT_BINARY_DIR}/keysplitConfig.cmake"
    "${PROJECT_BINARY_DIR}/keysplitConfigVersion.cmake"
    "${PROJECT_SOURCE_DIR}/cmake/KeysplitDependencies.cmake"
  DESTINATION "${KEYSPLIT_INSTALL_CMAKEDIR}"
  COMPONENT Development)

# The pkg-config file, beside the CMake package. Its prefix is the one installed into
# (cpack installs into /usr, `cmake --install --prefix` anywhere), so it is written at
# install time. A C library that keeps dlopen apart (glibc before 2.34) adds its library.
set(keysplit_pc_dl_libs "")
if(NOT KEYSPLIT_DLOPEN_IN_LIBC)
  foreach(library IN LISTS CMAKE_DL_LIBS)
    string(APPEND keysplit_pc_dl_libs " -l${library}")
  endforeach()
endif()
install(CODE "set(KEYSPLIT_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
set(KEYSPLIT_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
set(KEYSPLIT_PC_VERSION \"${PROJECT_VERSION}\")
set(KEYSPLIT_PC_DL_LIBS \"${keysplit_pc_dl_libs}\")
configure_file(\"${PROJECT_SOURCE_DIR}/cmake/keysplit.pc.in\" \"${PROJECT_BINARY_DIR}/keysplit.pc\" @ONLY)"
  COMPONENT Development)
install(FILES "${PROJECT_BINARY_DIR}/keysplit.pc"
  DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig" COMPONENT Development)

# What every Debian package carries in /usr/share/doc/<package>: the copyright file and the
# changelog; and the package's lintian overrides, each with its reason.
configure_file("${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in"
  "${PROJECT_BINARY_DIR}/packaging/changelog.Debian" @ONLY)
keysplit_gzip("${PROJECT_BINARY_DIR}/packaging/changelog.Debian"
  "${PROJECT_BINARY_DIR}/packaging/doc/changelog.Debian.gz")
set(keysplit_components Runtime Development Ceremony)
set(keysplit_packages keysplit keysplit-dev keysplit-ceremony)
foreach(component package IN ZIP_LISTS keysplit_components keysplit_packages)
  install(FILES
      "${PROJECT_SOURCE_DIR}/packaging/debian/copyright"
      "${PROJECT_BINARY_DIR}/packaging/doc/changelog.Debian.gz"
    DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/${package}" COMPONENT ${component})
  set(overrides "${PROJECT_SOURCE_DIR}/packaging/debian/${package}.lintian-overrides")
  if(EXISTS "${overrides}")
    install(FILES "${overrides}" DESTINATION "${CMAKE_INSTALL_DATADIR}/lintian/overrides"
      RENAME ${package} COMPONENT ${component})
  endif()
endforeach()

# Debian packages. The program and the developer files go apart, as Debian does it: a
# user of the tool gets no headers, static library or CMake files in /usr.
set(CPACK_PACKAGE_NAME keysplit)
set(CPACK_PACKAGE_VENDOR "keysplit developers")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "${KEYSPLIT_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL Runtime Development Ceremony)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KEYSPLIT_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_RELEASE "${KEYSPLIT_DEBIAN_REVISION}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends of the program computed from the binary by dpkg-shlibdeps (libc and Nettle; the
# C++ runtime is linked in statically by the release preset). A static library has nothing
# for it to read.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# utf8proc is loaded at first need (dlopen), so dpkg-shlibdeps cannot see it; the programs
# name it in their .note.dlopen note. The version is the one its symbols file gives.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "libutf8proc2 (>= 1.3)")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME keysplit)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION utils)
# -pkcs11-module opens the module at the path its user gives, any token maker's, so no
# package is named for it in a .note.dlopen note; p11-kit's proxy module reaches every
# module p11-kit is configured with.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SUGGESTS "bash-completion, p11-kit-modules")
# -recipient opens librnp and -wrap-for (and loading a token by unwrapping) libcrypto with
# dlopen (the programs' .note.dlopen notes name them), so no Depends
# line of dpkg-shlibdeps carries them: the package recommends them instead.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_RECOMMENDS "librnp0, libssl3")
# The release programs link Nettle's static archive and GCC's C++ runtime and libgcc into
# themselves: Static-Built-Using names the source packages those archives came from, as
# Debian does for static links, so that a security update of Nettle shows this package needs
# building again. Read from dpkg at configure time, for the archives this compiler links.
# CPack has no variable for the field: it goes in after the Recommends line.
if(KEYSPLIT_FAST_START)
  find_program(KEYSPLIT_DPKG_QUERY dpkg-query)
  mark_as_advanced(KEYSPLIT_DPKG_QUERY)
  set(keysplit_static_archives "${KEYSPLIT_NETTLE_STATIC_LIBRARY}")
  foreach(archive IN ITEMS libstdc++.a libgcc.a libgcc_eh.a)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${archive}
      OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
    list(APPEND keysplit_static_archives "${path}")
  endforeach()
  set(keysplit_built_using "")
  foreach(archive IN LISTS keysplit_static_archives)
    if(NOT KEYSPLIT_DPKG_QUERY OR NOT IS_ABSOLUTE "${archive}" OR NOT EXISTS "${archive}")
      continue()
    endif()
    file(REAL_PATH "${archive}" archive)
    execute_process(COMMAND ${KEYSPLIT_DPKG_QUERY} -S "${archive}"
      OUTPUT_VARIABLE owner OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE status)
    if(NOT status EQUAL 0 OR NOT owner MATCHES "^([^:,]+(:[a-z0-9]+)?): ")
      continue()  # not from a Debian package: nothing to name
    endif()
    execute_process(COMMAND ${KEYSPLIT_DPKG_QUERY} -W "-f=\${source:Package} (= \${source:Version})" "${CMAKE_MATCH_1}"
      OUTPUT_VARIABLE source OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE status)
    if(status EQUAL 0 AND source AND NOT source IN_LIST keysplit_built_using)
      list(APPEND keysplit_built_using "${source}")
    endif()
  endforeach()
  list(SORT keysplit_built_using)
  list(JOIN keysplit_built_using ", " keysplit_built_using)
  if(keysplit_built_using)
    string(APPEND CPACK_DEBIAN_RUNTIME_PACKAGE_RECOMMENDS "\nStatic-Built-Using: ${keysplit_built_using}")
  endif()
endif()
# CPack puts CPACK_PACKAGE_DESCRIPTION_SUMMARY (the project's description) on the first
# line of both packages' Description; these are the long descriptions that follow it.
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "keysplit splits one AES key, or a single-, double- or triple-length DES key,
into two or three random components whose bytewise XOR is the key, and prints
every component with a check value (a cut of the component encrypted with AES
or Triple DES in ECB or CBC mode), plus the check value of the whole key.
It is meant for key custodians loading a hardware security module by
components and for scripted key ceremonies. keysplit-combine is the other
half: it checks each component against its check values and forms the key.")

# keysplit-ceremony in a package of its own: cairo, pango and fonts reach only those who
# conduct ceremonies from a plan. It runs the keysplit and keysplit-combine beside it, of
# its own version (their options and the hashes its script prints are that version's), and
# its PDFs set any participant's name: a font of wide coverage and one with CJK. Its
# Depends on cairo and pango come from dpkg-shlibdeps, after these.
set(CPACK_DEBIAN_CEREMONY_PACKAGE_NAME keysplit-ceremony)
set(CPACK_DEBIAN_CEREMONY_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_CEREMONY_PACKAGE_DEPENDS
  "keysplit (= ${KEYSPLIT_DEBIAN_VERSION}), fonts-noto-core | fonts-dejavu-core, fonts-noto-cjk | fonts-wqy-microhei")
# Sealed forms are opened by gpg at the ceremony; -check reads OpenPGP keys through librnp and
# wrapping keys through libcrypto, both opened at run time as keysplit opens them; the script
# and the minutes are read with poppler.
set(CPACK_DEBIAN_CEREMONY_PACKAGE_RECOMMENDS "gnupg, librnp0, libssl3")
set(CPACK_DEBIAN_CEREMONY_PACKAGE_SUGGESTS "bash-completion, poppler-utils")
set(CPACK_DEBIAN_CEREMONY_DESCRIPTION "keysplit-ceremony conducts a key ceremony from a plan: a TOML file, reviewed in
advance and holding no secret, that says who is present, what key is drawn or
taken from a TR-31 key block, how it is split among the custodians and where it
is delivered when they form it again. It checks the plan and every file it
names before the day, prints the ceremony's script (text or PDF: numbered
steps with their exact keysplit and keysplit-combine commands, initials,
exception sheets, signatures), conducts the ceremony step by step, and writes
its minutes from the ceremony record, whose lines carry the plan's SHA-256.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME keysplit-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
# A static library: what it needs is what a program linking it needs to build.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "nettle-dev")
# The library opens utf8proc at run time for text outside ASCII, and does without it.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_RECOMMENDS "libutf8proc2")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "Development files: the C++23 library behind keysplit, for programs that
split keys themselves. The static library libkeysplit.a, its headers under
keysplit/, a CMake package config (find_package(keysplit CONFIG) and the
target keysplit::keysplit) and a pkg-config file (keysplit.pc).")

include(CPack)
