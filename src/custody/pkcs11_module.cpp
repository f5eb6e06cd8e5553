/*
 * Opens a PKCS#11 module as a shared library and turns the return values of its calls into text
 * for messages. The opener loads the library, looks up one exported symbol by name, calls it for
 * the module's function table and hands that table back once its version is accepted. Each failure
 * comes back as a one-line string that starts with the quoted module path. The naming function is
 * used on the opener's own error path and needs no loaded module, as it works from a constant
 * table with a numeric form as fallback.
 */
#include "custody/pkcs11_module.hpp"

#include <dlfcn.h>

#include <bit>
#include <cstdio>

#include "custody/crypto_library.hpp"
#include "text/quote.hpp"

namespace keysplit::custody {
namespace {

// Pairs a return value with its spelling. The pointer refers to a string literal, so an entry owns
// nothing and the table can be constexpr.
struct ReturnValueName {
    ck_rv_t value;
    const char* name;
};

// Every return value the standard header names.
#define KEYSPLIT_CKR(name) {name, #name},
// The macro writes each constant twice, as value and as text, so the two cannot drift apart; #
// takes the argument unexpanded and yields "CKR_OK", not its number. It also ends each entry with
// a comma, which is why none stand between the entries. Order carries no meaning, since the lookup
// compares every entry until one matches.
constexpr ReturnValueName kReturnValueNames[] = {
    KEYSPLIT_CKR(CKR_OK) KEYSPLIT_CKR(CKR_CANCEL) KEYSPLIT_CKR(CKR_HOST_MEMORY) KEYSPLIT_CKR(
        CKR_SLOT_ID_INVALID) KEYSPLIT_CKR(CKR_GENERAL_ERROR) KEYSPLIT_CKR(CKR_FUNCTION_FAILED)
        KEYSPLIT_CKR(CKR_ARGUMENTS_BAD) KEYSPLIT_CKR(CKR_NO_EVENT) KEYSPLIT_CKR(
            CKR_NEED_TO_CREATE_THREADS) KEYSPLIT_CKR(CKR_CANT_LOCK) KEYSPLIT_CKR(CKR_ATTRIBUTE_READ_ONLY)
            KEYSPLIT_CKR(CKR_ATTRIBUTE_SENSITIVE) KEYSPLIT_CKR(CKR_ATTRIBUTE_TYPE_INVALID) KEYSPLIT_CKR(
                CKR_ATTRIBUTE_VALUE_INVALID) KEYSPLIT_CKR(CKR_ACTION_PROHIBITED) KEYSPLIT_CKR(CKR_DATA_INVALID)
                KEYSPLIT_CKR(CKR_DATA_LEN_RANGE) KEYSPLIT_CKR(CKR_DEVICE_ERROR) KEYSPLIT_CKR(
                    CKR_DEVICE_MEMORY) KEYSPLIT_CKR(CKR_DEVICE_REMOVED) KEYSPLIT_CKR(CKR_ENCRYPTED_DATA_INVALID)
                    KEYSPLIT_CKR(CKR_ENCRYPTED_DATA_LEN_RANGE) KEYSPLIT_CKR(CKR_FUNCTION_CANCELED) KEYSPLIT_CKR(
                        CKR_FUNCTION_NOT_PARALLEL) KEYSPLIT_CKR(CKR_FUNCTION_NOT_SUPPORTED)
                        KEYSPLIT_CKR(CKR_KEY_HANDLE_INVALID) KEYSPLIT_CKR(CKR_KEY_SIZE_RANGE) KEYSPLIT_CKR(
                            CKR_KEY_TYPE_INCONSISTENT) KEYSPLIT_CKR(CKR_KEY_NOT_NEEDED) KEYSPLIT_CKR(CKR_KEY_CHANGED)
                            KEYSPLIT_CKR(CKR_KEY_NEEDED) KEYSPLIT_CKR(CKR_KEY_INDIGESTIBLE) KEYSPLIT_CKR(
                                CKR_KEY_FUNCTION_NOT_PERMITTED) KEYSPLIT_CKR(CKR_KEY_NOT_WRAPPABLE)
                                KEYSPLIT_CKR(CKR_KEY_UNEXTRACTABLE) KEYSPLIT_CKR(CKR_MECHANISM_INVALID) KEYSPLIT_CKR(
                                    CKR_MECHANISM_PARAM_INVALID) KEYSPLIT_CKR(CKR_OBJECT_HANDLE_INVALID)
                                    KEYSPLIT_CKR(CKR_OPERATION_ACTIVE) KEYSPLIT_CKR(
                                        CKR_OPERATION_NOT_INITIALIZED) KEYSPLIT_CKR(CKR_PIN_INCORRECT)
                                        KEYSPLIT_CKR(CKR_PIN_INVALID) KEYSPLIT_CKR(CKR_PIN_LEN_RANGE) KEYSPLIT_CKR(
                                            CKR_PIN_EXPIRED) KEYSPLIT_CKR(CKR_PIN_LOCKED)
                                            KEYSPLIT_CKR(CKR_SESSION_CLOSED) KEYSPLIT_CKR(
                                                CKR_SESSION_COUNT) KEYSPLIT_CKR(CKR_SESSION_HANDLE_INVALID)
                                                KEYSPLIT_CKR(CKR_SESSION_PARALLEL_NOT_SUPPORTED) KEYSPLIT_CKR(
                                                    CKR_SESSION_READ_ONLY) KEYSPLIT_CKR(CKR_SESSION_EXISTS)
                                                    KEYSPLIT_CKR(CKR_SESSION_READ_ONLY_EXISTS) KEYSPLIT_CKR(
                                                        CKR_SESSION_READ_WRITE_SO_EXISTS)
                                                        KEYSPLIT_CKR(CKR_SIGNATURE_INVALID) KEYSPLIT_CKR(
                                                            CKR_SIGNATURE_LEN_RANGE) KEYSPLIT_CKR(CKR_TEMPLATE_INCOMPLETE)
                                                            KEYSPLIT_CKR(CKR_TEMPLATE_INCONSISTENT) KEYSPLIT_CKR(
                                                                CKR_TOKEN_NOT_PRESENT) KEYSPLIT_CKR(CKR_TOKEN_NOT_RECOGNIZED)
                                                                KEYSPLIT_CKR(CKR_TOKEN_WRITE_PROTECTED) KEYSPLIT_CKR(
                                                                    CKR_UNWRAPPING_KEY_SIZE_RANGE)
                                                                    KEYSPLIT_CKR(CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT) KEYSPLIT_CKR(
                                                                        CKR_USER_ALREADY_LOGGED_IN) KEYSPLIT_CKR(CKR_USER_NOT_LOGGED_IN)
                                                                        KEYSPLIT_CKR(CKR_USER_PIN_NOT_INITIALIZED) KEYSPLIT_CKR(
                                                                            CKR_USER_TYPE_INVALID) KEYSPLIT_CKR(CKR_USER_ANOTHER_ALREADY_LOGGED_IN)
                                                                            KEYSPLIT_CKR(CKR_USER_TOO_MANY_TYPES) KEYSPLIT_CKR(
                                                                                CKR_WRAPPED_KEY_INVALID) KEYSPLIT_CKR(CKR_WRAPPED_KEY_LEN_RANGE)
                                                                                KEYSPLIT_CKR(CKR_WRAPPING_KEY_HANDLE_INVALID) KEYSPLIT_CKR(
                                                                                    CKR_WRAPPING_KEY_SIZE_RANGE) KEYSPLIT_CKR(CKR_WRAPPING_KEY_TYPE_INCONSISTENT)
                                                                                    KEYSPLIT_CKR(CKR_RANDOM_SEED_NOT_SUPPORTED) KEYSPLIT_CKR(
                                                                                        CKR_RANDOM_NO_RNG) KEYSPLIT_CKR(CKR_DOMAIN_PARAMS_INVALID)
                                                                                        KEYSPLIT_CKR(CKR_CURVE_NOT_SUPPORTED) KEYSPLIT_CKR(
                                                                                            CKR_BUFFER_TOO_SMALL)
                                                                                            KEYSPLIT_CKR(CKR_SAVED_STATE_INVALID) KEYSPLIT_CKR(
                                                                                                CKR_INFORMATION_SENSITIVE)
                                                                                                KEYSPLIT_CKR(CKR_STATE_UNSAVEABLE) KEYSPLIT_CKR(
                                                                                                    CKR_CRYPTOKI_NOT_INITIALIZED)
                                                                                                    KEYSPLIT_CKR(CKR_CRYPTOKI_ALREADY_INITIALIZED) KEYSPLIT_CKR(
                                                                                                        CKR_MUTEX_BAD) KEYSPLIT_CKR(CKR_MUTEX_NOT_LOCKED)
                                                                                                        KEYSPLIT_CKR(CKR_NEW_PIN_MODE) KEYSPLIT_CKR(
                                                                                                            CKR_NEXT_OTP) KEYSPLIT_CKR(CKR_EXCEEDED_MAX_ITERATIONS)
                                                                                                            KEYSPLIT_CKR(
                                                                                                                CKR_FIPS_SELF_TEST_FAILED)
                                                                                                                KEYSPLIT_CKR(
                                                                                                                    CKR_LIBRARY_LOAD_FAILED)
                                                                                                                    KEYSPLIT_CKR(
                                                                                                                        CKR_PIN_TOO_WEAK)
                                                                                                                        KEYSPLIT_CKR(
                                                                                                                            CKR_PUBLIC_KEY_INVALID)
                                                                                                                            KEYSPLIT_CKR(
                                                                                                                                CKR_FUNCTION_REJECTED)};
#undef KEYSPLIT_CKR

// "0x000000A0": at least eight upper-case hex digits.
std::string hex8(unsigned long value) {
    std::string digits;
    // Takes the lowest four bits each round and puts their digit in front, so the digits end up
    // highest first. The count pads short values and the value test keeps long ones whole: 0xA0
    // gives 0, then A, then six zeros, while 0x123456789 runs a ninth round instead of losing its
    // top digit.
    for (int i = 0; i < 8 || value != 0; ++i, value >>= 4)
        digits.insert(digits.begin(), "0123456789ABCDEF"[value & 0xF]);
    return "0x" + digits;
}

}  // namespace

// Gives a text for every possible value, so callers can put the result into a message without a
// check of their own.
std::string returnValueName(ck_rv_t rv) {
    // The names are tried before the numeric forms, so a value in the table is never shown as a
    // number.
    for (const auto& entry : kReturnValueNames)
        if (entry.value == rv) return entry.name;
    // Values from CKR_VENDOR_DEFINED upwards belong to the module's maker, so the offset is shown,
    // the part the maker's documentation is likely to list: CKR_VENDOR_DEFINED + 5 becomes
    // "CKR_VENDOR_DEFINED+0x00000005".
    if (rv >= CKR_VENDOR_DEFINED) return "CKR_VENDOR_DEFINED+" + hex8(rv - CKR_VENDOR_DEFINED);
    // A value below the vendor range without a name keeps its number: 0x123 becomes
    // "CKR_0x00000123".
    return "CKR_" + hex8(rv);
}

// Returns the module's own function table, which the caller must not free. The module is loaded
// but not initialised: C_Initialize is left to the caller. The library handle is not passed on,
// and the table is usable only while the library stays loaded.
std::expected<ck_function_list*, std::string> openPkcs11Module(std::string_view path) {
    const std::string name = "PKCS#11 module " + text::quote(path);
    // libcrypto first, while it has allocated nothing: a module linked with it then allocates
    // through the wiping functions too (crypto_library.hpp). Without it the module loads all
    // the same.
    static_cast<void>(cryptoLibrary());
    // The copy supplies the terminating null that a string_view does not promise. RTLD_NOW
    // resolves every function at once, so a missing one fails here with a message and not in the
    // middle of a later call; RTLD_LOCAL keeps the module's symbols from resolving references in
    // libraries loaded afterwards.
    void* handle = ::dlopen(std::string(path).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        // The loader's reason, without the path it begins with.
        const char* error = ::dlerror();
        // Only a view of the loader's own buffer, which a later dl call may overwrite; the text is
        // copied into the returned error before that can happen.
        std::string_view why = error != nullptr ? error : "cannot be loaded";
        // Built from the path as passed to the loader, not from the quoted form in `name`, because
        // it has to match the loader's text exactly.
        const std::string prefix = std::string(path) + ": ";
        // With path "/x/m.so", "/x/m.so: cannot open" is cut to "cannot open", so the path is not
        // shown twice. A reason that begins otherwise, for instance with the name of a missing
        // dependency, stays whole.
        if (why.starts_with(prefix)) why.remove_prefix(prefix.size());
        return std::unexpected(name + ": " + std::string(why));
    }
    // The one function needed by name; the others are reached through the table it fills in. The
    // standard allows this call before C_Initialize.
    void* symbol = ::dlsym(handle, "C_GetFunctionList");
    if (symbol == nullptr) return std::unexpected(name + " has no C_GetFunctionList: not a PKCS#11 module");
    // dlsym returns an object pointer; bit_cast reinterprets it as a function pointer and refuses
    // to compile if the two differ in size.
    const auto getFunctionList = std::bit_cast<CK_C_GetFunctionList>(symbol);
    ck_function_list* functions = nullptr;
    if (const ck_rv_t rv = getFunctionList(&functions); rv != CKR_OK)
        return std::unexpected(name + ": C_GetFunctionList failed: " + returnValueName(rv));
    // A module may report CKR_OK and still leave the pointer null, and the version check below
    // reads through it.
    if (functions == nullptr) return std::unexpected(name + ": C_GetFunctionList gave no function list");
    // Only the major number decides: 2.0, 2.40 and 3.0 pass, 1.x is refused.
    if (functions->version.major < 2)
        return std::unexpected(name + ": PKCS#11 version " + std::to_string(functions->version.major) + "." +
                               std::to_string(functions->version.minor) + " (2.0 or later needed)");
    return functions;
}

}  // namespace keysplit::custody
