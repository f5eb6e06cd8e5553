# Finds the C library keysplit links: Nettle (ciphers). Used by the build and, installed
# beside the package config, by projects that link keysplit. (utf8proc is opened at run
# time, never linked: the build alone looks for its header, in the top CMakeLists.txt.)
include_guard(GLOBAL)
include(FindPackageHandleStandardArgs)

find_path(KEYSPLIT_NETTLE_INCLUDE_DIR nettle/aes.h)
find_library(KEYSPLIT_NETTLE_LIBRARY NAMES nettle)
find_package_handle_standard_args(KeysplitNettle
  REQUIRED_VARS KEYSPLIT_NETTLE_LIBRARY KEYSPLIT_NETTLE_INCLUDE_DIR
  NAME_MISMATCHED)

if(KeysplitNettle_FOUND AND NOT TARGET keysplit_deps::nettle)
  add_library(keysplit_deps::nettle UNKNOWN IMPORTED)
  set_target_properties(keysplit_deps::nettle PROPERTIES
    IMPORTED_LOCATION "${KEYSPLIT_NETTLE_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${KEYSPLIT_NETTLE_INCLUDE_DIR}")
endif()
