/*
 * Reads RSA public keys and wraps other keys under them. A key may come bare, in a certificate or
 * as modulus and exponent; each way ends in checked, which refuses weak parameters and keeps the
 * key as DER in a WrappingKey. oaepWrap decodes that DER again when it encrypts, kwpWrap wraps
 * under an AES key, and rsaAesKeyWrap joins the two. libcrypto is reached through the function
 * table from cryptoLibrary, so each entry point fails with the loader's message when there is no
 * table. Objects it allocates are mostly held by Owned, and its error queue is turned into one
 * line by reason.
 */
#include "custody/key_wrap.hpp"

#include <climits>
#include <cstring>
#include <memory>
#include <string_view>

#include "custody/base64.hpp"
#include "custody/crypto_library.hpp"
#include "text/hex.hpp"

namespace keysplit::custody {
namespace {

using Library = const CryptoLibrary&;

// libcrypto's objects, each freed by its own function from the table.
template <class T, class R>
struct Freed {
    // R is the return type of the free function, since BIO_free returns an int where most others
    // return nothing; the result is dropped.
    R (*free)(T*);
    void operator()(T* p) const noexcept {
        if (p != nullptr) static_cast<void>(free(p));
    }
};
template <class T, class R = void>
using Owned = std::unique_ptr<T, Freed<T, R>>;

template <class T, class R>
Owned<T, R> own(T* p, R (*free)(T*)) {
    // T and R are deduced from the arguments. A null pointer may be passed, so callers test the
    // owner after the call instead of the raw result.
    return Owned<T, R>(p, Freed<T, R>{free});
}

// The reason of libcrypto's latest error, its queue emptied; `otherwise` when it has none.
std::string reason(Library crypto, std::string_view otherwise) {
    unsigned long last = 0;
    // The queue hands out its oldest error first, so it is drained to the end to reach the latest.
    // Emptying it also keeps these errors from being reported for a later failure.
    for (unsigned long e = crypto.ERR_get_error(); e != 0; e = crypto.ERR_get_error()) last = e;
    if (last == 0) return std::string(otherwise);
    char text[256] = {};
    crypto.ERR_error_string_n(last, text, sizeof text);
    // "error:0200006E:rsa routines::data too large for key size": the words after the last colon.
    const std::string_view all(text);
    const auto colon = all.rfind(':');
    return std::string(colon == std::string_view::npos ? all : all.substr(colon + 1));
}

Owned<BIO, int> memory(Library crypto, std::span<const std::uint8_t> bytes) {
    // The BIO reads the caller's bytes in place without copying them, so they must outlive it.
    return own(crypto.BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())), crypto.BIO_free);
}

bool looksLikePem(std::span<const std::uint8_t> bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // The marker may stand anywhere, so text in front of the first PEM block does no harm.
    return text.find("-----BEGIN ") != std::string_view::npos;
}

// Checks `key` and keeps its SubjectPublicKeyInfo.
std::expected<WrappingKey, std::string> checked(Library crypto, EVP_PKEY* key) {
    // The id for RSA-PSS keys is a different one, so a key restricted to signatures is refused
    // here too.
    if (crypto.EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return std::unexpected(std::string("not an RSA key"));
    const int bits = crypto.EVP_PKEY_get_bits(key);
    if (bits < static_cast<int>(kMinWrappingKeyBits))
        return std::unexpected("RSA-" + std::to_string(bits) + " is under " + std::to_string(kMinWrappingKeyBits) +
                               " bits");
    // The public exponent: e = 1 leaves the OAEP encoding in clear, and small or even ones
    // are what no sound key generator makes.
    BIGNUM* exponent = nullptr;
    // With a null pointer passed in, the call allocates the number, and it is this function's to
    // free. Everything needed from it is read before BN_free, so the returns below have nothing to
    // release.
    if (crypto.EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &exponent) != 1 || exponent == nullptr)
        return std::unexpected("public key: " + reason(crypto, "no public exponent"));
    const bool odd = crypto.BN_is_odd(exponent) == 1;
    const int exponentBits = crypto.BN_num_bits(exponent);
    const BN_ULONG value = crypto.BN_get_word(exponent);
    crypto.BN_free(exponent);
    if (!odd) return std::unexpected(std::string("public exponent is even"));
    // The bit count guards the comparison: BN_get_word gives all ones for a number too large for a
    // word. An exponent of 3 has 2 bits and is compared by value; one of 18 bits or more passes
    // without it.
    if (exponentBits <= 17 && value < kMinPublicExponent)
        return std::unexpected("public exponent " + std::to_string(value) + " is under " +
                               std::to_string(kMinPublicExponent));
    WrappingKey wrapping;
    wrapping.bits = static_cast<std::size_t>(bits);
    // The first call, without a buffer, returns the length. The second writes the bytes and moves
    // its pointer past them, so it is given a copy of the pointer.
    const int size = crypto.i2d_PUBKEY(key, nullptr);
    if (size <= 0) return std::unexpected("public key: " + reason(crypto, "cannot be encoded"));
    wrapping.publicKeyInfo.resize(static_cast<std::size_t>(size));
    unsigned char* at = wrapping.publicKeyInfo.data();
    crypto.i2d_PUBKEY(key, &at);
    return wrapping;
}

std::expected<WrappingKey, std::string> readKeyIn(Library crypto, std::span<const std::uint8_t> file) {
    // Input with a PEM marker is tried as PEM alone. Anything else is tried as DER and then as
    // base64 of DER.
    if (looksLikePem(file)) {
        const auto bio = memory(crypto, file);
        const auto key = own(crypto.PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), crypto.EVP_PKEY_free);
        if (key) return checked(crypto, key.get());
    } else {
        const unsigned char* at = file.data();
        auto key = own(crypto.d2i_PUBKEY(nullptr, &at, static_cast<long>(file.size())), crypto.EVP_PKEY_free);
        // d2i_PUBKEY stops at the end of the structure, so the pointer shows whether bytes follow
        // it. A key with trailing bytes counts as not read, both here and after the base64
        // decoding.
        if (!key || at != file.data() + file.size()) {
            key.reset();
            const auto decoded =
                decodeBase64(std::string_view(reinterpret_cast<const char*>(file.data()), file.size()));
            if (decoded) {
                at = decoded->data();
                key = own(crypto.d2i_PUBKEY(nullptr, &at, static_cast<long>(decoded->size())), crypto.EVP_PKEY_free);
                if (key && at != decoded->data() + decoded->size()) key.reset();
            }
        }
        if (key) return checked(crypto, key.get());
    }
    // Failed attempts leave their errors in the queue; without this, reason could report them for
    // a later, unrelated failure.
    crypto.ERR_clear_error();
    return std::unexpected(std::string("not a public key (PEM, DER or base64 DER)"));
}

// Every certificate in PEM `bytes`, in order.
using CertificateList = std::vector<Owned<X509>>;
CertificateList readCertificates(Library crypto, std::span<const std::uint8_t> bytes) {
    CertificateList certificates;
    const auto bio = memory(crypto, bytes);
    // Ends at the first null, which comes at the end of the input or at a block that can't be
    // read; the certificates read before it are kept.
    while (X509* certificate = crypto.PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr))
        certificates.push_back(own(certificate, crypto.X509_free));
    crypto.ERR_clear_error();  // the end of the input, read as an error
    return certificates;
}

// The digests belong to libcrypto and are not freed by callers. The null after the switch is
// reached only by a value that is none of the enumerators.
const EVP_MD* digest(Library crypto, OaepHash hash) {
    switch (hash) {
        case OaepHash::sha1:
            return crypto.EVP_sha1();
        case OaepHash::sha256:
            return crypto.EVP_sha256();
        case OaepHash::sha512:
            return crypto.EVP_sha512();
    }
    return nullptr;
}

// DER: a tag and its length, then `content`.
void appendDer(std::vector<std::uint8_t>& out, std::uint8_t tag, std::span<const std::uint8_t> content) {
    out.push_back(tag);
    const std::size_t n = content.size();
    // Up to 127 the length is a single byte. Above that, a first byte of 0x80 plus the number of
    // length bytes comes before them, high byte first: 300 is 0x012C and becomes 82 01 2C.
    if (n < 0x80) {
        out.push_back(static_cast<std::uint8_t>(n));
    } else {
        int bytes = 0;
        for (std::size_t v = n; v != 0; v >>= 8) ++bytes;
        out.push_back(static_cast<std::uint8_t>(0x80 | bytes));
        for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    }
    out.insert(out.end(), content.begin(), content.end());
}

// A DER INTEGER of the unsigned big-endian `value`: leading zeros dropped, one put back
// where the top bit would make it negative.
void appendDerUnsigned(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> value) {
    while (value.size() > 1 && value[0] == 0) value = value.subspan(1);
    std::vector<std::uint8_t> content;
    // 65537 (01 00 01) is written as 02 03 01 00 01, while a value starting with C5 gets 00 in
    // front. An empty value becomes the integer 0.
    if (value.empty() || (value[0] & 0x80) != 0) content.push_back(0);
    content.insert(content.end(), value.begin(), value.end());
    appendDer(out, 0x02, content);
}

}  // namespace

std::expected<WrappingKey, std::string> readWrappingKey(std::span<const std::uint8_t> file) {
    const auto crypto = cryptoLibrary();
    if (!crypto) return std::unexpected(crypto.error());
    return readKeyIn(**crypto, file);
}

std::expected<WrappingKey, CertificateError> readWrappingCertificate(std::span<const std::uint8_t> file,
                                                                     std::span<const std::uint8_t> ca) {
    // Faults are laid to the certificate unless the caller names the CA file, so that the message
    // can be tied to the right input.
    const auto refuse = [](std::string message, CertificateFault fault = CertificateFault::certificate) {
        return std::unexpected(CertificateError{fault, std::move(message)});
    };
    const auto opened = cryptoLibrary();
    if (!opened) return refuse(opened.error());
    Library crypto = **opened;
    CertificateList chain;
    // The file may be PEM or base64 of a whole PEM text. The first certificate is taken as the
    // wrapping key's own, and the order of the rest is left to the verification.
    if (looksLikePem(file)) {
        chain = readCertificates(crypto, file);
    } else if (const auto pem = decodeBase64(std::string_view(reinterpret_cast<const char*>(file.data()), file.size()));
               pem && looksLikePem(*pem)) {
        chain = readCertificates(crypto, *pem);
    }
    if (chain.empty()) return refuse("no certificate in PEM");
    const CertificateList roots = readCertificates(crypto, ca);
    if (roots.empty()) return refuse("no certificate in PEM", CertificateFault::caFile);

    // The context is declared last and so is freed first, while the store and stack it points to
    // still exist. Freeing the stack leaves its certificates alone: chain owns them and outlives
    // it.
    const auto store = own(crypto.X509_STORE_new(), crypto.X509_STORE_free);
    const auto untrusted = own(crypto.OPENSSL_sk_new_null(), crypto.OPENSSL_sk_free);
    const auto context = own(crypto.X509_STORE_CTX_new(), crypto.X509_STORE_CTX_free);
    if (!store || !untrusted || !context) return refuse("certificate: " + reason(crypto, "out of memory"));
    for (const auto& root : roots)
        if (crypto.X509_STORE_add_cert(store.get(), root.get()) != 1)
            return refuse(reason(crypto, "cannot be used"), CertificateFault::caFile);
    // The certificates after the first may help to build a path but give no trust themselves;
    // trust comes from the roots in the store.
    for (std::size_t i = 1; i < chain.size(); ++i)
        if (crypto.OPENSSL_sk_push(untrusted.get(), chain[i].get()) <= 0)
            return refuse("certificate: " + reason(crypto, "out of memory"));
    if (crypto.X509_STORE_CTX_init(context.get(), store.get(), chain[0].get(),
                                   reinterpret_cast<STACK_OF(X509)*>(untrusted.get())) != 1)
        return refuse("certificate: " + reason(crypto, "cannot be verified"));
    if (crypto.X509_verify_cert(context.get()) != 1) {
        const int error = crypto.X509_STORE_CTX_get_error(context.get());
        // The reason is taken from the context, so what the verification left in the error queue
        // is dropped.
        crypto.ERR_clear_error();
        return refuse(std::string("does not chain to the CA: ") + crypto.X509_verify_cert_error_string(error));
    }
    // A wrapping key's certificate is a leaf issued by a CA of the file: neither a CA itself
    // nor its own trust anchor.
    const std::uint32_t flags = crypto.X509_get_extension_flags(chain[0].get());
    // Borrowed from the context, so it is not freed here. A leaf directly under its root gives a
    // chain of 2; a count of 1 means the certificate served as its own anchor.
    const auto* verified = reinterpret_cast<const OPENSSL_STACK*>(crypto.X509_STORE_CTX_get0_chain(context.get()));
    if ((flags & EXFLAG_SS) != 0 || verified == nullptr || crypto.OPENSSL_sk_num(verified) < 2)
        return refuse("is its own root, not a certificate the CA issued");
    if ((flags & EXFLAG_CA) != 0) return refuse("is a CA certificate (CA:TRUE), not a leaf");
    // Without a key usage extension a certificate's key may be used for anything.
    if ((crypto.X509_get_key_usage(chain[0].get()) & KU_KEY_ENCIPHERMENT) == 0)
        return refuse("lacks key encipherment use");
    // Also borrowed: the key belongs to the certificate, and checked copies out what it keeps.
    EVP_PKEY* key = crypto.X509_get0_pubkey(chain[0].get());
    if (key == nullptr) return refuse("certificate: " + reason(crypto, "no public key"));
    // The certificate's key meets the same rules of type, size and exponent as a bare one.
    auto wrapping = checked(crypto, key);
    if (!wrapping) return refuse(std::move(wrapping.error()));
    char subject[512] = {};
    // Writes at most the buffer's size, its terminating null included, so a very long subject is
    // cut short.
    crypto.X509_NAME_oneline(crypto.X509_get_subject_name(chain[0].get()), subject, sizeof subject);
    wrapping->subject = subject;
    const ASN1_INTEGER* serial = crypto.X509_get0_serialNumber(chain[0].get());
    const int length = crypto.ASN1_STRING_length(serial);
    // Two digits for each byte, leading zeros kept: the bytes 0A 1B become "0A1B".
    wrapping->serial.resize(2 * static_cast<std::size_t>(length));
    text::encodeHexUpper({crypto.ASN1_STRING_get0_data(serial), static_cast<std::size_t>(length)},
                         wrapping->serial.data());
    return std::move(*wrapping);
}

std::expected<WrappingKey, std::string> rsaWrappingKey(std::span<const std::uint8_t> modulus,
                                                       std::span<const std::uint8_t> exponent) {
    // SubjectPublicKeyInfo { AlgorithmIdentifier { rsaEncryption, NULL },
    //                        BIT STRING { RSAPublicKey { modulus, publicExponent } } }
    static constexpr std::uint8_t kRsaAlgorithm[] = {0x30, 0x0d, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86,
                                                     0xf7, 0x0d, 0x01, 0x01, 0x01, 0x05, 0x00};
    // Built from the inside out, as each DER header needs the length of what it encloses. For a
    // 2048-bit modulus with its top bit set and exponent 65537, the integers take 261 + 5 = 266
    // bytes, the inner sequence 270, the bit string 275 and the whole 294.
    std::vector<std::uint8_t> integers;
    appendDerUnsigned(integers, modulus);
    appendDerUnsigned(integers, exponent);
    std::vector<std::uint8_t> bits{0x00};  // no unused bits
    appendDer(bits, 0x30, integers);
    std::vector<std::uint8_t> info(std::begin(kRsaAlgorithm), std::end(kRsaAlgorithm));
    appendDer(info, 0x03, bits);
    std::vector<std::uint8_t> der;
    appendDer(der, 0x30, info);
    // Reading the result back through the common path applies the same checks as for a key from a
    // file, and leaves the encoding to libcrypto's own form.
    return readWrappingKey(der);
}

std::expected<std::vector<std::uint8_t>, std::string> oaepWrap(const WrappingKey& to, OaepHash hash,
                                                               const SecretBytes& key) {
    const auto opened = cryptoLibrary();
    if (!opened) return std::unexpected(opened.error());
    Library crypto = **opened;
    const CryptoSecretScope secrets;  // the encoded key and the numbers it becomes
    // A copy of the pointer, because d2i_PUBKEY moves it forward.
    const unsigned char* at = to.publicKeyInfo.data();
    const auto publicKey =
        own(crypto.d2i_PUBKEY(nullptr, &at, static_cast<long>(to.publicKeyInfo.size())), crypto.EVP_PKEY_free);
    if (!publicKey) return std::unexpected("RSA-OAEP: " + reason(crypto, "not a public key"));
    const auto context = own(crypto.EVP_PKEY_CTX_new(publicKey.get(), nullptr), crypto.EVP_PKEY_CTX_free);
    const EVP_MD* md = digest(crypto, hash);
    // The operation must be initialised before its padding is set, and the padding before the OAEP
    // hashes. The same hash serves for the label and for MGF1, so the unwrapping side must use it
    // for both. The tests are for <= 0 because these calls can also return negative values.
    if (!context || crypto.EVP_PKEY_encrypt_init(context.get()) <= 0 ||
        crypto.EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
        crypto.EVP_PKEY_CTX_set_rsa_oaep_md(context.get(), md) <= 0 ||
        crypto.EVP_PKEY_CTX_set_rsa_mgf1_md(context.get(), md) <= 0)
        return std::unexpected("RSA-OAEP: " + reason(crypto, "cannot be set up"));
    std::size_t size = 0;
    // Without an output buffer this reports the space needed. OAEP takes at most the modulus
    // length less twice the hash length less 2: for RSA-2048 that is 190 bytes with SHA-256 and
    // 126 with SHA-512. A longer key fails with libcrypto's reason.
    if (crypto.EVP_PKEY_encrypt(context.get(), nullptr, &size, key.data(), key.size()) <= 0)
        return std::unexpected("RSA-OAEP: " + reason(crypto, "cannot encrypt"));
    std::vector<std::uint8_t> out(size);
    if (crypto.EVP_PKEY_encrypt(context.get(), out.data(), &size, key.data(), key.size()) <= 0)
        return std::unexpected("RSA-OAEP: " + reason(crypto, "cannot encrypt"));
    // The second call puts the length really written into size; the first gave an upper bound.
    out.resize(size);
    return out;
}

std::expected<std::vector<std::uint8_t>, std::string> kwpWrap(const SecretBytes& kek, const SecretBytes& key) {
    const auto opened = cryptoLibrary();
    if (!opened) return std::unexpected(opened.error());
    Library crypto = **opened;
    // The length of the wrapping key picks the AES variant; any length but 16, 24 or 32 bytes is
    // refused below.
    const EVP_CIPHER* cipher = kek.size() == 16   ? crypto.EVP_aes_128_wrap_pad()
                               : kek.size() == 24 ? crypto.EVP_aes_192_wrap_pad()
                               : kek.size() == 32 ? crypto.EVP_aes_256_wrap_pad()
                                                  : nullptr;
    if (cipher == nullptr) return std::unexpected("KWP: a " + std::to_string(kek.size()) + "-byte key is no AES key");
    // The upper bound keeps the cast to int further down, and the output length, within range. An
    // empty key is refused by the same test.
    if (key.empty() || key.size() > INT_MAX - 16) return std::unexpected(std::string("KWP: nothing to wrap"));
    const CryptoSecretScope secrets;  // the key schedule and the blocks
    // The key schedule lives in the context, which its free cleanses.
    const auto context = own(crypto.EVP_CIPHER_CTX_new(), crypto.EVP_CIPHER_CTX_free);
    if (!context) return std::unexpected("KWP: " + reason(crypto, "out of memory"));
    // Must come before the init: libcrypto refuses a wrap cipher in a context without this flag.
    crypto.EVP_CIPHER_CTX_set_flags(context.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    // No IV given: the wrap's own, A65959A6 and the length.
    if (crypto.EVP_EncryptInit_ex(context.get(), cipher, nullptr, kek.data(), nullptr) != 1)
        return std::unexpected("KWP: " + reason(crypto, "cannot be set up"));
    // The key's length rounded up to a multiple of 8, plus 16, which is more than the 8 bytes the
    // wrap adds: a 32-byte key gets 48 bytes of room and fills 40, a 5-byte key gets 24 and fills
    // 16.
    std::vector<std::uint8_t> out((key.size() + 7) / 8 * 8 + 16);
    int written = 0;
    int last = 0;
    // The whole key goes in with one update, since this mode wraps its input as a unit and can't
    // be fed piece by piece.
    if (crypto.EVP_EncryptUpdate(context.get(), out.data(), &written, key.data(), static_cast<int>(key.size())) != 1 ||
        crypto.EVP_EncryptFinal_ex(context.get(), out.data() + written, &last) != 1)
        return std::unexpected("KWP: " + reason(crypto, "cannot wrap"));
    out.resize(static_cast<std::size_t>(written + last));
    return out;
}

std::expected<std::vector<std::uint8_t>, std::string> rsaAesKeyWrap(const WrappingKey& to, OaepHash hash,
                                                                    const SecretBytes& key,
                                                                    const RandomSource& random) {
    // A new AES-256 key for each call. RSA encrypts just these 32 bytes, so the key being wrapped
    // may be longer than OAEP could take.
    SecretBytes fresh(32);
    // A failing random source ends the call before anything is encrypted, so the buffer's initial
    // content is not used as a key.
    if (auto drawn = random(fresh); !drawn) return std::unexpected("fresh AES key: " + drawn.error());
    auto wrapped = oaepWrap(to, hash, fresh);
    if (!wrapped) return wrapped;
    const auto tail = kwpWrap(fresh, key);
    if (!tail) return std::unexpected(tail.error());
    // The OAEP part comes first and is as long as the modulus, which tells the receiver where to
    // split: under RSA-2048 a 32-byte key gives 256 + 40 = 296 bytes.
    wrapped->insert(wrapped->end(), tail->begin(), tail->end());
    return wrapped;
}

}  // namespace keysplit::custody
