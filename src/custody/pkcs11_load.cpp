#include "custody/pkcs11_load.hpp"

#include <signal.h>

#include <algorithm>
#include <array>

#include "custody/crypto_library.hpp"
#include "custody/key_wrap.hpp"
#include "custody/pkcs11_module.hpp"
#include "keysplit/parity.hpp"
#include "text/hex.hpp"
#include "text/quote.hpp"
#include "tool/held_signals.hpp"
#include "tool/system_calls.hpp"

namespace keysplit::custody {

namespace {

constexpr std::size_t kMaxKeyLabel = 64;

// The ephemeral key pair that carries the key into the token: RSA-2048 with OAEP over SHA-1
// and MGF1-SHA-1, the parameters that tokens take most widely (SoftHSMv2 refuses OAEP with
// SHA-256). The token makes the pair and keeps the private half; the key is encrypted to the
// public half on the host (key_wrap.hpp), so that the clear key never crosses the module's
// interface.
constexpr unsigned long kRsaBits = 2048;
constexpr std::array<unsigned char, 3> kRsaExponent = {0x01, 0x00, 0x01};

constexpr std::array<std::pair<std::string_view, unsigned>, 7> kUsageNames = {{
    {"encrypt", kUsageEncrypt},
    {"decrypt", kUsageDecrypt},
    {"wrap", kUsageWrap},
    {"unwrap", kUsageUnwrap},
    {"sign", kUsageSign},
    {"verify", kUsageVerify},
    {"derive", kUsageDerive},
}};
constexpr std::array<ck_attribute_type_t, 7> kUsageAttributes = {CKA_ENCRYPT, CKA_DECRYPT, CKA_WRAP,  CKA_UNWRAP,
                                                                 CKA_SIGN,    CKA_VERIFY,  CKA_DERIVE};

// A text field of CK_TOKEN_INFO or CK_SLOT_INFO: padded with spaces (or NULs by some modules).
template <std::size_t N>
std::string_view paddedText(const unsigned char (&field)[N]) {
    std::string_view text(reinterpret_cast<const char*>(field), N);
    const auto end = text.find_last_not_of(std::string_view(" \0", 2));
    return end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
}

std::string_view tokenLabelOf(const ck_token_info& info) {
    return paddedText(info.label);
}

std::string failed(std::string_view what, const std::string& function, ck_rv_t rv) {
    return std::string(what) + ": " + function + " failed: " + returnValueName(rv);
}

}  // namespace

// The module initialised for one piece of work, and one session on the token, logged in:
// ended, on every way out, by logout, closing the session and C_Finalize, in that order,
// and only then are the held signals taken.
// The signals that end a program are held meanwhile: taken in the middle of a PKCS#11 call,
// they would end the program with the session open and the module unfinalised, or with a
// key made and not delivered. SIGXFSZ is ignored: a file-size limit met by the record or the
// report then fails that write (EFBIG), and the key on the token can still be destroyed.
struct TokenSession {
    const tool::HeldSignals held;  // made first and ended last, after C_Finalize
    ck_function_list* f;
    std::string token;  // "token \"T\"", for messages
    ck_slot_id_t slot = 0;
    ck_session_handle_t handle = 0;
    bool initialized = false;
    bool open = false;
    bool loggedIn = false;

    explicit TokenSession(ck_function_list* functions) : f(functions) {}
    TokenSession(const TokenSession&) = delete;
    TokenSession& operator=(const TokenSession&) = delete;
    ~TokenSession() {
        if (loggedIn) f->C_Logout(handle);
        if (open) f->C_CloseSession(handle);
        if (initialized) f->C_Finalize(nullptr);
    }
};

namespace {

using Session = TokenSession;

// Holds the signals and initialises the module.
std::expected<std::unique_ptr<TokenSession>, std::string> initialized(ck_function_list* f,
                                                                      const std::string& moduleName) {
    auto s = std::make_unique<TokenSession>(f);
    if (const ck_rv_t rv = f->C_Initialize(nullptr); rv != CKR_OK)
        return std::unexpected(failed(moduleName, "C_Initialize", rv));
    s->initialized = true;
    return s;
}

std::expected<std::vector<ck_slot_id_t>, std::string> slotList(ck_function_list* f, const std::string& moduleName,
                                                               bool tokenPresent) {
    const unsigned char present = tokenPresent ? kCkTrue : kCkFalse;
    unsigned long slotCount = 0;
    if (const ck_rv_t rv = f->C_GetSlotList(present, nullptr, &slotCount); rv != CKR_OK)
        return std::unexpected(failed(moduleName, "C_GetSlotList", rv));
    std::vector<ck_slot_id_t> slots(slotCount);
    if (slotCount > 0) {
        if (const ck_rv_t rv = f->C_GetSlotList(present, slots.data(), &slotCount); rv != CKR_OK)
            return std::unexpected(failed(moduleName, "C_GetSlotList", rv));
        slots.resize(slotCount);
    }
    return slots;
}

// Whether the session shows an object matching `attributes`.
std::expected<bool, std::string> holds(const Session& s, std::span<ck_attribute> attributes) {
    if (const ck_rv_t rv = s.f->C_FindObjectsInit(s.handle, attributes.data(), attributes.size()); rv != CKR_OK)
        return std::unexpected(failed(s.token, "C_FindObjectsInit", rv));
    ck_object_handle_t found = 0;
    unsigned long foundCount = 0;
    const ck_rv_t findRv = s.f->C_FindObjects(s.handle, &found, 1, &foundCount);
    s.f->C_FindObjectsFinal(s.handle);
    if (findRv != CKR_OK) return std::unexpected(failed(s.token, "C_FindObjects", findRv));
    return foundCount > 0;
}

// Initialises the module, finds the token, opens a session, logs in and checks that the
// label and the ID are free. The session ends when the result does.
std::expected<std::unique_ptr<TokenSession>, std::string> openSession(ck_function_list* f,
                                                                      const std::string& moduleName,
                                                                      const TokenKey& target,
                                                                      std::span<const std::uint8_t> pin) {
    auto opened = initialized(f, moduleName);
    if (!opened) return std::unexpected(std::move(opened.error()));
    TokenSession& s = **opened;
    s.token = "token " + text::quote(target.tokenLabel);
    const auto slots = slotList(f, moduleName, true);
    if (!slots) return std::unexpected(slots.error());
    std::vector<std::pair<ck_slot_id_t, ck_token_info>> matching;
    std::string shown;  // the labels of the initialised tokens, for a label that matches none
    for (const ck_slot_id_t slot : *slots) {
        ck_token_info info{};
        if (f->C_GetTokenInfo(slot, &info) != CKR_OK) continue;  // removed meanwhile, or not recognised
        if (tokenLabelOf(info) == target.tokenLabel) matching.emplace_back(slot, info);
        if ((info.flags & CKF_TOKEN_INITIALIZED) != 0)
            shown += (shown.empty() ? "" : ", ") + text::quote(tokenLabelOf(info));
    }
    if (matching.empty())
        return std::unexpected("no token labelled " + text::quote(target.tokenLabel) + " in " + moduleName +
                               (shown.empty() ? "; it shows no initialised token" : "; the tokens it shows: " + shown));
    if (matching.size() > 1)
        return std::unexpected(std::to_string(matching.size()) + " tokens labelled " + text::quote(target.tokenLabel) +
                               " in " + moduleName + "; give each token a label of its own");
    const auto& [slot, info] = matching.front();
    const std::string& token = s.token;
    if ((info.flags & CKF_WRITE_PROTECTED) != 0) return std::unexpected(token + " is write-protected");
    if ((info.flags & CKF_USER_PIN_LOCKED) != 0) return std::unexpected(token + ": its user PIN is locked");
    if ((info.flags & CKF_USER_PIN_INITIALIZED) == 0) return std::unexpected(token + " has no user PIN yet");
    s.slot = slot;

    if (const ck_rv_t rv = f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s.handle);
        rv != CKR_OK) {
        if (rv == CKR_TOKEN_WRITE_PROTECTED)
            return std::unexpected(token + " is write-protected: " + returnValueName(rv));
        return std::unexpected(failed(token, "C_OpenSession", rv));
    }
    s.open = true;

    // One try: a wrong PIN ends the run, so that no loop of runs or retries locks the token.
    const ck_rv_t login =
        f->C_Login(s.handle, CKU_USER, const_cast<unsigned char*>(pin.data()), static_cast<unsigned long>(pin.size()));
    if (login != CKR_OK && login != CKR_USER_ALREADY_LOGGED_IN) {
        std::string message = token + ": login refused: " + returnValueName(login);
        if (login == CKR_PIN_INCORRECT) message += " (one try per run; nothing was loaded)";
        return std::unexpected(message);
    }
    s.loggedIn = login == CKR_OK;

    // Any object with the label, of any class: a key is never put beside a namesake.
    std::string label(target.keyLabel);
    ck_attribute byLabel{CKA_LABEL, label.data(), label.size()};
    const auto named = holds(s, {&byLabel, 1});
    if (!named) return std::unexpected(named.error());
    if (*named)
        return std::unexpected(token + " already holds an object labelled " + text::quote(target.keyLabel) +
                               "; nothing was loaded");
    // A key of any class with the ID: applications that find their key by its ID would
    // find two.
    if (!target.id.empty()) {
        std::vector<std::uint8_t> id = target.id;
        for (ck_object_class_t keyClass : {CKO_SECRET_KEY, CKO_PRIVATE_KEY, CKO_PUBLIC_KEY}) {
            std::array<ck_attribute, 2> byId = {
                {{CKA_CLASS, &keyClass, sizeof keyClass}, {CKA_ID, id.data(), id.size()}}};
            const auto found = holds(s, byId);
            if (!found) return std::unexpected(found.error());
            if (*found)
                return std::unexpected(token + " already holds a key with ID " + text::hexUpper(target.id) +
                                       "; nothing was loaded");
        }
    }
    return opened;
}

bool offers(const Session& s, ck_mechanism_type_t mechanism, ck_flags_t flags) {
    ck_mechanism_info info{};
    if (s.f->C_GetMechanismInfo(s.slot, mechanism, &info) != CKR_OK) return false;
    return (info.flags & flags) == flags;
}

// What a refusal of the key by value adds: the option that allows it.
constexpr std::string_view kByValueRefused =
    ": the key would go in by value, in clear across the module's interface; -pkcs11-by-value allows it";

bool offersUnwrapping(const Session& s) {
    ck_mechanism_info info{};
    if (s.f->C_GetMechanismInfo(s.slot, CKM_RSA_PKCS_KEY_PAIR_GEN, &info) != CKR_OK) return false;
    if ((info.flags & CKF_GENERATE_KEY_PAIR) == 0) return false;
    if (info.max_key_size != 0 && (info.min_key_size > kRsaBits || info.max_key_size < kRsaBits)) return false;
    return offers(s, CKM_RSA_PKCS_OAEP, CKF_UNWRAP);
}

// What the template holds beyond the key's type, label, ID and usage, where the token takes it.
struct Restrictions {
    bool unmodifiable;  // CKA_MODIFIABLE false
    bool uncopyable;    // CKA_COPYABLE false
    bool length;        // CKA_VALUE_LEN, when unwrapping an AES key
};

// The templates tried in turn while the token refuses an attribute: all of them; without
// CKA_VALUE_LEN, which some tokens do not take in an unwrapping template (SoftHSMv2:
// CKR_ATTRIBUTE_READ_ONLY); without CKA_COPYABLE, which tokens before PKCS#11 2.40 do not
// know; and only then without CKA_MODIFIABLE, which some tokens refuse (the result then
// says `modifiable`), with CKA_COPYABLE again and at last without it.
constexpr std::array<Restrictions, 5> kRestrictionsTried = {
    {{true, true, true}, {true, true, false}, {true, false, false}, {false, true, false}, {false, false, false}}};

// The attributes of the new key object. The values it points to live in the object.
class KeyTemplate {
public:
    KeyTemplate(const TokenKey& target, KeyType keyType, std::size_t keyLength)
        : type_(keyType == KeyType::aes ? CKK_AES
                : keyLength == 16       ? CKK_DES2
                                        : CKK_DES3),
          valueLength_(keyLength),
          label_(target.keyLabel),
          id_(target.id) {
        for (std::size_t i = 0; i < kUsageNames.size(); ++i)
            usage_[i] = (target.usage & kUsageNames[i].second) != 0 ? kCkTrue : kCkFalse;
    }
    KeyTemplate(const KeyTemplate&) = delete;
    KeyTemplate& operator=(const KeyTemplate&) = delete;

    // With the `restrictions`, and with CKA_VALUE when `value` is not empty. Without a value
    // (unwrapping), an AES key's CKA_VALUE_LEN, so that the token records its length; DES
    // keys have a fixed length and no such attribute.
    // A token object when `onToken`, else a session object.
    std::vector<ck_attribute> attributes(Restrictions restrictions, std::span<std::uint8_t> value, bool onToken) {
        std::vector<ck_attribute> a = {
            {CKA_CLASS, &class_, sizeof class_},
            {CKA_KEY_TYPE, &type_, sizeof type_},
            {CKA_TOKEN, onToken ? &yes_ : &no_, 1},
            {CKA_PRIVATE, &yes_, 1},
            {CKA_SENSITIVE, &yes_, 1},
            {CKA_EXTRACTABLE, &no_, 1},
            {CKA_LABEL, label_.data(), label_.size()},
        };
        if (!id_.empty()) a.push_back({CKA_ID, id_.data(), id_.size()});
        for (std::size_t i = 0; i < kUsageAttributes.size(); ++i) a.push_back({kUsageAttributes[i], &usage_[i], 1});
        if (!value.empty()) a.push_back({CKA_VALUE, value.data(), value.size()});
        if (restrictions.length && value.empty() && type_ == CKK_AES)
            a.push_back({CKA_VALUE_LEN, &valueLength_, sizeof valueLength_});
        if (restrictions.uncopyable) a.push_back({CKA_COPYABLE, &no_, 1});
        // Last: a token that applies the template in its order (SoftHSMv2) takes no other
        // attribute once the object is unmodifiable.
        if (restrictions.unmodifiable) a.push_back({CKA_MODIFIABLE, &no_, 1});
        return a;
    }

private:
    ck_object_class_t class_ = CKO_SECRET_KEY;
    ck_key_type_t type_;
    unsigned long valueLength_;
    unsigned char yes_ = kCkTrue;
    unsigned char no_ = kCkFalse;
    std::array<unsigned char, 7> usage_{};
    std::string label_;
    std::vector<std::uint8_t> id_;
};

// A template the token refuses for one of its attributes.
bool refusesAnAttribute(ck_rv_t rv) {
    return rv == CKR_ATTRIBUTE_TYPE_INVALID || rv == CKR_ATTRIBUTE_VALUE_INVALID || rv == CKR_ATTRIBUTE_READ_ONLY ||
           rv == CKR_TEMPLATE_INCONSISTENT;
}

// A failure of the token with its return value, so that the caller can tell a mechanism
// refused from a fault.
struct Failure {
    ck_rv_t rv;
    std::string message;
};

// The object made, and whether it was made without CKA_MODIFIABLE false.
struct Created {
    ck_object_handle_t object;
    bool modifiable;
};

// Makes the object with `make` (a template to a return value), trying the templates of
// kRestrictionsTried in turn while the token refuses an attribute. Each is tried on a
// session object first, destroyed at once: a token that refuses a template may leave a
// half-made object behind (SoftHSMv2 does), and a session object ends with the session,
// where a token object would stay. A session object refused for another reason (a token
// that makes no such session objects) leaves the token object to be asked directly.
template <class Make>
std::expected<Created, Failure> createWithRestrictions(const Session& s, KeyTemplate& keyTemplate,
                                                       std::span<std::uint8_t> value, const std::string& function,
                                                       Make make) {
    ck_rv_t rv = CKR_OK;
    for (const Restrictions restrictions : kRestrictionsTried) {
        auto trial = keyTemplate.attributes(restrictions, value, false);
        ck_object_handle_t tried = 0;
        rv = make(trial, tried);
        if (rv == CKR_OK) s.f->C_DestroyObject(s.handle, tried);
        if (rv != CKR_OK && refusesAnAttribute(rv)) continue;
        auto attributes = keyTemplate.attributes(restrictions, value, true);
        ck_object_handle_t object = 0;
        rv = make(attributes, object);
        if (rv == CKR_OK) return Created{object, !restrictions.unmodifiable};
        if (!refusesAnAttribute(rv)) break;
    }
    return std::unexpected(Failure{rv, failed(s.token, function, rv)});
}

// Destroys a session object when it goes out of scope.
struct Ephemeral {
    const Session& s;
    ck_object_handle_t handle = 0;
    bool made = false;
    ~Ephemeral() {
        if (made) s.f->C_DestroyObject(s.handle, handle);
    }
};

// The public half of the ephemeral pair as the token shows it: its modulus and exponent.
std::expected<WrappingKey, Failure> publicHalf(const Session& s, ck_object_handle_t publicKey) {
    std::array<ck_attribute, 2> attributes = {{{CKA_MODULUS, nullptr, 0}, {CKA_PUBLIC_EXPONENT, nullptr, 0}}};
    if (const ck_rv_t rv = s.f->C_GetAttributeValue(s.handle, publicKey, attributes.data(), attributes.size());
        rv != CKR_OK)
        return std::unexpected(Failure{rv, failed(s.token, "C_GetAttributeValue (RSA public key)", rv)});
    std::vector<std::uint8_t> modulus(attributes[0].value_len), exponent(attributes[1].value_len);
    attributes[0].value = modulus.data();
    attributes[1].value = exponent.data();
    if (const ck_rv_t rv = s.f->C_GetAttributeValue(s.handle, publicKey, attributes.data(), attributes.size());
        rv != CKR_OK)
        return std::unexpected(Failure{rv, failed(s.token, "C_GetAttributeValue (RSA public key)", rv)});
    modulus.resize(attributes[0].value_len);
    exponent.resize(attributes[1].value_len);
    auto key = rsaWrappingKey(modulus, exponent);
    if (!key) return std::unexpected(Failure{CKR_GENERAL_ERROR, s.token + ": its RSA public key: " + key.error()});
    return std::move(*key);
}

// A run stopped before the key is made (a signal held, memory run out): nothing is loaded.
std::optional<Failure> stopped(const Session& s) {
    if (const auto stop = tool::RunHold::stopped())
        return Failure{CKR_FUNCTION_CANCELED, s.token + ": " + stop->line() + "; nothing was loaded"};
    if (const int signal = tool::HeldSignals::arrived(); signal != 0)
        return Failure{CKR_FUNCTION_CANCELED,
                       s.token + ": interrupted by " + tool::signalName(signal) + "; nothing was loaded"};
    return std::nullopt;
}

std::expected<Created, Failure> createByUnwrapping(const Session& s, KeyTemplate& keyTemplate,
                                                   std::span<const std::uint8_t> key) {
    unsigned long bits = kRsaBits;
    auto exponent = kRsaExponent;
    unsigned char yes = kCkTrue;
    unsigned char no = kCkFalse;
    std::array<ck_attribute, 6> publicTemplate = {{
        {CKA_TOKEN, &no, 1},
        {CKA_ENCRYPT, &no, 1},
        {CKA_VERIFY, &no, 1},
        {CKA_WRAP, &no, 1},
        {CKA_MODULUS_BITS, &bits, sizeof bits},
        {CKA_PUBLIC_EXPONENT, exponent.data(), exponent.size()},
    }};
    std::array<ck_attribute, 7> privateTemplate = {{
        {CKA_TOKEN, &no, 1},
        {CKA_PRIVATE, &yes, 1},
        {CKA_SENSITIVE, &yes, 1},
        {CKA_EXTRACTABLE, &no, 1},
        {CKA_UNWRAP, &yes, 1},
        {CKA_DECRYPT, &no, 1},
        {CKA_SIGN, &no, 1},
    }};
    ck_mechanism generate{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    Ephemeral publicKey{s};
    Ephemeral privateKey{s};
    if (const ck_rv_t rv = s.f->C_GenerateKeyPair(s.handle, &generate, publicTemplate.data(), publicTemplate.size(),
                                                  privateTemplate.data(), privateTemplate.size(), &publicKey.handle,
                                                  &privateKey.handle);
        rv != CKR_OK)
        return std::unexpected(Failure{rv, failed(s.token, "C_GenerateKeyPair (RSA)", rv)});
    publicKey.made = privateKey.made = true;

    const auto publicKeyValue = publicHalf(s, publicKey.handle);
    if (!publicKeyValue) return std::unexpected(publicKeyValue.error());
    const SecretBytes plain(key.begin(), key.end());
    auto wrapped = oaepWrap(*publicKeyValue, OaepHash::sha1, plain);
    if (!wrapped) return std::unexpected(Failure{CKR_GENERAL_ERROR, s.token + ": " + wrapped.error()});
    const unsigned long wrappedLength = wrapped->size();
    ck_rsa_pkcs_oaep_params oaep{CKM_SHA_1, CKG_MGF1_SHA1, CKZ_DATA_SPECIFIED, nullptr, 0};
    ck_mechanism mechanism{CKM_RSA_PKCS_OAEP, &oaep, sizeof oaep};

    if (auto stop = stopped(s)) return std::unexpected(std::move(*stop));
    return createWithRestrictions(
        s, keyTemplate, {}, "C_UnwrapKey", [&](std::vector<ck_attribute>& attributes, ck_object_handle_t& object) {
            return s.f->C_UnwrapKey(s.handle, &mechanism, privateKey.handle, wrapped->data(), wrappedLength,
                                    attributes.data(), attributes.size(), &object);
        });
}

std::expected<Created, Failure> createByValue(const Session& s, KeyTemplate& keyTemplate,
                                              std::span<const std::uint8_t> key) {
    if (auto stop = stopped(s)) return std::unexpected(std::move(*stop));
    SecretBytes value(key.begin(), key.end());
    return createWithRestrictions(s, keyTemplate, value, "C_CreateObject",
                                  [&](std::vector<ck_attribute>& attributes, ck_object_handle_t& object) {
                                      return s.f->C_CreateObject(s.handle, attributes.data(), attributes.size(),
                                                                 &object);
                                  });
}

// A mechanism or its parameters refused: the token does not really offer unwrapping, and
// the key goes in by value instead.
bool refusesMechanism(ck_rv_t rv) {
    return rv == CKR_MECHANISM_INVALID || rv == CKR_MECHANISM_PARAM_INVALID || rv == CKR_ARGUMENTS_BAD ||
           rv == CKR_KEY_SIZE_RANGE || rv == CKR_FUNCTION_NOT_SUPPORTED;
}

// The token's own KCV of the object: its CKA_CHECK_VALUE when it gives a non-empty one,
// else the first bytes of a zero block it encrypts under the key, when the key may encrypt;
// nullopt when neither.
std::expected<std::optional<Kcv>, std::string> tokenKcv(const Session& s, ck_object_handle_t object, KeyType keyType,
                                                        unsigned usage) {
    std::array<unsigned char, 64> value{};
    ck_attribute checkValue{CKA_CHECK_VALUE, value.data(), value.size()};
    const ck_rv_t rv = s.f->C_GetAttributeValue(s.handle, object, &checkValue, 1);
    if (rv == CKR_OK && checkValue.value_len >= kKcvLength && checkValue.value_len <= value.size()) {
        Kcv kcv{};
        std::copy_n(value.begin(), kKcvLength, kcv.begin());
        return kcv;
    }
    if ((usage & kUsageEncrypt) == 0) return std::nullopt;

    ck_mechanism ecb{keyType == KeyType::aes ? CKM_AES_ECB : CKM_DES3_ECB, nullptr, 0};
    if (const ck_rv_t init = s.f->C_EncryptInit(s.handle, &ecb, object); init != CKR_OK)
        return std::unexpected(failed(s.token, "C_EncryptInit (ECB, for the KCV)", init));
    std::array<unsigned char, 16> zeros{};
    std::array<unsigned char, 16> block{};
    unsigned long blockLength = block.size();
    const unsigned long length = keyType == KeyType::aes ? 16 : 8;
    if (const ck_rv_t enc = s.f->C_Encrypt(s.handle, zeros.data(), length, block.data(), &blockLength); enc != CKR_OK)
        return std::unexpected(failed(s.token, "C_Encrypt (ECB, for the KCV)", enc));
    if (blockLength < kKcvLength)
        return std::unexpected(s.token + ": C_Encrypt gave " + std::to_string(blockLength) + " bytes for a block");
    Kcv kcv{};
    std::copy_n(block.begin(), kKcvLength, kcv.begin());
    return kcv;
}

// Reads back what the key must be: sensitive, not extractable. A token that took the
// template but not these would hold a key that could leave it. Returns whether the object
// is modifiable, as far as the token says.
std::expected<bool, std::string> checkKept(const Session& s, ck_object_handle_t object) {
    unsigned char sensitive = kCkFalse;
    unsigned char extractable = kCkTrue;
    std::array<ck_attribute, 2> read = {{{CKA_SENSITIVE, &sensitive, 1}, {CKA_EXTRACTABLE, &extractable, 1}}};
    if (const ck_rv_t rv = s.f->C_GetAttributeValue(s.handle, object, read.data(), read.size()); rv != CKR_OK)
        return std::unexpected(failed(s.token, "C_GetAttributeValue", rv));
    if (sensitive != kCkTrue || extractable != kCkFalse)
        return std::unexpected(s.token + " made the key " + (sensitive != kCkTrue ? "not sensitive" : "extractable"));
    unsigned char modifiable = kCkFalse;
    ck_attribute readModifiable{CKA_MODIFIABLE, &modifiable, 1};
    return s.f->C_GetAttributeValue(s.handle, object, &readModifiable, 1) == CKR_OK && modifiable != kCkFalse;
}

}  // namespace

std::expected<unsigned, std::string> parseKeyUsage(std::string_view list) {
    unsigned usage = 0;
    while (!list.empty()) {
        const auto comma = list.find(',');
        const std::string_view name = list.substr(0, comma);
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        const auto known = std::ranges::find(kUsageNames, name, &std::pair<std::string_view, unsigned>::first);
        if (known == kUsageNames.end())
            return std::unexpected("unknown usage " + text::quote(name) +
                                   " (should be one of encrypt, decrypt, wrap, unwrap, sign, verify, derive)");
        if ((usage & known->second) != 0) return std::unexpected("usage " + text::quote(name) + " given twice");
        usage |= known->second;
    }
    if (usage == 0) return std::unexpected(std::string("no usage given"));
    // A key that wraps keys and also decrypts data gives away what it wrapped: a sensitive
    // key wrapped out under it can be decrypted like any data.
    const auto first = [&](unsigned among) {
        return std::ranges::find_if(kUsageNames, [&](const auto& u) { return (usage & among & u.second) != 0; })->first;
    };
    if ((usage & (kUsageWrap | kUsageUnwrap)) != 0 && (usage & (kUsageEncrypt | kUsageDecrypt)) != 0)
        return std::unexpected(text::quote(first(kUsageWrap | kUsageUnwrap)) + " and " +
                               text::quote(first(kUsageEncrypt | kUsageDecrypt)) +
                               " do not go together: a key that wraps or unwraps keys does not encrypt or decrypt "
                               "data");
    return usage;
}

std::expected<void, std::string> checkKeyLabel(std::string_view label) {
    if (label.empty()) return std::unexpected(std::string("is empty"));
    if (label.size() > kMaxKeyLabel)
        return std::unexpected("is longer than " + std::to_string(kMaxKeyLabel) + " bytes");
    for (std::size_t i = 0; i < label.size(); ++i)
        if (label[i] < 0x20 || label[i] > 0x7E)
            return std::unexpected("byte " + std::to_string(i + 1) + " is not printable ASCII");
    return {};
}

LoadedObject::LoadedObject(std::unique_ptr<TokenSession> session, unsigned long object, LoadedKey key) noexcept
    : session_(std::move(session)), object_(object), made_(true), key_(key) {}

LoadedObject::LoadedObject(LoadedObject&& other) noexcept
    : session_(std::move(other.session_)), object_(other.object_), made_(other.made_), key_(other.key_) {
    other.made_ = false;
}

LoadedObject& LoadedObject::operator=(LoadedObject&& other) noexcept {
    if (this != &other) {
        end();
        session_ = std::move(other.session_);
        object_ = other.object_;
        made_ = other.made_;
        key_ = other.key_;
        other.made_ = false;
    }
    return *this;
}

LoadedObject::~LoadedObject() {
    end();
}

std::string LoadedObject::destroy(std::string why) {
    if (!made_ || !session_) return why;
    made_ = false;
    const ck_rv_t rv = session_->f->C_DestroyObject(session_->handle, object_);
    if (rv == CKR_OK) return why + "; the object was destroyed";
    return why + "; destroying the object failed (" + returnValueName(rv) + "): remove it by hand";
}

void LoadedObject::keep() noexcept {
    made_ = false;
    session_.reset();
}

void LoadedObject::end() noexcept {
    if (made_ && session_) session_->f->C_DestroyObject(session_->handle, object_);
    made_ = false;
    session_.reset();
}

std::expected<TokenLoader, std::string> TokenLoader::open(std::string_view path) {
    // The module's constructors and C_GetFunctionList run with signals held too.
    const tool::HeldSignals held;
    auto functions = openPkcs11Module(path);
    if (!functions) return std::unexpected(std::move(functions.error()));
    return TokenLoader(std::string(path), *functions);
}

std::expected<std::vector<TokenSlot>, std::string> TokenLoader::slots() const {
    const std::string moduleName = "PKCS#11 module " + text::quote(path_);
    const auto session = initialized(functions_, moduleName);
    if (!session) return std::unexpected(session.error());
    const auto ids = slotList(functions_, moduleName, false);
    if (!ids) return std::unexpected(ids.error());
    std::vector<TokenSlot> slots;
    for (const ck_slot_id_t id : *ids) {
        TokenSlot slot{.slot = id,
                       .present = false,
                       .initialised = false,
                       .label = {},
                       .manufacturer = {},
                       .model = {},
                       .serial = {}};
        ck_slot_info slotInfo{};
        ck_token_info info{};
        slot.present = functions_->C_GetSlotInfo(id, &slotInfo) == CKR_OK &&
                       (slotInfo.flags & CKF_TOKEN_PRESENT) != 0 && functions_->C_GetTokenInfo(id, &info) == CKR_OK;
        if (slot.present) {
            slot.initialised = (info.flags & CKF_TOKEN_INITIALIZED) != 0;
            slot.label = paddedText(info.label);
            slot.manufacturer = paddedText(info.manufacturer_id);
            slot.model = paddedText(info.model);
            slot.serial = paddedText(info.serial_number);
        }
        slots.push_back(std::move(slot));
    }
    return slots;
}

// Why the key cannot be unwrapped into the token of `s`, or nothing when it can.
std::optional<std::string> noUnwrapping(const Session& s) {
    if (!offersUnwrapping(s)) return s.token + " offers no RSA-OAEP unwrapping";
    if (auto crypto = cryptoLibrary(); !crypto)
        return "the key cannot be unwrapped into " + s.token + ": " + crypto.error();
    return std::nullopt;
}

std::expected<void, std::string> TokenLoader::check(const TokenKey& target, std::span<const std::uint8_t> pin) const {
    const auto session = openSession(functions_, "PKCS#11 module " + text::quote(path_), target, pin);
    if (!session) return std::unexpected(session.error());
    if (!target.byValue)
        if (auto why = noUnwrapping(**session)) return std::unexpected(*why + std::string(kByValueRefused));
    return {};
}

std::expected<LoadedObject, std::string> TokenLoader::load(const TokenKey& target, std::span<const std::uint8_t> pin,
                                                           const SecretBytes& key, KeyType keyType,
                                                           const Kcv& kcv) const {
    const bool des = keyType == KeyType::des;
    if (des ? key.size() != 16 && key.size() != 24 : key.size() != 16 && key.size() != 24 && key.size() != 32)
        return std::unexpected("a key of " + std::to_string(key.size()) + " bytes is not loaded into a token");
    SecretBytes value(key.begin(), key.end());
    if (des) setOddParity(value);

    auto session = openSession(functions_, "PKCS#11 module " + text::quote(path_), target, pin);
    if (!session) return std::unexpected(std::move(session.error()));
    const Session& s = **session;
    KeyTemplate keyTemplate(target, keyType, value.size());
    KeyEntry entry = KeyEntry::value;
    std::expected<Created, Failure> created = std::unexpected(Failure{CKR_MECHANISM_INVALID, {}});
    // Unwrapping needs libcrypto on the host for the OAEP; without it, or refused, the key
    // goes in by value only when that is allowed.
    const auto noUnwrap = noUnwrapping(s);
    if (!noUnwrap) {
        entry = KeyEntry::unwrapping;
        created = createByUnwrapping(s, keyTemplate, value);
        if (!created && refusesMechanism(created.error().rv)) {
            if (!target.byValue)
                return std::unexpected(created.error().message + std::string(kByValueRefused) + "; nothing was loaded");
            entry = KeyEntry::value;
        }
    } else if (!target.byValue) {
        return std::unexpected(*noUnwrap + std::string(kByValueRefused) + "; nothing was loaded");
    }
    if (entry == KeyEntry::value) created = createByValue(s, keyTemplate, value);
    if (!created) return std::unexpected(std::move(created.error().message));

    // From here on every way out without the object delivered destroys it.
    LoadedObject loaded(std::move(*session), created->object, LoadedKey{entry, std::nullopt, created->modifiable});
    const std::string what = s.token + ", key " + text::quote(target.keyLabel);
    const auto kept = checkKept(s, created->object);
    if (!kept) return std::unexpected(loaded.destroy(kept.error()));
    loaded.key_.modifiable = loaded.key_.modifiable || *kept;
    const auto shown = tokenKcv(s, created->object, keyType, target.usage);
    if (!shown) return std::unexpected(loaded.destroy(shown.error()));
    if (*shown && **shown != kcv)
        return std::unexpected(loaded.destroy(what + ": the token's KCV " + text::hexUpper(**shown) +
                                              " is not the key's " + text::hexUpper(kcv)));
    loaded.key_.kcv = *shown;
    return loaded;
}

}  // namespace keysplit::custody
