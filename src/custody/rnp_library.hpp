// librnp, the OpenPGP library, opened at run time. Loading it costs several times a whole
// run's start-up, so the programs do not link it: it is opened with dlopen the first time a
// feature needs it, and a run that needs no OpenPGP never loads it. Only its header is used
// at build time, for the types of the functions looked up here.
#pragma once

#include <rnp/rnp.h>
#include <rnp/rnp_err.h>

#include <expected>
#include <string>

namespace keysplit::custody {

// The name the library is opened by, and the Debian package that installs it.
inline constexpr const char* kRnpSoname = "librnp.so.0";
inline constexpr const char* kRnpPackage = "librnp0";

// Every function of librnp this program calls.
#define KEYSPLIT_RNP_FUNCTIONS(X)      \
    X(rnp_ffi_create)                  \
    X(rnp_ffi_destroy)                 \
    X(rnp_ffi_set_log_fd)              \
    X(rnp_result_to_string)            \
    X(rnp_buffer_destroy)              \
    X(rnp_input_from_memory)           \
    X(rnp_input_destroy)               \
    X(rnp_output_to_memory)            \
    X(rnp_output_memory_get_buf)       \
    X(rnp_output_destroy)              \
    X(rnp_import_keys)                 \
    X(rnp_get_secret_key_count)        \
    X(rnp_identifier_iterator_create)  \
    X(rnp_identifier_iterator_next)    \
    X(rnp_identifier_iterator_destroy) \
    X(rnp_locate_key)                  \
    X(rnp_key_handle_destroy)          \
    X(rnp_key_is_primary)              \
    X(rnp_key_get_fprint)              \
    X(rnp_key_get_grip)                \
    X(rnp_key_get_alg)                 \
    X(rnp_key_get_bits)                \
    X(rnp_key_get_creation)            \
    X(rnp_key_get_subkey_count)        \
    X(rnp_key_get_subkey_at)           \
    X(rnp_key_allows_usage)            \
    X(rnp_key_is_valid)                \
    X(rnp_key_is_revoked)              \
    X(rnp_key_is_expired)              \
    X(rnp_op_encrypt_create)           \
    X(rnp_op_encrypt_add_recipient)    \
    X(rnp_op_encrypt_set_armor)        \
    X(rnp_op_encrypt_set_cipher)       \
    X(rnp_op_encrypt_set_compression)  \
    X(rnp_op_encrypt_execute)          \
    X(rnp_op_encrypt_destroy)

// The library's functions, each looked up once and checked when the library was opened.
struct RnpLibrary {
#define KEYSPLIT_RNP_MEMBER(name) decltype(&::name) name = nullptr;
    KEYSPLIT_RNP_FUNCTIONS(KEYSPLIT_RNP_MEMBER)
#undef KEYSPLIT_RNP_MEMBER
};

// Opens librnp (kRnpSoname) at the first call and returns its functions; later calls return
// the same table, or the same failure. The library stays loaded until the process ends. On
// failure the reason is one line naming the library and the Debian package that provides it,
// for instance "OpenPGP library librnp.so.0 not found (Debian package librnp0)", or, when
// the library is there but cannot be loaded, "cannot load the OpenPGP library: " and the
// dynamic loader's reason.
std::expected<const RnpLibrary*, std::string> rnpLibrary();

// Opens the library `soname` and looks up every function: what rnpLibrary does once, with
// nothing kept for later calls. A library that was opened stays loaded. Fails as rnpLibrary
// does, naming `soname`, or naming the first function the library lacks.
std::expected<RnpLibrary, std::string> openRnpLibrary(const char* soname);

}  // namespace keysplit::custody
