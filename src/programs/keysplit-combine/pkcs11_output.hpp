// The formed key loaded into a PKCS#11 token (-pkcs11-module and the options with it), so
// that no file, screen or person holds it whole: the options checked when they are read, the
// module opened, the PIN taken and the token checked before any component is read, the
// key's length checked as soon as the first component gives it, and the key loaded and
// confirmed by the token's own KCV only when every check passed.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "custody/pkcs11_load.hpp"
#include "destination.hpp"
#include "keysplit/check_value.hpp"
#include "keysplit/secret_bytes.hpp"
#include "tool/input.hpp"

namespace keysplit::combine {

struct TokenOutput {
    std::string_view module;   // the module's path, as given
    std::string_view pinFile;  // empty: the PIN is asked at the terminal
    custody::TokenKey target;
    std::optional<custody::TokenLoader> loader;  // opened by prepareToken
    SecretBytes pin;                             // taken by prepareToken
};

// The PKCS#11 options as given; `usageGiven` tells a -pkcs11-usage written from its default.
struct TokenOptions {
    std::string_view module, token, pinFile, label, id, usage;
    bool byValue;   // -pkcs11-by-value
    bool anyGiven;  // any of them besides -pkcs11-module
};

// Checks the options: nothing without -pkcs11-module. Errors, each one line:
//   PKCS#11 options (-pkcs11-token, -pkcs11-pin-file, -pkcs11-label, -pkcs11-id, -pkcs11-usage,
//   -pkcs11-by-value) need -pkcs11-module
//   token label (-pkcs11-token) not specified           (or longer than 32 bytes)
//   key label (-pkcs11-label) not specified             (or: key label (-pkcs11-label) <checkKeyLabel's error>)
//   key ID (-pkcs11-id): <decodeGroupedHex's error>
//   key usage (-pkcs11-usage): <parseKeyUsage's error>
std::expected<std::optional<TokenOutput>, std::string> readTokenOptions(const TokenOptions& options);

// Before any component is read, nothing to do without a token: opens the module, takes the
// PIN from its file or asks for it with the echo off (at `terminal` when it is one, else at
// /dev/tty), and checks the token (custody::TokenLoader::check). Errors:
//   <openPkcs11Module's error>
//   PIN file (-pkcs11-pin-file): <custody::readSecretLine's error>
//   PIN: <why it could not be asked for, or "nothing entered">
//   <custody::TokenLoader::check's error>
std::expected<void, std::string> prepareToken(std::optional<TokenOutput>& output, tool::Input& terminal);

// Checks that a key of `keyLength` bytes can go into the token: nothing to check without
// one. Error: "token key (-pkcs11-module): a single-length DES key is not loaded into a
// token (it is too weak); use a double- or triple-length key".
std::expected<void, std::string> checkTokenKeyFits(const std::optional<TokenOutput>& output, KeyType keyType,
                                                   std::size_t keyLength);

// What loading the key into the token gave: the line that says so, empty without a token,
//   "Key HSM : <token>/<label>  KCV 57C409 ok  by unwrapping\n"          (or "by value")
//   "Key HSM : <token>/<label>  KCV 57C409 (ECB) ok  by unwrapping\n"    (the report's KCVs are CMAC)
//   "Key HSM : <token>/<label>  KCV not confirmed (usage without encrypt)  by value\n"
// with "  modifiable (the token would not make it unmodifiable)" before the line feed when
// the token kept the key modifiable; whether the token's own KCV (ECB) confirmed the key,
// and which; and the object on the token, not yet delivered: a TokenLoaded that ends
// without keep() destroys it.
struct TokenLoaded {
    std::string line;
    bool confirmed = false;
    std::optional<Kcv> kcv;
    bool modifiable = false;
    bool byValue = false;  // the key went in by value (-pkcs11-by-value), not by unwrapping
    std::optional<custody::LoadedObject> object;

    // Destroys the object, for the reason `why`: custody::LoadedObject::destroy's line.
    std::string undo(std::string why) { return object ? object->destroy(std::move(why)) : why; }
    // The key delivered: the object stays, the session ends (a held signal is taken).
    void keep() noexcept {
        if (object) object->keep();
    }
    // Ends the session after undo (a held signal is taken).
    void end() noexcept {
        if (object) object->end();
    }
};

// Loads `key` into the token: nothing to do without one. `reportMethod` is the KCV method
// of the report's lines; the line names the token's (ECB) when it is another.
// Errors: custody::TokenLoader::load's.
std::expected<TokenLoaded, std::string> loadIntoToken(const std::optional<TokenOutput>& output, const SecretBytes& key,
                                                      KeyType keyType, KcvMethod reportMethod);

// -pkcs11-list: one line for each slot of the module at `module`,
//   Slot 1234 : "Ceremony"  manufacturer "SoftHSM project"  model "SoftHSM v2"  serial "a1b2c3d4e5f6a7b8"
//   Slot 1235 : not initialised  manufacturer "SoftHSM project"  model "SoftHSM v2"  serial ""
//   Slot 1236 : no token
// or "PKCS#11 module "<module>" shows no slot". Errors: openPkcs11Module's, and the
// module's own (C_Initialize, C_GetSlotList).
std::expected<std::string, std::string> tokenList(std::string_view module);

// The token as a destination: checkFits is checkTokenKeyFits, deliver loadIntoToken with the
// record's hsm_token, hsm_key_label (recorded before the load is tried) and
// hsm_kcv_confirmed. `output` (given) outlives it.
std::unique_ptr<Destination> tokenDestination(const std::optional<TokenOutput>& output);
std::unique_ptr<Destination> tokenDestination(const std::optional<TokenOutput>&& output) = delete;

}  // namespace keysplit::combine
