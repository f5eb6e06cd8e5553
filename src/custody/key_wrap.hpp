// A key wrapped to an RSA public key, as cloud KMS and payment HSM services and PKCS#11
// tokens take it: RSA-OAEP of the key itself, or RSA-OAEP of a fresh AES-256 key followed by
// that key's wrap of the key with padding (RFC 5649, "KWP"), the layout of PKCS#11's
// CKM_RSA_AES_KEY_WRAP. OAEP labels are empty and MGF1 uses the OAEP hash. Everything here
// runs in libcrypto (crypto_library.hpp), opened at the first call; a key goes in as
// SecretBytes, only wrapped bytes come out, and what libcrypto allocates meanwhile comes from
// the locked pool and is wiped when freed (CryptoSecretScope).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "keysplit/part_code.hpp"
#include "keysplit/secret_bytes.hpp"

namespace keysplit::custody {

enum class OaepHash { sha1, sha256, sha512 };

// The smallest RSA modulus a key is wrapped to.
inline constexpr std::size_t kMinWrappingKeyBits = 2048;

// The smallest public exponent of a wrapping key (F4); the exponent must be odd too.
inline constexpr unsigned long kMinPublicExponent = 65537;

// An RSA public key a key may be wrapped to, checked: RSA, at least kMinWrappingKeyBits, an
// odd public exponent of at least kMinPublicExponent.
struct WrappingKey {
    std::vector<std::uint8_t> publicKeyInfo;  // its SubjectPublicKeyInfo, DER
    std::size_t bits = 0;                     // the modulus's size
    std::string subject;                      // of its certificate, one line; empty without one
    std::string serial;                       // of its certificate, upper-case hex; empty without one
};

// Reads a public key from the bytes of a file: a SubjectPublicKeyInfo in PEM ("-----BEGIN
// PUBLIC KEY-----"), in DER, or in DER as base64 text (the way AWS KMS returns it). Errors:
//   "not a public key (PEM, DER or base64 DER)"
//   "not an RSA key"
//   "RSA-1024 is under 2048 bits"
//   "public exponent 3 is under 65537"
//   "public exponent is even"
std::expected<WrappingKey, std::string> readWrappingKey(std::span<const std::uint8_t> file);

// What a certificate's refusal is about, for a caller to name the file at fault: the CA
// file, or the certificate itself (its chain, its key, or the library that reads them).
enum class CertificateFault { certificate, caFile };
struct CertificateError {
    CertificateFault fault;
    std::string message;
};

// Reads the certificate at the head of `file` (PEM, or PEM as base64 text, the way AWS
// Payment Cryptography returns it; intermediate certificates may follow it) and verifies it
// up to a root in `ca` (PEM, one certificate or more) at the present time, then takes its
// public key as readWrappingKey does. Errors, all CertificateFault::certificate but those
// marked caFile:
//   "no certificate in PEM"                          (of `file`)
//   "no certificate in PEM"                          (caFile)
//   "<libcrypto's reason>"                           (caFile: a CA it cannot take)
//   "does not chain to the CA: <libcrypto's reason>" ("certificate has expired", "unable to
//                                                     get local issuer certificate", ...)
//   "is its own root, not a certificate the CA issued" (self-signed, or itself in the CA file)
//   "is a CA certificate (CA:TRUE), not a leaf"
//   "lacks key encipherment use"                     (a key usage extension without it)
//   readWrappingKey's errors of the key itself ("not an RSA key", "RSA-N is under 2048
//   bits", the public exponent's)
std::expected<WrappingKey, CertificateError> readWrappingCertificate(std::span<const std::uint8_t> file,
                                                                     std::span<const std::uint8_t> ca);

// The public key of a modulus and public exponent as a token gives them (big-endian, as
// CKA_MODULUS and CKA_PUBLIC_EXPONENT). Errors as readWrappingKey's.
std::expected<WrappingKey, std::string> rsaWrappingKey(std::span<const std::uint8_t> modulus,
                                                       std::span<const std::uint8_t> exponent);

// RSA-OAEP of `key` to `to` with `hash` (for OAEP and MGF1) and an empty label: as many
// bytes as the modulus. Errors: "RSA-OAEP: <libcrypto's reason>", or the library's.
std::expected<std::vector<std::uint8_t>, std::string> oaepWrap(const WrappingKey& to, OaepHash hash,
                                                               const SecretBytes& key);

// RFC 5649 key wrap with padding of `key` (1 byte or more) under the AES key `kek` (16, 24
// or 32 bytes), with the RFC's alternative initial value A65959A6: 8 bytes more than `key`
// rounded up to 8. Errors: "KWP: <libcrypto's reason>", or the library's.
std::expected<std::vector<std::uint8_t>, std::string> kwpWrap(const SecretBytes& kek, const SecretBytes& key);

// RSA-OAEP of a fresh AES-256 key, drawn from `random` into locked memory, followed by KWP
// of `key` under it (CKM_RSA_AES_KEY_WRAP); the fresh key is wiped before this returns.
// Errors: oaepWrap's and kwpWrap's, "fresh AES key: <random's error>".
std::expected<std::vector<std::uint8_t>, std::string> rsaAesKeyWrap(const WrappingKey& to, OaepHash hash,
                                                                    const SecretBytes& key,
                                                                    const RandomSource& random = systemRandom);

}  // namespace keysplit::custody
