// Loading a formed key into a PKCS#11 token, and the token's own confirmation of it: the key
// goes from locked memory into a token object that is sensitive and not extractable, and the
// token's KCV of that object must be the key's.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "keysplit/check_value.hpp"
#include "keysplit/secret_bytes.hpp"

struct ck_function_list;

namespace keysplit::custody {

// What the new key may be used for: each flag is set true on the object, every other
// usage attribute false.
enum KeyUsage : unsigned {
    kUsageEncrypt = 1U << 0,
    kUsageDecrypt = 1U << 1,
    kUsageWrap = 1U << 2,
    kUsageUnwrap = 1U << 3,
    kUsageSign = 1U << 4,
    kUsageVerify = 1U << 5,
    kUsageDerive = 1U << 6,
};

// Reads a comma-separated list of encrypt, decrypt, wrap, unwrap, sign, verify and derive
// (lower case, each at most once). Errors: "unknown usage \"x\" (should be one of encrypt,
// decrypt, wrap, unwrap, sign, verify, derive)", "usage \"x\" given twice", "no usage given".
std::expected<unsigned, std::string> parseKeyUsage(std::string_view list);

// Checks a key label: 1 to 64 bytes of printable ASCII (space to tilde). Errors: "is empty",
// "is longer than 64 bytes", "byte N is not printable ASCII".
std::expected<void, std::string> checkKeyLabel(std::string_view label);

// Where the key goes and what it becomes.
struct TokenKey {
    std::string_view tokenLabel;      // the token's CKA label, matched without its padding
    std::string_view keyLabel;        // the new object's CKA_LABEL (checkKeyLabel)
    std::vector<std::uint8_t> id;     // its CKA_ID; none when empty
    unsigned usage = 0;               // KeyUsage flags
};

// How the key entered the token.
enum class KeyEntry {
    unwrapping,  // encrypted under an ephemeral RSA key made in the token, then C_UnwrapKey
    value,       // C_CreateObject with CKA_VALUE
};

// What a load did: the key is on the token, and the token's KCV of it matched the key's,
// unless the token could show none (kcv nullopt: no CKA_CHECK_VALUE, and a usage without
// encrypt).
struct LoadedKey {
    KeyEntry entry;
    std::optional<Kcv> kcv;
};

// A PKCS#11 module opened for a run (openPkcs11Module). Every use initialises the module,
// opens one read-write session on the token, logs in once with the PIN given, and on every
// way out (the work done, any failure) logs out, closes the session and calls C_Finalize.
// Meanwhile SIGINT, SIGTERM, SIGHUP and SIGQUIT are held: one that arrives is taken once
// the module is finalised, so that no way of ending the program leaves a session open. The
// PIN is never part of a message. Errors are one line each, naming the module, the token or
// the label and the return value by name, for instance
//   no token labelled "T" in PKCS#11 module "/usr/lib/softhsm/libsofthsm2.so"
//   2 tokens labelled "T" in PKCS#11 module "..."; give each token a label of its own
//   token "T" is write-protected
//   token "T": login refused: CKR_PIN_INCORRECT (one try per run; nothing was loaded)
//   token "T" already holds an object labelled "L"; nothing was loaded
//   token "T": C_UnwrapKey failed: CKR_MECHANISM_INVALID
class TokenLoader {
public:
    // Opens the module at `path`: openPkcs11Module's errors.
    static std::expected<TokenLoader, std::string> open(std::string_view path);

    // Everything load does before the key is needed: the token found, the PIN taken, the
    // label free. Nothing is created.
    std::expected<void, std::string> check(const TokenKey& target, std::span<const std::uint8_t> pin) const;

    // Loads `key`, of `keyType`, as a token object: by unwrapping where the token offers an
    // RSA key pair and RSA-OAEP for encrypting and unwrapping, else by value. DES keys go in
    // with odd parity (AES 16, 24 or 32 bytes; DES 16 or 24). Then the token's KCV of the
    // object (CKA_CHECK_VALUE when the token gives one, else a zero block encrypted by the
    // token when the usage has encrypt) must equal `kcv`, the key's ECB KCV. On a mismatch,
    // or any failure once the object exists, the object is destroyed and the error says so.
    std::expected<LoadedKey, std::string> load(const TokenKey& target, std::span<const std::uint8_t> pin,
                                               const SecretBytes& key, KeyType keyType, const Kcv& kcv) const;

private:
    TokenLoader(std::string path, ck_function_list* functions) : path_(std::move(path)), functions_(functions) {}
    std::string path_;
    ck_function_list* functions_;
};

}  // namespace keysplit::custody
