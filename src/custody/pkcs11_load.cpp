#include "custody/pkcs11_load.hpp"

#include <signal.h>

#include <algorithm>
#include <array>

#include "custody/pkcs11_module.hpp"
#include "keysplit/parity.hpp"
#include "text/hex.hpp"
#include "text/quote.hpp"
#include "tool/system_calls.hpp"

namespace keysplit::custody {
namespace {

constexpr std::size_t kMaxKeyLabel = 64;

// The ephemeral key pair that carries the key into the token: RSA-2048 with OAEP over SHA-1
// and MGF1-SHA-1, the parameters that tokens take most widely (SoftHSMv2 refuses OAEP with
// SHA-256).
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
constexpr std::array<ck_attribute_type_t, 7> kUsageAttributes = {CKA_ENCRYPT, CKA_DECRYPT, CKA_WRAP, CKA_UNWRAP,
                                                                 CKA_SIGN,    CKA_VERIFY,  CKA_DERIVE};

// The signals that end a program from its terminal or from outside. They are held while a
// module is initialised: taken in the middle of a PKCS#11 call, they would end the program
// with the session open and the module unfinalised.
class HeldSignals {
public:
    HeldSignals() {
        sigemptyset(&set_);
        for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set_, s);
        sigprocmask(SIG_BLOCK, &set_, &previous_);
    }
    HeldSignals(const HeldSignals&) = delete;
    HeldSignals& operator=(const HeldSignals&) = delete;
    // A held signal that arrived is taken here, with its own action.
    ~HeldSignals() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }

    // True when one of them arrived meanwhile.
    bool arrived() const {
        for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
            if (tool::sys::signalPending(s)) return true;
        return false;
    }

private:
    sigset_t set_{};
    sigset_t previous_{};
};

// A token label as CK_TOKEN_INFO holds it: 32 bytes padded with spaces.
std::string_view tokenLabelOf(const ck_token_info& info) {
    std::string_view label(reinterpret_cast<const char*>(info.label), sizeof info.label);
    const auto end = label.find_last_not_of(std::string_view(" \0", 2));
    return end == std::string_view::npos ? std::string_view() : label.substr(0, end + 1);
}

std::string failed(std::string_view what, const std::string& function, ck_rv_t rv) {
    return std::string(what) + ": " + function + " failed: " + returnValueName(rv);
}

// One session on the token, logged in, for the work of one load or check.
struct Session {
    ck_function_list* f;
    ck_slot_id_t slot;
    ck_session_handle_t handle;
    std::string token;  // "token \"T\"", for messages
    const HeldSignals& held;
};

// Initialises the module, finds the token, opens a session, logs in and checks that the
// label is free; runs `work` on the session; then logs out, closes the session and
// finalises the module, on every way out.
template <class Work>
auto withSession(ck_function_list* f, const std::string& moduleName, const TokenKey& target,
                 std::span<const std::uint8_t> pin, Work work) -> decltype(work(std::declval<Session&>())) {
    const HeldSignals held;  // released last, after C_Finalize
    if (const ck_rv_t rv = f->C_Initialize(nullptr); rv != CKR_OK)
        return std::unexpected(failed(moduleName, "C_Initialize", rv));
    struct Finalize {
        ck_function_list* f;
        ~Finalize() { f->C_Finalize(nullptr); }
    } finalize{f};

    const std::string token = "token " + text::quote(target.tokenLabel);
    unsigned long slotCount = 0;
    if (const ck_rv_t rv = f->C_GetSlotList(kCkTrue, nullptr, &slotCount); rv != CKR_OK)
        return std::unexpected(failed(moduleName, "C_GetSlotList", rv));
    std::vector<ck_slot_id_t> slots(slotCount);
    if (slotCount > 0) {
        if (const ck_rv_t rv = f->C_GetSlotList(kCkTrue, slots.data(), &slotCount); rv != CKR_OK)
            return std::unexpected(failed(moduleName, "C_GetSlotList", rv));
        slots.resize(slotCount);
    }
    std::vector<std::pair<ck_slot_id_t, ck_token_info>> matching;
    for (const ck_slot_id_t slot : slots) {
        ck_token_info info{};
        if (f->C_GetTokenInfo(slot, &info) != CKR_OK) continue;  // removed meanwhile, or not recognised
        if (tokenLabelOf(info) == target.tokenLabel) matching.emplace_back(slot, info);
    }
    if (matching.empty()) return std::unexpected("no token labelled " + text::quote(target.tokenLabel) + " in " + moduleName);
    if (matching.size() > 1)
        return std::unexpected(std::to_string(matching.size()) + " tokens labelled " + text::quote(target.tokenLabel) +
                               " in " + moduleName + "; give each token a label of its own");
    const auto& [slot, info] = matching.front();
    if ((info.flags & CKF_WRITE_PROTECTED) != 0) return std::unexpected(token + " is write-protected");
    if ((info.flags & CKF_USER_PIN_LOCKED) != 0) return std::unexpected(token + ": its user PIN is locked");
    if ((info.flags & CKF_USER_PIN_INITIALIZED) == 0) return std::unexpected(token + " has no user PIN yet");

    ck_session_handle_t handle = 0;
    if (const ck_rv_t rv = f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &handle);
        rv != CKR_OK) {
        if (rv == CKR_TOKEN_WRITE_PROTECTED)
            return std::unexpected(token + " is write-protected: " + returnValueName(rv));
        return std::unexpected(failed(token, "C_OpenSession", rv));
    }
    struct Close {
        ck_function_list* f;
        ck_session_handle_t handle;
        bool loggedIn = false;
        ~Close() {
            if (loggedIn) f->C_Logout(handle);
            f->C_CloseSession(handle);
        }
    } close{f, handle};

    // One try: a wrong PIN ends the run, so that no loop of runs or retries locks the token.
    const ck_rv_t login =
        f->C_Login(handle, CKU_USER, const_cast<unsigned char*>(pin.data()), static_cast<unsigned long>(pin.size()));
    if (login != CKR_OK && login != CKR_USER_ALREADY_LOGGED_IN) {
        std::string message = token + ": login refused: " + returnValueName(login);
        if (login == CKR_PIN_INCORRECT) message += " (one try per run; nothing was loaded)";
        return std::unexpected(message);
    }
    close.loggedIn = login == CKR_OK;

    // Any object with the label, of any class: a key is never put beside a namesake.
    std::string label(target.keyLabel);
    ck_attribute byLabel{CKA_LABEL, label.data(), label.size()};
    if (const ck_rv_t rv = f->C_FindObjectsInit(handle, &byLabel, 1); rv != CKR_OK)
        return std::unexpected(failed(token, "C_FindObjectsInit", rv));
    ck_object_handle_t found = 0;
    unsigned long foundCount = 0;
    const ck_rv_t findRv = f->C_FindObjects(handle, &found, 1, &foundCount);
    f->C_FindObjectsFinal(handle);
    if (findRv != CKR_OK) return std::unexpected(failed(token, "C_FindObjects", findRv));
    if (foundCount > 0)
        return std::unexpected(token + " already holds an object labelled " + text::quote(target.keyLabel) +
                               "; nothing was loaded");

    Session session{f, slot, handle, token, held};
    return work(session);
}

bool offers(const Session& s, ck_mechanism_type_t mechanism, ck_flags_t flags) {
    ck_mechanism_info info{};
    if (s.f->C_GetMechanismInfo(s.slot, mechanism, &info) != CKR_OK) return false;
    return (info.flags & flags) == flags;
}

bool offersUnwrapping(const Session& s) {
    ck_mechanism_info info{};
    if (s.f->C_GetMechanismInfo(s.slot, CKM_RSA_PKCS_KEY_PAIR_GEN, &info) != CKR_OK) return false;
    if ((info.flags & CKF_GENERATE_KEY_PAIR) == 0) return false;
    if (info.max_key_size != 0 && (info.min_key_size > kRsaBits || info.max_key_size < kRsaBits)) return false;
    return offers(s, CKM_RSA_PKCS_OAEP, CKF_ENCRYPT | CKF_UNWRAP);
}

// The attributes of the new key object. The values it points to live in the object.
class KeyTemplate {
public:
    KeyTemplate(const TokenKey& target, KeyType keyType, std::size_t keyLength)
        : type_(keyType == KeyType::aes ? CKK_AES : keyLength == 16 ? CKK_DES2 : CKK_DES3),
          label_(target.keyLabel),
          id_(target.id) {
        for (std::size_t i = 0; i < kUsageNames.size(); ++i)
            usage_[i] = (target.usage & kUsageNames[i].second) != 0 ? kCkTrue : kCkFalse;
    }
    KeyTemplate(const KeyTemplate&) = delete;
    KeyTemplate& operator=(const KeyTemplate&) = delete;

    // With CKA_MODIFIABLE false when `unmodifiable`, and with CKA_VALUE when `value` is not
    // empty.
    std::vector<ck_attribute> attributes(bool unmodifiable, std::span<std::uint8_t> value) {
        std::vector<ck_attribute> a = {
            {CKA_CLASS, &class_, sizeof class_},
            {CKA_KEY_TYPE, &type_, sizeof type_},
            {CKA_TOKEN, &yes_, 1},
            {CKA_PRIVATE, &yes_, 1},
            {CKA_SENSITIVE, &yes_, 1},
            {CKA_EXTRACTABLE, &no_, 1},
            {CKA_LABEL, label_.data(), label_.size()},
        };
        if (!id_.empty()) a.push_back({CKA_ID, id_.data(), id_.size()});
        for (std::size_t i = 0; i < kUsageAttributes.size(); ++i) a.push_back({kUsageAttributes[i], &usage_[i], 1});
        if (unmodifiable) a.push_back({CKA_MODIFIABLE, &no_, 1});
        if (!value.empty()) a.push_back({CKA_VALUE, value.data(), value.size()});
        return a;
    }

private:
    ck_object_class_t class_ = CKO_SECRET_KEY;
    ck_key_type_t type_;
    unsigned char yes_ = kCkTrue;
    unsigned char no_ = kCkFalse;
    std::array<unsigned char, 7> usage_{};
    std::string label_;
    std::vector<std::uint8_t> id_;
};

// A template the token refuses only for CKA_MODIFIABLE: some tokens keep every object
// modifiable, and a refusal of the attribute is tried again without it.
bool mayBeTheModifiableAttribute(ck_rv_t rv) {
    return rv == CKR_ATTRIBUTE_TYPE_INVALID || rv == CKR_ATTRIBUTE_VALUE_INVALID || rv == CKR_TEMPLATE_INCONSISTENT;
}

// A failure of the token with its return value, so that the caller can tell a mechanism
// refused from a fault.
struct Failure {
    ck_rv_t rv;
    std::string message;
};

// Destroys a session object when it goes out of scope.
struct Ephemeral {
    const Session& s;
    ck_object_handle_t handle = 0;
    bool made = false;
    ~Ephemeral() {
        if (made) s.f->C_DestroyObject(s.handle, handle);
    }
};

std::expected<ck_object_handle_t, Failure> createByUnwrapping(const Session& s, KeyTemplate& keyTemplate,
                                                             std::span<const std::uint8_t> key) {
    unsigned long bits = kRsaBits;
    auto exponent = kRsaExponent;
    unsigned char yes = kCkTrue;
    unsigned char no = kCkFalse;
    std::array<ck_attribute, 6> publicTemplate = {{
        {CKA_TOKEN, &no, 1},
        {CKA_ENCRYPT, &yes, 1},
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

    ck_rsa_pkcs_oaep_params oaep{CKM_SHA_1, CKG_MGF1_SHA1, CKZ_DATA_SPECIFIED, nullptr, 0};
    ck_mechanism mechanism{CKM_RSA_PKCS_OAEP, &oaep, sizeof oaep};
    if (const ck_rv_t rv = s.f->C_EncryptInit(s.handle, &mechanism, publicKey.handle); rv != CKR_OK)
        return std::unexpected(Failure{rv, failed(s.token, "C_EncryptInit (RSA-OAEP)", rv)});
    std::array<unsigned char, 1024> wrapped{};
    unsigned long wrappedLength = wrapped.size();
    SecretBytes plain(key.begin(), key.end());
    const ck_rv_t encrypted = s.f->C_Encrypt(s.handle, plain.data(), plain.size(), wrapped.data(), &wrappedLength);
    if (encrypted != CKR_OK)
        return std::unexpected(Failure{encrypted, failed(s.token, "C_Encrypt (RSA-OAEP)", encrypted)});

    if (s.held.arrived()) return std::unexpected(Failure{CKR_FUNCTION_CANCELED, "interrupted; nothing was loaded"});
    ck_object_handle_t object = 0;
    ck_rv_t rv = CKR_OK;
    for (const bool unmodifiable : {true, false}) {
        auto attributes = keyTemplate.attributes(unmodifiable, {});
        rv = s.f->C_UnwrapKey(s.handle, &mechanism, privateKey.handle, wrapped.data(), wrappedLength,
                              attributes.data(), attributes.size(), &object);
        if (rv == CKR_OK || !mayBeTheModifiableAttribute(rv)) break;
    }
    if (rv != CKR_OK) return std::unexpected(Failure{rv, failed(s.token, "C_UnwrapKey", rv)});
    return object;
}

std::expected<ck_object_handle_t, Failure> createByValue(const Session& s, KeyTemplate& keyTemplate,
                                                        std::span<const std::uint8_t> key) {
    if (s.held.arrived()) return std::unexpected(Failure{CKR_FUNCTION_CANCELED, "interrupted; nothing was loaded"});
    SecretBytes value(key.begin(), key.end());
    ck_object_handle_t object = 0;
    ck_rv_t rv = CKR_OK;
    for (const bool unmodifiable : {true, false}) {
        auto attributes = keyTemplate.attributes(unmodifiable, value);
        rv = s.f->C_CreateObject(s.handle, attributes.data(), attributes.size(), &object);
        if (rv == CKR_OK || !mayBeTheModifiableAttribute(rv)) break;
    }
    if (rv != CKR_OK) return std::unexpected(Failure{rv, failed(s.token, "C_CreateObject", rv)});
    return object;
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
std::expected<std::optional<Kcv>, std::string> tokenKcv(const Session& s, ck_object_handle_t object,
                                                        KeyType keyType, unsigned usage) {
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
    if (blockLength < kKcvLength) return std::unexpected(s.token + ": C_Encrypt gave " + std::to_string(blockLength) +
                                                         " bytes for a block");
    Kcv kcv{};
    std::copy_n(block.begin(), kKcvLength, kcv.begin());
    return kcv;
}

// Reads back what the key must be: sensitive, not extractable. A token that took the
// template but not these would hold a key that could leave it.
std::expected<void, std::string> checkKept(const Session& s, ck_object_handle_t object) {
    unsigned char sensitive = kCkFalse;
    unsigned char extractable = kCkTrue;
    std::array<ck_attribute, 2> read = {{{CKA_SENSITIVE, &sensitive, 1}, {CKA_EXTRACTABLE, &extractable, 1}}};
    if (const ck_rv_t rv = s.f->C_GetAttributeValue(s.handle, object, read.data(), read.size()); rv != CKR_OK)
        return std::unexpected(failed(s.token, "C_GetAttributeValue", rv));
    if (sensitive != kCkTrue || extractable != kCkFalse)
        return std::unexpected(s.token + " made the key " + (sensitive != kCkTrue ? "not sensitive" : "extractable"));
    return {};
}

std::string hex(std::span<const std::uint8_t> bytes) {
    std::string out(2 * bytes.size(), '\0');
    text::encodeHexUpper(bytes, out.data());
    return out;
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

std::expected<TokenLoader, std::string> TokenLoader::open(std::string_view path) {
    auto functions = openPkcs11Module(path);
    if (!functions) return std::unexpected(std::move(functions.error()));
    return TokenLoader(std::string(path), *functions);
}

std::expected<void, std::string> TokenLoader::check(const TokenKey& target,
                                                    std::span<const std::uint8_t> pin) const {
    return withSession(functions_, "PKCS#11 module " + text::quote(path_), target, pin,
                       [](Session&) -> std::expected<void, std::string> { return {}; });
}

std::expected<LoadedKey, std::string> TokenLoader::load(const TokenKey& target, std::span<const std::uint8_t> pin,
                                                        const SecretBytes& key, KeyType keyType,
                                                        const Kcv& kcv) const {
    const bool des = keyType == KeyType::des;
    if (des ? key.size() != 16 && key.size() != 24 : key.size() != 16 && key.size() != 24 && key.size() != 32)
        return std::unexpected("a key of " + std::to_string(key.size()) + " bytes is not loaded into a token");
    SecretBytes value(key.begin(), key.end());
    if (des) setOddParity(value);

    return withSession(
        functions_, "PKCS#11 module " + text::quote(path_), target, pin,
        [&](Session& s) -> std::expected<LoadedKey, std::string> {
            KeyTemplate keyTemplate(target, keyType, value.size());
            KeyEntry entry = KeyEntry::value;
            std::expected<ck_object_handle_t, Failure> object = std::unexpected(Failure{CKR_MECHANISM_INVALID, {}});
            if (offersUnwrapping(s)) {
                entry = KeyEntry::unwrapping;
                object = createByUnwrapping(s, keyTemplate, value);
                if (!object && refusesMechanism(object.error().rv)) entry = KeyEntry::value;
            }
            if (entry == KeyEntry::value) object = createByValue(s, keyTemplate, value);
            if (!object) return std::unexpected(std::move(object.error().message));

            const std::string what = s.token + ", key " + text::quote(target.keyLabel);
            const auto destroyed = [&](const std::string& why) {
                const ck_rv_t rv = s.f->C_DestroyObject(s.handle, *object);
                if (rv == CKR_OK) return why + "; the object was destroyed";
                return why + "; destroying the object failed (" + returnValueName(rv) + "): remove it by hand";
            };
            if (auto kept = checkKept(s, *object); !kept) return std::unexpected(destroyed(kept.error()));
            const auto shown = tokenKcv(s, *object, keyType, target.usage);
            if (!shown) return std::unexpected(destroyed(shown.error()));
            if (*shown && **shown != kcv)
                return std::unexpected(destroyed(what + ": the token's KCV " + hex(**shown) + " is not the key's " +
                                                 hex(kcv)));
            return LoadedKey{entry, *shown};
        });
}

}  // namespace keysplit::custody
