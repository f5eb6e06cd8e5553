// libcrypto, OpenSSL 3's general cryptography library, opened at run time for the key wraps
// that bring a key into a cloud KMS or payment HSM service, or into a PKCS#11 token by
// unwrapping. Like librnp it is never linked: a run that wraps nothing never loads it. Only
// its headers are used at build time, for the types of the functions looked up here.
#pragma once

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/safestack.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <expected>
#include <string>

namespace keysplit::custody {

// The name the library is opened by, and the Debian package that installs it.
inline constexpr const char* kCryptoSoname = "libcrypto.so.3";
inline constexpr const char* kCryptoPackage = "libssl3";

// Every function of libcrypto this program calls.
#define KEYSPLIT_CRYPTO_FUNCTIONS(X) \
    X(CRYPTO_set_mem_functions)      \
    X(BIO_new_mem_buf)               \
    X(BIO_free)                      \
    X(CRYPTO_clear_free)             \
    X(ERR_get_error)                 \
    X(ERR_error_string_n)            \
    X(ERR_clear_error)               \
    X(PEM_read_bio_PUBKEY)           \
    X(PEM_read_bio_X509)             \
    X(d2i_PUBKEY)                    \
    X(i2d_PUBKEY)                    \
    X(EVP_PKEY_free)                 \
    X(EVP_PKEY_get_base_id)          \
    X(EVP_PKEY_get_bits)             \
    X(EVP_PKEY_get_bn_param)         \
    X(BN_is_odd)                     \
    X(BN_num_bits)                   \
    X(BN_get_word)                   \
    X(BN_free)                       \
    X(EVP_PKEY_CTX_new)              \
    X(EVP_PKEY_CTX_free)             \
    X(EVP_PKEY_encrypt_init)         \
    X(EVP_PKEY_encrypt)              \
    X(EVP_PKEY_CTX_set_rsa_padding)  \
    X(EVP_PKEY_CTX_set_rsa_oaep_md)  \
    X(EVP_PKEY_CTX_set_rsa_mgf1_md)  \
    X(EVP_sha1)                      \
    X(EVP_sha256)                    \
    X(EVP_sha512)                    \
    X(EVP_aes_128_wrap_pad)          \
    X(EVP_aes_192_wrap_pad)          \
    X(EVP_aes_256_wrap_pad)          \
    X(EVP_CIPHER_CTX_new)            \
    X(EVP_CIPHER_CTX_free)           \
    X(EVP_CIPHER_CTX_set_flags)      \
    X(EVP_EncryptInit_ex)            \
    X(EVP_EncryptUpdate)             \
    X(EVP_EncryptFinal_ex)           \
    X(X509_free)                     \
    X(X509_get0_pubkey)              \
    X(X509_get_key_usage)            \
    X(X509_get_extension_flags)      \
    X(X509_STORE_CTX_get0_chain)     \
    X(OPENSSL_sk_num)                \
    X(X509_get_subject_name)         \
    X(X509_NAME_oneline)             \
    X(X509_get0_serialNumber)        \
    X(ASN1_STRING_get0_data)         \
    X(ASN1_STRING_length)            \
    X(X509_STORE_new)                \
    X(X509_STORE_free)               \
    X(X509_STORE_add_cert)           \
    X(X509_STORE_CTX_new)            \
    X(X509_STORE_CTX_free)           \
    X(X509_STORE_CTX_init)           \
    X(X509_STORE_CTX_get_error)      \
    X(X509_verify_cert)              \
    X(X509_verify_cert_error_string) \
    X(OPENSSL_sk_new_null)           \
    X(OPENSSL_sk_push)               \
    X(OPENSSL_sk_free)

// The library's functions, each looked up once and checked when the library was opened.
struct CryptoLibrary {
#define KEYSPLIT_CRYPTO_MEMBER(name) decltype(&::name) name = nullptr;
    KEYSPLIT_CRYPTO_FUNCTIONS(KEYSPLIT_CRYPTO_MEMBER)
#undef KEYSPLIT_CRYPTO_MEMBER
};

// Opens libcrypto (kCryptoSoname) at the first call and returns its functions; later calls
// return the same table, or the same failure. The library stays loaded until the process
// ends. On failure the reason is one line naming the library and the Debian package that
// provides it: "cryptographic library libcrypto.so.3 not found (Debian package libssl3)",
// "cryptographic library libcrypto.so.3 lacks <function> (Debian package libssl3)", or
// "cannot load the cryptographic library: " and the dynamic loader's reason.
std::expected<const CryptoLibrary*, std::string> cryptoLibrary();

// libcrypto's memory. When cryptoLibrary opens the library, before it has allocated
// anything, its allocations are routed through functions of this program: every block it
// frees is wiped first, and while a CryptoSecretScope lives its new blocks come from the
// locked, undumped pool behind SecretBytes (heap, wiped all the same, when the pool is full).
// So the OAEP encoding of a key, the big numbers it passes through and a KWP key schedule
// never lie in freed or swappable heap. A process in which libcrypto had already allocated
// (a PKCS#11 module linked with it, opened first) keeps libcrypto's own allocator:
// openPkcs11Module opens libcrypto before a module for that reason.
class CryptoSecretScope {
public:
    CryptoSecretScope() noexcept;
    ~CryptoSecretScope();
    CryptoSecretScope(const CryptoSecretScope&) = delete;
    CryptoSecretScope& operator=(const CryptoSecretScope&) = delete;
};

// Whether libcrypto's allocations go through the functions above (false before the library
// is opened, and where it had allocated before).
bool cryptoMemoryWiped() noexcept;

// Whether cryptoLibrary has opened the library in this process (for the programs' tests:
// a run that wraps nothing never loads it).
bool cryptoLibraryLoaded() noexcept;

}  // namespace keysplit::custody
