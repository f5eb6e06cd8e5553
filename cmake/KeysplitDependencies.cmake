# Finds the C libraries keysplit links: Nettle (ciphers) and utf8proc (Unicode). Used by
# the build and, installed beside the package config, by projects that link keysplit.
include_guard(GLOBAL)
include(FindPackageHandleStandardArgs)

find_path(KEYSPLIT_NETTLE_INCLUDE_DIR nettle/aes.h)
find_library(KEYSPLIT_NETTLE_LIBRARY NAMES nettle)
find_package_handle_standard_args(KeysplitNettle
  REQUIRED_VARS KEYSPLIT_NETTLE_LIBRARY KEYSPLIT_NETTLE_INCLUDE_DIR
  NAME_MISMATCHED)

find_path(KEYSPLIT_UTF8PROC_INCLUDE_DIR utf8proc.h)
find_library(KEYSPLIT_UTF8PROC_LIBRARY NAMES utf8proc)
find_package_handle_standard_args(KeysplitUtf8proc
  REQUIRED_VARS KEYSPLIT_UTF8PROC_LIBRARY KEYSPLIT_UTF8PROC_INCLUDE_DIR
  NAME_MISMATCHED)

if(KeysplitNettle_FOUND AND NOT TARGET keysplit_deps::nettle)
  add_library(keysplit_deps::nettle UNKNOWN IMPORTED)
  set_target_properties(keysplit_deps::nettle PROPERTIES
    IMPORTED_LOCATION "${KEYSPLIT_NETTLE_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${KEYSPLIT_NETTLE_INCLUDE_DIR}")
endif()
if(KeysplitUtf8proc_FOUND AND NOT TARGET keysplit_deps::utf8proc)
  add_library(keysplit_deps::utf8proc UNKNOWN IMPORTED)
  set_target_properties(keysplit_deps::utf8proc PROPERTIES
    IMPORTED_LOCATION "${KEYSPLIT_UTF8PROC_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${KEYSPLIT_UTF8PROC_INCLUDE_DIR}")
endif()
