# Installation and packaging: the program with its manual page and bash completion, and
# the library with its headers and a CMake package config, so that another project can
#   find_package(keysplit CONFIG REQUIRED)
#   target_link_libraries(app PRIVATE keysplit::keysplit)
# `cpack -G DEB` in a build directory packs the same install rules into two Debian
# packages: keysplit (the program) and keysplit-dev (the library for developers).
include_guard(GLOBAL)
include(CMakePackageConfigHelpers)

set(KEYSPLIT_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/keysplit"
  CACHE STRING "Where the CMake package config of keysplit is installed, relative to the prefix")
mark_as_advanced(KEYSPLIT_INSTALL_CMAKEDIR)

# The program: what a user of the command line needs.
install(TARGETS keysplit_program
  RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT Runtime)
install(FILES "${PROJECT_SOURCE_DIR}/man/keysplit.1"
  DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT Runtime)
install(FILES "${PROJECT_SOURCE_DIR}/completion/keysplit.bash"
  DESTINATION "${CMAKE_INSTALL_DATADIR}/bash-completion/completions"
  RENAME keysplit COMPONENT Runtime)
install(TARGETS keysplit_combine_program
  RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT Runtime)
install(FILES "${PROJECT_SOURCE_DIR}/man/keysplit-combine.1"
  DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT Runtime)
install(FILES "${PROJECT_SOURCE_DIR}/completion/keysplit-combine.bash"
  DESTINATION "${CMAKE_INSTALL_DATADIR}/bash-completion/completions"
  RENAME keysplit-combine COMPONENT Runtime)

# The library: what a program that embeds the splitting needs.
install(TARGETS keysplit EXPORT keysplitTargets
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT Development
  FILE_SET HEADERS DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}" COMPONENT Development
  INCLUDES DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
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

# Debian packages. The program and the developer files go apart, as Debian does it: a
# user of the tool gets no headers, static library or CMake files in /usr.
set(KEYSPLIT_PACKAGE_MAINTAINER "keysplit developers <keysplit@example.org>"
  CACHE STRING "Maintainer field of the Debian packages")

set(CPACK_PACKAGE_NAME keysplit)
set(CPACK_PACKAGE_VENDOR "keysplit developers")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL Runtime Development)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KEYSPLIT_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends of the program computed from the binary by dpkg-shlibdeps (libc, Nettle,
# utf8proc; the C++ runtime is linked in statically by the release preset). A static
# library has nothing for it to read.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME keysplit)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SUGGESTS bash-completion)
# CPack puts CPACK_PACKAGE_DESCRIPTION_SUMMARY (the project's description) on the first
# line of both packages' Description; these are the long descriptions that follow it.
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "keysplit splits one AES key, or a single-, double- or triple-length DES key,
into two or three random components whose bytewise XOR is the key, and prints
every component with a check value (a cut of the component encrypted with AES
or Triple DES in ECB or CBC mode), plus the check value of the whole key.
It is meant for key custodians loading a hardware security module by
components and for scripted key ceremonies. keysplit-combine is the other
half: it checks each component against its check values and forms the key.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME keysplit-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
# A static library: what it needs is what a program linking it needs to build.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "nettle-dev, libutf8proc-dev")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "Development files: the C++23 library behind keysplit, for programs that
split keys themselves. The static library libkeysplit.a, its headers under
keysplit/ and a CMake package config: find_package(keysplit CONFIG) and the
target keysplit::keysplit.")

include(CPack)
