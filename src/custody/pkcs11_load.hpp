// Loading a formed key into a PKCS#11 token, and the token's own confirmation of it: the key
// goes from locked memory into a token object that is sensitive and not extractable, and the
// token's KCV of that object must be the key's.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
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
// (lower case, each at most once), wrap and unwrap never with encrypt or decrypt. Errors:
// "unknown usage \"x\" (should be one of encrypt, decrypt, wrap, unwrap, sign, verify,
// derive)", "usage \"x\" given twice", "no usage given", "\"wrap\" and \"decrypt\" do not
// go together: a key that wraps or unwraps keys does not encrypt or decrypt data".
std::expected<unsigned, std::string> parseKeyUsage(std::string_view list);

// Checks a key label: 1 to 64 bytes of printable ASCII (space to tilde). Errors: "is empty",
// "is longer than 64 bytes", "byte N is not printable ASCII".
std::expected<void, std::string> checkKeyLabel(std::string_view label);

// Where the key goes and what it becomes.
struct TokenKey {
    std::string_view tokenLabel;   // the token's CKA label, matched without its padding
    std::string_view keyLabel;     // the new object's CKA_LABEL (checkKeyLabel)
    std::vector<std::uint8_t> id;  // its CKA_ID; none when empty
    unsigned usage = 0;            // KeyUsage flags
    // The key may go in by value (C_CreateObject, the key in clear across the module's
    // interface) where the token offers no unwrapping or refuses it; otherwise such a load
    // is refused.
    bool byValue = false;
};

// How the key entered the token.
enum class KeyEntry {
    unwrapping,  // RSA-OAEP on the host to the public half of a key pair the token made, then C_UnwrapKey
    value,       // C_CreateObject with CKA_VALUE
};

// What a load did: the key is on the token, and the token's KCV of it (ECB: CKA_CHECK_VALUE
// or a zero block it encrypts) matched the key's, unless the token could show none (kcv
// nullopt: no CKA_CHECK_VALUE, and a usage without encrypt: not confirmed). `modifiable`:
// the token refused CKA_MODIFIABLE false, or kept the object modifiable all the same, so
// that its attributes may be changed later; whoever reports the load must say so.
struct LoadedKey {
    KeyEntry entry;
    std::optional<Kcv> kcv;
    bool modifiable = false;
};

// One slot of a module and the token in it, as the module shows them; texts without their
// padding.
struct TokenSlot {
    unsigned long slot = 0;
    bool present = false;      // a token is in the slot
    bool initialised = false;  // ... and has been initialised
    std::string label, manufacturer, model, serial;
};

struct TokenSession;

// The key made on the token, and not yet delivered: the session that made it stays open,
// logged in, with signals held (tool::HeldSignals), until keep() or destroy(); the run sees
// a signal that arrives meanwhile through tool::RunHold::stopped().
// A LoadedObject that ends without keep() destroys the object: no way out of a run that did
// not deliver the key leaves it on the token. Then the session ends (logout, close,
// C_Finalize) and a held signal is taken, with its own action.
class LoadedObject {
public:
    LoadedObject(LoadedObject&&) noexcept;
    LoadedObject& operator=(LoadedObject&&) noexcept;
    LoadedObject(const LoadedObject&) = delete;
    ~LoadedObject();

    const LoadedKey& key() const noexcept { return key_; }
    // Destroys the object: `why` and "; the object was destroyed", or "; destroying the
    // object failed (CKR_...): remove it by hand". Once; later calls only return `why`.
    std::string destroy(std::string why);
    // Keeps the object and ends the session; a held signal is taken then.
    void keep() noexcept;
    // Ends the session after destroy(): a held signal is taken then.
    void end() noexcept;

private:
    friend class TokenLoader;
    LoadedObject(std::unique_ptr<TokenSession> session, unsigned long object, LoadedKey key) noexcept;
    std::unique_ptr<TokenSession> session_;
    unsigned long object_ = 0;
    bool made_ = false;  // the object exists and is not kept
    LoadedKey key_;
};

// A PKCS#11 module opened for a run (openPkcs11Module). Every use initialises the module,
// opens one read-write session on the token, logs in once with the PIN given, and on every
// way out (the work done, any failure) logs out, closes the session and calls C_Finalize.
// Meanwhile signals are held (tool::HeldSignals), key pair generation and every other call
// of the module alike: one that arrives is taken once the module is finalised (or when the
// run's hold ends, tool::RunHold), so that no way of ending the program leaves a session
// open. A signal held or memory run out before the key is made (tool::RunHold::stopped)
// makes nothing: "token "T": interrupted by SIGINT; nothing was loaded". The
// PIN is never part of a message. Errors are one line each, naming the module, the token or
// the label and the return value by name, for instance
//   no token labelled "T" in PKCS#11 module "/usr/lib/softhsm/libsofthsm2.so"; the tokens it shows: "A", "B"
//   no token labelled "T" in PKCS#11 module "..."; it shows no initialised token
//   2 tokens labelled "T" in PKCS#11 module "..."; give each token a label of its own
//   token "T" is write-protected
//   token "T": login refused: CKR_PIN_INCORRECT (one try per run; nothing was loaded)
//   token "T" already holds an object labelled "L"; nothing was loaded
//   token "T" already holds a key with ID 0A0B; nothing was loaded
//   token "T": C_UnwrapKey failed: CKR_MECHANISM_INVALID
class TokenLoader {
public:
    // Opens the module at `path`: openPkcs11Module's errors.
    static std::expected<TokenLoader, std::string> open(std::string_view path);

    // Every slot the module shows, with its token if any; no session, no login.
    std::expected<std::vector<TokenSlot>, std::string> slots() const;

    // Everything load does before the key is needed: the token found, the PIN taken, the
    // label and the ID free, and unwrapping offered (with libcrypto there for the host's
    // part) unless target.byValue allows the key in by value:
    //   token "T" offers no RSA-OAEP unwrapping: the key would go in by value, in clear
    //   across the module's interface; -pkcs11-by-value allows it
    // Nothing is created.
    std::expected<void, std::string> check(const TokenKey& target, std::span<const std::uint8_t> pin) const;

    // Loads `key`, of `keyType`, as a token object: by unwrapping where the token offers an
    // RSA key pair and RSA-OAEP for unwrapping and libcrypto is there to encrypt on the host
    // (the token's public key read, the key never passed to the module in clear), else, or
    // when the token refuses the unwrapping's mechanism, by value, only when target.byValue
    // allows it ("token "T": C_UnwrapKey failed: CKR_MECHANISM_INVALID: the key would go in
    // by value, in clear across the module's interface; -pkcs11-by-value allows it; nothing
    // was loaded"). DES keys go in
    // with odd parity (AES 16, 24 or 32 bytes; DES 16 or 24). The object is sensitive, not
    // extractable, and unmodifiable and not copyable where the token allows (CKA_COPYABLE
    // is left out when refused; CKA_MODIFIABLE too, and the result says `modifiable`). Then
    // the token's KCV of the object (CKA_CHECK_VALUE when the token gives one, else a zero
    // block encrypted by the token when the usage has encrypt) must equal `kcv`, the key's
    // ECB KCV. On a mismatch, a held signal, or any failure once the object exists, the
    // object is destroyed and the error says so. Else the object is returned undelivered.
    std::expected<LoadedObject, std::string> load(const TokenKey& target, std::span<const std::uint8_t> pin,
                                                  const SecretBytes& key, KeyType keyType, const Kcv& kcv) const;

private:
    TokenLoader(std::string path, ck_function_list* functions) : path_(std::move(path)), functions_(functions) {}
    std::string path_;
    ck_function_list* functions_;
};

}  // namespace keysplit::custody
