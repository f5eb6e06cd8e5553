// The formed key wrapped for a cloud KMS or payment HSM service (-wrap-for and the options
// with it), written to one file ready to upload, so that the key reaches the service with no
// clear copy anywhere: the service, scheme and options checked when they are read; the
// wrapping key (or certificate and its chain) read and judged, and the output file found
// free, before any component is read; the key's type and length checked as soon as the
// options, the forms or the first component give them; the file written last, all or
// nothing, with the run's record.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "custody/key_wrap.hpp"
#include "destination.hpp"
#include "keysplit/check_value.hpp"

namespace keysplit::combine {

enum class WrapService { awsKms, gcpKms, azureMhsm, awsPaymentCryptography };

// A scheme as a service names it, and what it does.
struct WrapScheme {
    std::string_view name;
    custody::OaepHash hash;
    bool withAesKey;           // OAEP of a fresh AES-256 key, then KWP of the key; else OAEP of the key
    std::size_t wrappingBits;  // the RSA size the scheme is for; 0: any
};

// The -wrap-* options as given.
struct WrapOptions {
    std::string_view service, keyFile, out, scheme, keyId, ca;
    bool anyGiven;  // any of them besides -wrap-for
};

struct WrapOutput {
    WrapService service;
    std::string_view serviceName;  // as the options name it
    const WrapScheme* scheme;
    std::string_view keyFile, out, keyId, ca;         // as given
    std::optional<custody::WrappingKey> wrappingKey;  // read by prepareWrap
};

// Checks the options: nothing without -wrap-for. Errors, each one line:
//   key wrap options (-wrap-key, -wrap-out, -wrap-scheme, -wrap-key-id, -wrap-ca) need -wrap-for
//   service (-wrap-for) not supported (should be aws-kms, gcp-kms, azure-mhsm or aws-payment-cryptography)
//   scheme (-wrap-scheme) X is not one of aws-kms's: RSAES_OAEP_SHA_256, RSAES_OAEP_SHA_1
//   wrapping key (-wrap-key) not specified
//   output file (-wrap-out) not specified
//   key identifier (-wrap-key-id) not specified: azure-mhsm names the key-exchange key by it
//   key identifier (-wrap-key-id) is for azure-mhsm only
//   CA (-wrap-ca) not specified: aws-payment-cryptography's certificate is verified up to it
//   CA (-wrap-ca) is for aws-payment-cryptography only
std::expected<std::optional<WrapOutput>, std::string> readWrapOptions(const WrapOptions& options);

// Before any component is read, nothing to do without -wrap-for: checks the key type when
// the options give it, that the output file does not exist and its directory takes files,
// and reads the wrapping key (or the certificate, verified up to the CA) and judges it.
// Errors, each one line naming the option:
//   key wrap (-wrap-for): <the key's refusal, as checkFits words it>
//   output file (-wrap-out) "out.bin" exists; nothing is written over
//   output file (-wrap-out): <custody::checkFormDirectory's error>
//   wrapping key (-wrap-key) "k.pem": <strerror>
//   wrapping key (-wrap-key): <custody::readWrappingKey's error>
//   wrapping key (-wrap-key): RSA-2048, but RSA_OAEP_3072_SHA256 is for RSA-3072
//   wrapping key certificate (-wrap-key): <custody::readWrappingCertificate's error>
//   CA (-wrap-ca) "ca.pem": <strerror>     CA (-wrap-ca): no certificate in PEM
//   key wrap (-wrap-for): <custody::cryptoLibrary's error>
std::expected<void, std::string> prepareWrap(std::optional<WrapOutput>& output, std::optional<KeyType> keyType);

// The wrap as a destination; `output` (given, prepared) outlives it. checkFits refuses a key
// the service does not take ("key wrap (-wrap-for): aws-kms takes AES-256 keys only, not
// TDES 2-key"); deliver wraps the key, writes the file (custody::writeFormFiles, the record
// written as its last step) and returns
//   "Key wrap: <service> <scheme> -> <file>  SHA-256 <hex of the file>  wrapping key SHA-256 <hex>\n"
// (the last: of the wrapping key's SubjectPublicKeyInfo, to compare with what the service
// shows) with the record's wrap_* fields.
std::unique_ptr<Destination> wrapDestination(const std::optional<WrapOutput>& output);
std::unique_ptr<Destination> wrapDestination(const std::optional<WrapOutput>&& output) = delete;

}  // namespace keysplit::combine
