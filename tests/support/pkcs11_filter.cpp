// A PKCS#11 module for tests: it passes every call on to the module named by
// KEYSPLIT_FILTER_TARGET (SoftHSMv2), and changes what a token does as the words in
// KEYSPLIT_FILTER ask, so that the ways of a token that SoftHSMv2 does not take can be met:
//   no-unwrap   RSA-OAEP is not offered (C_GetMechanismInfo): the key must go in by value
//   refuse-unwrap  RSA-OAEP is offered, but C_UnwrapKey refuses it (CKR_MECHANISM_INVALID)
//   bad-kcv     the token's KCV is wrong: CKA_CHECK_VALUE and short C_Encrypt results have
//               their first byte flipped
//   slow-login  C_Login takes a second, after it is logged, so that a signal can come
//   slow-load   C_UnwrapKey and C_CreateObject take two seconds once they made a token
//               object, after they are logged, so that a signal can come while it is there
//   fixed-modifiable  a template with CKA_MODIFIABLE false is refused (CKR_ATTRIBUTE_VALUE_INVALID)
//   no-copyable  a template with CKA_COPYABLE is refused (CKR_ATTRIBUTE_TYPE_INVALID), as
//               tokens before PKCS#11 2.40 do
//   want-value-len  an AES key is unwrapped only with CKA_VALUE_LEN in its template
//               (CKR_TEMPLATE_INCOMPLETE), which is then taken out, since SoftHSMv2 refuses it
// With KEYSPLIT_FILTER_LOG, the session's start and end calls are appended to that file,
// one name a line. With KEYSPLIT_FILTER_ARGS, every call that passes bytes into the module
// is appended to that file, one a line: its name, then each byte string it passes in, in
// hex (data, PINs, mechanism parameters, and the value of every attribute of a template),
// so that a test can tell what crossed the module's interface.
#ifndef CRYPTOKI_GNU
#define CRYPTOKI_GNU 1
#endif
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

ck_function_list* target = nullptr;
ck_function_list filtered;

bool asked(const char* word) {
    const char* words = std::getenv("KEYSPLIT_FILTER");
    return words != nullptr && std::strstr(words, word) != nullptr;
}

void log(const char* name) {
    const char* path = std::getenv("KEYSPLIT_FILTER_LOG");
    if (path == nullptr) return;
    if (FILE* f = std::fopen(path, "a")) {
        std::fprintf(f, "%s\n", name);
        std::fclose(f);
    }
}

// One line of the argument log: `name`, then each byte string in hex.
class Arguments {
public:
    explicit Arguments(const char* name) : path_(std::getenv("KEYSPLIT_FILTER_ARGS")) {
        if (path_ != nullptr) f_ = std::fopen(path_, "a");
        if (f_ != nullptr) std::fputs(name, f_);
    }
    ~Arguments() {
        if (f_ == nullptr) return;
        std::fputc('\n', f_);
        std::fclose(f_);
    }
    Arguments(const Arguments&) = delete;
    Arguments& operator=(const Arguments&) = delete;

    Arguments& bytes(const void* data, unsigned long length) {
        if (f_ == nullptr || data == nullptr || length == static_cast<unsigned long>(-1)) return *this;
        std::fputc(' ', f_);
        for (unsigned long i = 0; i < length; ++i) std::fprintf(f_, "%02X", static_cast<const unsigned char*>(data)[i]);
        return *this;
    }
    Arguments& attributes(const ck_attribute* attributes, unsigned long count) {
        for (unsigned long i = 0; attributes != nullptr && i < count; ++i)
            bytes(attributes[i].value, attributes[i].value_len);
        return *this;
    }
    Arguments& mechanism(const ck_mechanism* mechanism) {
        return mechanism == nullptr ? *this : bytes(mechanism->parameter, mechanism->parameter_len);
    }

private:
    const char* path_;
    FILE* f_ = nullptr;
};

ck_rv_t initialize(void* args) {
    log("C_Initialize");
    return target->C_Initialize(args);
}

ck_rv_t finalize(void* reserved) {
    log("C_Finalize");
    return target->C_Finalize(reserved);
}

ck_rv_t login(ck_session_handle_t session, ck_user_type_t user, unsigned char* pin, unsigned long length) {
    log("C_Login");
    Arguments("C_Login").bytes(pin, length);
    if (asked("slow-login")) sleep(1);
    return target->C_Login(session, user, pin, length);
}

ck_rv_t logout(ck_session_handle_t session) {
    log("C_Logout");
    return target->C_Logout(session);
}

ck_rv_t closeSession(ck_session_handle_t session) {
    log("C_CloseSession");
    return target->C_CloseSession(session);
}

bool onToken(const ck_attribute* attributes, unsigned long count) {
    for (unsigned long i = 0; i < count; ++i)
        if (attributes[i].type == CKA_TOKEN && attributes[i].value_len == 1)
            return *static_cast<const unsigned char*>(attributes[i].value) != 0;
    return false;
}

// A template the filter refuses, or CKR_OK.
ck_rv_t refused(const ck_attribute* attributes, unsigned long count) {
    for (unsigned long i = 0; i < count; ++i) {
        const ck_attribute& a = attributes[i];
        if (asked("fixed-modifiable") && a.type == CKA_MODIFIABLE && a.value_len == 1 &&
            *static_cast<const unsigned char*>(a.value) == 0)
            return CKR_ATTRIBUTE_VALUE_INVALID;
        if (asked("no-copyable") && a.type == CKA_COPYABLE) return CKR_ATTRIBUTE_TYPE_INVALID;
    }
    return CKR_OK;
}

ck_rv_t createObject(ck_session_handle_t session, ck_attribute* attributes, unsigned long count,
                     ck_object_handle_t* object) {
    Arguments("C_CreateObject").attributes(attributes, count);
    if (const ck_rv_t rv = refused(attributes, count); rv != CKR_OK) return rv;
    const ck_rv_t rv = target->C_CreateObject(session, attributes, count, object);
    if (rv == CKR_OK && asked("slow-load") && onToken(attributes, count)) {
        log("C_CreateObject");
        sleep(2);
    }
    return rv;
}

ck_rv_t unwrapKey(ck_session_handle_t session, ck_mechanism* mechanism, ck_object_handle_t key, unsigned char* wrapped,
                  unsigned long wrappedLength, ck_attribute* attributes, unsigned long count,
                  ck_object_handle_t* object) {
    Arguments("C_UnwrapKey").mechanism(mechanism).bytes(wrapped, wrappedLength).attributes(attributes, count);
    if (const ck_rv_t rv = refused(attributes, count); rv != CKR_OK) return rv;
    if (asked("refuse-unwrap")) return CKR_MECHANISM_INVALID;
    ck_attribute kept[64];
    unsigned long keptCount = 0;
    bool aes = false;
    bool length = false;
    for (unsigned long i = 0; i < count && keptCount < 64; ++i) {
        if (attributes[i].type == CKA_KEY_TYPE && attributes[i].value_len == sizeof(ck_key_type_t))
            aes = *static_cast<const ck_key_type_t*>(attributes[i].value) == CKK_AES;
        if (asked("want-value-len") && attributes[i].type == CKA_VALUE_LEN) {
            length = true;
            continue;
        }
        kept[keptCount++] = attributes[i];
    }
    if (asked("want-value-len") && aes && !length) return CKR_TEMPLATE_INCOMPLETE;
    const ck_rv_t rv = target->C_UnwrapKey(session, mechanism, key, wrapped, wrappedLength, kept, keptCount, object);
    if (rv == CKR_OK && asked("slow-load") && onToken(attributes, count)) {
        log("C_UnwrapKey");
        sleep(2);
    }
    return rv;
}

ck_rv_t mechanismInfo(ck_slot_id_t slot, ck_mechanism_type_t type, ck_mechanism_info* info) {
    if (asked("no-unwrap") && type == CKM_RSA_PKCS_OAEP) return CKR_MECHANISM_INVALID;
    return target->C_GetMechanismInfo(slot, type, info);
}

ck_rv_t attributeValue(ck_session_handle_t session, ck_object_handle_t object, ck_attribute* attributes,
                       unsigned long count) {
    const ck_rv_t rv = target->C_GetAttributeValue(session, object, attributes, count);
    if (asked("bad-kcv"))
        for (unsigned long i = 0; i < count; ++i)
            if (attributes[i].type == CKA_CHECK_VALUE && attributes[i].value != nullptr &&
                attributes[i].value_len > 0 && attributes[i].value_len != static_cast<unsigned long>(-1))
                static_cast<unsigned char*>(attributes[i].value)[0] ^= 1;
    return rv;
}

ck_rv_t encrypt(ck_session_handle_t session, unsigned char* data, unsigned long length, unsigned char* out,
                unsigned long* outLength) {
    Arguments("C_Encrypt").bytes(data, length);
    const ck_rv_t rv = target->C_Encrypt(session, data, length, out, outLength);
    // A block (8 or 16 bytes) is the KCV's; the RSA key's results are far longer.
    if (asked("bad-kcv") && rv == CKR_OK && out != nullptr && *outLength <= 16) out[0] ^= 1;
    return rv;
}

// The other calls that pass bytes into the module, logged and passed on.
ck_rv_t initPin(ck_session_handle_t session, unsigned char* pin, unsigned long length) {
    Arguments("C_InitPIN").bytes(pin, length);
    return target->C_InitPIN(session, pin, length);
}
ck_rv_t setPin(ck_session_handle_t session, unsigned char* old, unsigned long oldLength, unsigned char* pin,
               unsigned long length) {
    Arguments("C_SetPIN").bytes(old, oldLength).bytes(pin, length);
    return target->C_SetPIN(session, old, oldLength, pin, length);
}
ck_rv_t copyObject(ck_session_handle_t session, ck_object_handle_t object, ck_attribute* attributes,
                   unsigned long count, ck_object_handle_t* copy) {
    Arguments("C_CopyObject").attributes(attributes, count);
    return target->C_CopyObject(session, object, attributes, count, copy);
}
ck_rv_t setAttributeValue(ck_session_handle_t session, ck_object_handle_t object, ck_attribute* attributes,
                          unsigned long count) {
    Arguments("C_SetAttributeValue").attributes(attributes, count);
    return target->C_SetAttributeValue(session, object, attributes, count);
}
ck_rv_t findObjectsInit(ck_session_handle_t session, ck_attribute* attributes, unsigned long count) {
    Arguments("C_FindObjectsInit").attributes(attributes, count);
    return target->C_FindObjectsInit(session, attributes, count);
}
ck_rv_t encryptInit(ck_session_handle_t session, ck_mechanism* mechanism, ck_object_handle_t key) {
    Arguments("C_EncryptInit").mechanism(mechanism);
    return target->C_EncryptInit(session, mechanism, key);
}
ck_rv_t encryptUpdate(ck_session_handle_t session, unsigned char* data, unsigned long length, unsigned char* out,
                      unsigned long* outLength) {
    Arguments("C_EncryptUpdate").bytes(data, length);
    return target->C_EncryptUpdate(session, data, length, out, outLength);
}
ck_rv_t decryptInit(ck_session_handle_t session, ck_mechanism* mechanism, ck_object_handle_t key) {
    Arguments("C_DecryptInit").mechanism(mechanism);
    return target->C_DecryptInit(session, mechanism, key);
}
ck_rv_t decrypt(ck_session_handle_t session, unsigned char* data, unsigned long length, unsigned char* out,
                unsigned long* outLength) {
    Arguments("C_Decrypt").bytes(data, length);
    return target->C_Decrypt(session, data, length, out, outLength);
}
ck_rv_t decryptUpdate(ck_session_handle_t session, unsigned char* data, unsigned long length, unsigned char* out,
                      unsigned long* outLength) {
    Arguments("C_DecryptUpdate").bytes(data, length);
    return target->C_DecryptUpdate(session, data, length, out, outLength);
}
ck_rv_t digest(ck_session_handle_t session, unsigned char* data, unsigned long length, unsigned char* out,
               unsigned long* outLength) {
    Arguments("C_Digest").bytes(data, length);
    return target->C_Digest(session, data, length, out, outLength);
}
ck_rv_t digestUpdate(ck_session_handle_t session, unsigned char* data, unsigned long length) {
    Arguments("C_DigestUpdate").bytes(data, length);
    return target->C_DigestUpdate(session, data, length);
}
ck_rv_t signInit(ck_session_handle_t session, ck_mechanism* mechanism, ck_object_handle_t key) {
    Arguments("C_SignInit").mechanism(mechanism);
    return target->C_SignInit(session, mechanism, key);
}
ck_rv_t sign(ck_session_handle_t session, unsigned char* data, unsigned long length, unsigned char* out,
             unsigned long* outLength) {
    Arguments("C_Sign").bytes(data, length);
    return target->C_Sign(session, data, length, out, outLength);
}
ck_rv_t signUpdate(ck_session_handle_t session, unsigned char* data, unsigned long length) {
    Arguments("C_SignUpdate").bytes(data, length);
    return target->C_SignUpdate(session, data, length);
}
ck_rv_t verify(ck_session_handle_t session, unsigned char* data, unsigned long length, unsigned char* signature,
               unsigned long signatureLength) {
    Arguments("C_Verify").bytes(data, length).bytes(signature, signatureLength);
    return target->C_Verify(session, data, length, signature, signatureLength);
}
ck_rv_t generateKey(ck_session_handle_t session, ck_mechanism* mechanism, ck_attribute* attributes, unsigned long count,
                    ck_object_handle_t* key) {
    Arguments("C_GenerateKey").mechanism(mechanism).attributes(attributes, count);
    return target->C_GenerateKey(session, mechanism, attributes, count, key);
}
ck_rv_t generateKeyPair(ck_session_handle_t session, ck_mechanism* mechanism, ck_attribute* publicAttributes,
                        unsigned long publicCount, ck_attribute* privateAttributes, unsigned long privateCount,
                        ck_object_handle_t* publicKey, ck_object_handle_t* privateKey) {
    Arguments("C_GenerateKeyPair")
        .mechanism(mechanism)
        .attributes(publicAttributes, publicCount)
        .attributes(privateAttributes, privateCount);
    return target->C_GenerateKeyPair(session, mechanism, publicAttributes, publicCount, privateAttributes, privateCount,
                                     publicKey, privateKey);
}
ck_rv_t wrapKey(ck_session_handle_t session, ck_mechanism* mechanism, ck_object_handle_t wrapping,
                ck_object_handle_t key, unsigned char* out, unsigned long* outLength) {
    Arguments("C_WrapKey").mechanism(mechanism);
    return target->C_WrapKey(session, mechanism, wrapping, key, out, outLength);
}
ck_rv_t deriveKey(ck_session_handle_t session, ck_mechanism* mechanism, ck_object_handle_t base,
                  ck_attribute* attributes, unsigned long count, ck_object_handle_t* key) {
    Arguments("C_DeriveKey").mechanism(mechanism).attributes(attributes, count);
    return target->C_DeriveKey(session, mechanism, base, attributes, count, key);
}
ck_rv_t seedRandom(ck_session_handle_t session, unsigned char* material, unsigned long length) {
    Arguments("C_SeedRandom").bytes(material, length);
    return target->C_SeedRandom(session, material, length);
}

}  // namespace

extern "C" [[gnu::visibility("default")]] ck_rv_t C_GetFunctionList(ck_function_list** list) {
    if (target == nullptr) {
        const char* path = std::getenv("KEYSPLIT_FILTER_TARGET");
        void* handle = path != nullptr ? dlopen(path, RTLD_NOW | RTLD_LOCAL) : nullptr;
        auto get =
            handle != nullptr ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList")) : nullptr;
        if (get == nullptr || get(&target) != CKR_OK) return CKR_GENERAL_ERROR;
        filtered = *target;
        filtered.C_Initialize = initialize;
        filtered.C_Finalize = finalize;
        filtered.C_Login = login;
        filtered.C_Logout = logout;
        filtered.C_CloseSession = closeSession;
        filtered.C_GetMechanismInfo = mechanismInfo;
        filtered.C_GetAttributeValue = attributeValue;
        filtered.C_Encrypt = encrypt;
        filtered.C_CreateObject = createObject;
        filtered.C_UnwrapKey = unwrapKey;
        filtered.C_InitPIN = initPin;
        filtered.C_SetPIN = setPin;
        filtered.C_CopyObject = copyObject;
        filtered.C_SetAttributeValue = setAttributeValue;
        filtered.C_FindObjectsInit = findObjectsInit;
        filtered.C_EncryptInit = encryptInit;
        filtered.C_EncryptUpdate = encryptUpdate;
        filtered.C_DecryptInit = decryptInit;
        filtered.C_Decrypt = decrypt;
        filtered.C_DecryptUpdate = decryptUpdate;
        filtered.C_Digest = digest;
        filtered.C_DigestUpdate = digestUpdate;
        filtered.C_SignInit = signInit;
        filtered.C_Sign = sign;
        filtered.C_SignUpdate = signUpdate;
        filtered.C_Verify = verify;
        filtered.C_GenerateKey = generateKey;
        filtered.C_GenerateKeyPair = generateKeyPair;
        filtered.C_WrapKey = wrapKey;
        filtered.C_DeriveKey = deriveKey;
        filtered.C_SeedRandom = seedRandom;
    }
    *list = &filtered;
    return CKR_OK;
}
