/*
 * Turns the -wrap-* options into a checked plan, then wraps the formed key under an RSA public key
 * and writes it to one new file, laid out by service. The order matters: readWrapOptions picks
 * service and scheme from the constant tables, prepareWrap puts the wrapping key into the same
 * WrapOutput, and deliver then uses that key without testing that it is there. checkService is
 * asked again as more becomes known, zero standing for a key length or RSA size not known yet. The
 * destination remembers the file it wrote by device and inode, so that undo can tell it from
 * another at the same path.
 */
#include "wrap_output.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include "custody/base64.hpp"
#include "custody/form_files.hpp"
#include "custody/record.hpp"
#include "text/hex.hpp"
#include "text/json.hpp"
#include "text/quote.hpp"
#include "tool/descriptor.hpp"
#include "tool/option_answer.hpp"
#include "tool/system_calls.hpp"

namespace keysplit::combine {
namespace {

using custody::OaepHash;

// The views point at constants that last for the whole run, so a scheme pointer taken from here
// stays valid in WrapOutput.
struct Service {
    WrapService id;
    std::string_view name;
    std::span<const WrapScheme> schemes;  // the default first
};

constexpr WrapScheme kAwsKmsSchemes[] = {
    {"RSAES_OAEP_SHA_256", OaepHash::sha256, false, 0},
    {"RSAES_OAEP_SHA_1", OaepHash::sha1, false, 0},
};
// Each size must agree with the number in the row's name: prepareWrap compares it with the key it
// has read.
constexpr WrapScheme kGcpKmsSchemes[] = {
    {"RSA_OAEP_3072_SHA256_AES_256", OaepHash::sha256, true, 3072},
    {"RSA_OAEP_4096_SHA256_AES_256", OaepHash::sha256, true, 4096},
    {"RSA_OAEP_3072_SHA1_AES_256", OaepHash::sha1, true, 3072},
    {"RSA_OAEP_4096_SHA1_AES_256", OaepHash::sha1, true, 4096},
    {"RSA_OAEP_3072_SHA256", OaepHash::sha256, false, 3072},
    {"RSA_OAEP_4096_SHA256", OaepHash::sha256, false, 4096},
};
// The .byok file's wrap: OAEP with SHA-1 (and MGF1 with SHA-1), then KWP.
constexpr WrapScheme kAzureSchemes[] = {
    {"CKM_RSA_AES_KEY_WRAP", OaepHash::sha1, true, 0},
};
constexpr WrapScheme kPaymentSchemes[] = {
    {"RSA_OAEP_SHA_256", OaepHash::sha256, false, 0},
    {"RSA_OAEP_SHA_512", OaepHash::sha512, false, 0},
};

// A new service also needs a case in checkService and in deliver, whose switches have no default,
// and its name in readWrapOptions' error text, which is written out by hand.
constexpr std::array<Service, 4> kServices = {{
    {WrapService::awsKms, "aws-kms", kAwsKmsSchemes},
    {WrapService::gcpKms, "gcp-kms", kGcpKmsSchemes},
    {WrapService::azureMhsm, "azure-mhsm", kAzureSchemes},
    {WrapService::awsPaymentCryptography, "aws-payment-cryptography", kPaymentSchemes},
}};

// The RSA size AES-128 needs under AWS Payment Cryptography.
constexpr std::size_t kPaymentAesBits = 3072;
// Public keys and certificates are a few kilobytes.
constexpr std::size_t kMaxPublicFile = 1 << 20;

// "AES-256", "TDES 2-key", ...; the type alone when the length is not known yet.
std::string keyName(KeyType keyType, std::size_t keyLength) {
    // Lengths are in bytes: 32 gives "AES-256".
    if (keyType == KeyType::aes) return keyLength == 0 ? "AES" : "AES-" + std::to_string(8 * keyLength);
    switch (keyLength) {
        case 0:
            return "DES";
        case 8:
            return "single-length DES";
        case 16:
            return "TDES 2-key";
        case 24:
            return "TDES 3-key";
        default:
            return "DES";
    }
}

// Whether `service` takes a key of `keyType` and `keyLength` bytes (0: not known yet) when
// wrapped to an RSA key of `bits` (0: not known yet).
std::expected<void, std::string> checkService(const WrapOutput& output, KeyType keyType, std::size_t keyLength,
                                              std::size_t bits) {
    // `takes` lands between "takes" and "only", which is why the payment service's longer phrase
    // ends in a comma.
    const auto refuse = [&](std::string_view takes) -> std::expected<void, std::string> {
        return std::unexpected("key wrap (-wrap-for): " + std::string(output.serviceName) + " takes " +
                               std::string(takes) + " only, not " + keyName(keyType, keyLength));
    };
    const bool aes = keyType == KeyType::aes;
    switch (output.service) {
        case WrapService::awsKms:
            // An unknown length passes on the type alone, so an AES-128 key is refused here once
            // its length is known; deliver asks again with the real length.
            if (!aes || (keyLength != 0 && keyLength != 32)) return refuse("AES-256 keys");
            break;
        case WrapService::gcpKms:
            if (!aes || (keyLength != 0 && keyLength != 16 && keyLength != 32))
                return refuse("AES-128 and AES-256 keys");
            break;
        case WrapService::azureMhsm:
            if (!aes) return refuse("AES-128, AES-192 and AES-256 keys");
            break;
        case WrapService::awsPaymentCryptography:
            // AES must be 16 bytes; DES may be 16 or 24, so a single-length key of 8 is refused.
            if (aes ? (keyLength != 0 && keyLength != 16) : (keyLength != 0 && keyLength != 16 && keyLength != 24))
                return refuse("TDES 2-key and 3-key keys, and AES-128 under RSA-3072 or larger,");
            // This needs no key length, so a wrapping key that is too small is found before any
            // component is read: 2048 is refused, 3072 passes.
            if (aes && bits != 0 && bits < kPaymentAesBits)
                return std::unexpected(
                    "key wrap (-wrap-for): aws-payment-cryptography takes AES-128 under RSA-3072 "
                    "or larger only, not under RSA-" +
                    std::to_string(bits));
            break;
    }
    return {};
}

// The bytes of a file that holds no secret, or the system's reason.
std::expected<std::vector<std::uint8_t>, std::string> readPublicFile(std::string_view path) {
    // The path is copied because a view need not end in a null byte. O_NOCTTY keeps a terminal
    // device named by mistake from becoming the controlling terminal.
    const tool::Descriptor fd(tool::sys::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) return std::unexpected(std::string(std::strerror(errno)));
    std::vector<std::uint8_t> bytes;
    std::uint8_t buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        // A signal that comes before any data is no failure: the read is tried again.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::unexpected(std::string(std::strerror(errno)));
        if (got == 0) break;
        bytes.insert(bytes.end(), buffer, buffer + got);
        // Tested after each block, so an endless source such as a device is given up at most 4096
        // bytes past the limit; a file of exactly 1 MiB passes.
        if (bytes.size() > kMaxPublicFile) return std::unexpected(std::string("larger than 1 MiB"));
    }
    return bytes;
}

// The directory and the name of the output file.
struct Place {
    std::string dir;
    std::string name;
    // Tells "out.bin" from "./out.bin", which both have "." as directory, so that deliver can show
    // the path as it was typed.
    bool dirGiven;
};
// Splits at the last slash: "keys/out.bin" gives "keys" and "out.bin", and "/out.bin" gives "/"
// and "out.bin". A path ending in a slash gives an empty name, which prepareWrap refuses.
Place placeOf(std::string_view out) {
    const auto slash = out.rfind('/');
    if (slash == std::string_view::npos) return {".", std::string(out), false};
    return {slash == 0 ? "/" : std::string(out.substr(0, slash)), std::string(out.substr(slash + 1)), true};
}

class WrapDestination final : public Destination {
public:
    explicit WrapDestination(const std::optional<WrapOutput>& output) : output_(output) {}

    std::expected<void, std::string> checkFits(KeyType keyType, std::size_t keyLength) const override {
        // Before prepareWrap has read the wrapping key its size goes in as 0, so the question can
        // be asked at any time; the RSA limit is then left out.
        return checkService(*output_, keyType, keyLength, output_->wrappingKey ? output_->wrappingKey->bits : 0);
    }

    std::expected<SecretBytes, std::string> deliver(const SecretBytes& key, KeyType keyType,
                                                    Delivery& delivery) override {
        const WrapOutput& o = *output_;
        // The first check sure to have both the real key length and the real RSA size, made before
        // the record is touched or anything is wrapped.
        if (auto fits = checkFits(keyType, key.size()); !fits) return std::unexpected(fits.error());
        // These fields are set before the file is written because the record is committed from
        // within the write, in steps.finish; the file's own name and hash are added there.
        custody::RunRecord& record = delivery.record;
        record.wrapService = o.serviceName;
        record.wrapScheme = o.scheme->name;
        const std::string keySha256 = custody::sha256Hex(o.wrappingKey->publicKeyInfo);
        record.wrapKeySha256 = keySha256;
        record.wrapCertificateSubject = o.wrappingKey->subject;
        record.wrapCertificateSerial = o.wrappingKey->serial;
        // The scheme's hash serves OAEP in both branches; the flag decides whether RSA encrypts
        // the key itself or a fresh AES key that wraps it.
        const auto wrapped = o.scheme->withAesKey ? custody::rsaAesKeyWrap(*o.wrappingKey, o.scheme->hash, key)
                                                  : custody::oaepWrap(*o.wrappingKey, o.scheme->hash, key);
        if (!wrapped) return std::unexpected("key wrap (-wrap-for): " + wrapped.error());
        custody::FormFile file{placeOf(o.out).name, {}};
        switch (o.service) {
            case WrapService::awsKms:
            case WrapService::gcpKms:
                file.content.assign(wrapped->begin(), wrapped->end());
                break;
            case WrapService::azureMhsm: {
                text::JsonObject header;
                // `kid` is not empty here: readWrapOptions demands -wrap-key-id for this service.
                header.text("kid", o.keyId).text("alg", "dir").text("enc", o.scheme->name);
                text::JsonObject byok;
                // JSON cannot carry raw bytes, hence base64url for the ciphertext.
                byok.text("schema_version", "1.0.0")
                    .object("header", header)
                    .text("ciphertext", custody::encodeBase64Url(*wrapped))
                    .text("generator", "keysplit-combine " + std::string(tool::projectVersion()));
                const std::string json = byok.str() + "\n";
                file.content.assign(json.begin(), json.end());
                break;
            }
            case WrapService::awsPaymentCryptography:
                // Two digits a byte and one place for the newline, which the encoder does not
                // write: under RSA-3072 the 384 bytes of ciphertext make a file of 769.
                file.content.resize(2 * wrapped->size() + 1);
                text::encodeHexUpper(*wrapped, reinterpret_cast<char*>(file.content.data()));
                file.content.back() = '\n';
                break;
        }
        // Taken over the content as encoded, not over the raw ciphertext, so it matches a hash
        // made of the file itself.
        const std::string sha256 = custody::sha256Hex(file.content);
        const Place place = placeOf(o.out);
        std::string shown;
        // Remembers that the failure came from the record, whose error is then passed on as it is,
        // without blaming the output file.
        bool unrecorded = false;
        custody::FormSteps steps;
        // The record is the file's last step: a record that cannot be written removes it.
        steps.finish = [&](std::span<const std::string> paths) -> std::expected<void, std::string> {
            // Without a directory in the option the path comes back as "./out.bin"; the first two
            // characters are dropped to show "out.bin".
            shown = place.dirGiven || !paths[0].starts_with("./") ? paths[0] : paths[0].substr(2);
            record.wrapFile = shown;
            record.wrapFileSha256 = sha256;
            // Must follow the two assignments above, or the record would be committed without the
            // file's name and hash.
            auto recorded = delivery.commit();
            unrecorded = !recorded;
            return recorded;
        };
        const auto written = custody::writeFormFiles(place.dir, std::span(&file, 1), steps);
        if (!written)
            return std::unexpected(unrecorded ? written.error() : "output file (-wrap-out): " + written.error());
        // What undo removes: this file, as long as it is the one written here.
        struct stat st {};
        // Identity is taken from the path as given, without following a link, just as undo looks
        // it up later.
        if (tool::sys::fstatat(AT_FDCWD, std::string(o.out).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            written_ = Written{st.st_dev, st.st_ino, shown};
        const std::string line = "Key wrap: " + std::string(o.serviceName) + " " + std::string(o.scheme->name) +
                                 " -> " + shown + "  SHA-256 " + sha256 + "  wrapping key SHA-256 " + keySha256 + "\n";
        return SecretBytes(line.begin(), line.end());
    }

    // The file written is removed: a run undone leaves no key wrapped for a service.
    std::string undo(std::string why) override {
        if (!written_) return why;
        // Emptied as it is taken, so a second undo returns `why` unchanged and removes nothing.
        const Written file = *std::exchange(written_, std::nullopt);
        const std::string path(output_->out);
        struct stat st {};
        // The name alone proves nothing: if another file has since taken the path, its device or
        // inode differs, and it is left in place with a message.
        if (tool::sys::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_dev != file.device ||
            st.st_ino != file.inode)
            return why + "; the wrap file " + file.shown + " is no longer the one written: remove it by hand";
        if (tool::sys::unlinkat(AT_FDCWD, path.c_str(), 0) != 0)
            return why + "; removing the wrap file " + file.shown + " failed (" + std::strerror(errno) +
                   "): remove it by hand";
        const Place place = placeOf(output_->out);
        const tool::Descriptor dir(tool::sys::open(place.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // Flushes the directory so that the removal lasts through a crash. The result is not
        // looked at, as the file is already unlinked.
        if (dir.get() >= 0) tool::sys::fsync(dir.get());
        return why + "; the wrap file " + file.shown + " was removed";
    }

private:
    struct Written {
        dev_t device;
        ino_t inode;
        std::string shown;
    };
    // A reference, not a copy: a wrapping key that prepareWrap reads after this object is made is
    // seen here too.
    const std::optional<WrapOutput>& output_;
    std::optional<Written> written_;  // the file, until the run ends
};

}  // namespace

// Works on the option texts alone and opens no file. The result keeps views of those texts, so
// they must outlive it. Checks stop at the first fault, so their order decides which message a
// user with several faults sees.
std::expected<std::optional<WrapOutput>, std::string> readWrapOptions(const WrapOptions& o) {
    if (o.service.empty()) {
        if (o.anyGiven)
            return std::unexpected(std::string(
                "key wrap options (-wrap-key, -wrap-out, -wrap-scheme, -wrap-key-id, -wrap-ca) need -wrap-for"));
        return std::nullopt;
    }
    const Service* service = nullptr;
    for (const Service& s : kServices)
        if (s.name == o.service) service = &s;
    if (service == nullptr)
        return std::unexpected(std::string(
            "service (-wrap-for) not supported (should be aws-kms, gcp-kms, azure-mhsm or aws-payment-cryptography)"));
    const WrapScheme* scheme = &service->schemes[0];
    if (!o.scheme.empty()) {
        // The default is dropped first, so that a misspelt scheme is refused and not quietly
        // replaced by it. The loop runs to the end because the error lists every name.
        scheme = nullptr;
        std::string names;
        for (const WrapScheme& s : service->schemes) {
            if (s.name == o.scheme) scheme = &s;
            names += (names.empty() ? "" : ", ") + std::string(s.name);
        }
        if (scheme == nullptr)
            return std::unexpected("scheme (-wrap-scheme) " + text::quoteIfUnprintable(o.scheme) + " is not one of " +
                                   std::string(service->name) + "'s: " + names);
    }
    if (o.keyFile.empty()) return std::unexpected(std::string("wrapping key (-wrap-key) not specified"));
    if (o.out.empty()) return std::unexpected(std::string("output file (-wrap-out) not specified"));
    const bool azure = service->id == WrapService::azureMhsm;
    if (azure && o.keyId.empty())
        return std::unexpected(
            std::string("key identifier (-wrap-key-id) not specified: azure-mhsm names the key-exchange key by it"));
    // An option the service has no use for is refused, not ignored, so nobody believes it took
    // effect.
    if (!azure && !o.keyId.empty())
        return std::unexpected(std::string("key identifier (-wrap-key-id) is for azure-mhsm only"));
    const bool payment = service->id == WrapService::awsPaymentCryptography;
    if (payment && o.ca.empty())
        return std::unexpected(
            std::string("CA (-wrap-ca) not specified: aws-payment-cryptography's certificate is verified up to it"));
    if (!payment && !o.ca.empty())
        return std::unexpected(std::string("CA (-wrap-ca) is for aws-payment-cryptography only"));
    return WrapOutput{service->id, service->name, scheme, o.keyFile, o.out, o.keyId, o.ca, std::nullopt};
}

std::expected<void, std::string> prepareWrap(std::optional<WrapOutput>& output, std::optional<KeyType> keyType) {
    if (!output) return {};
    // With length and size both 0 this judges the type alone: a DES key for aws-kms is refused
    // before any file is touched.
    if (keyType)
        if (auto fits = checkService(*output, *keyType, 0, 0); !fits) return fits;
    // The output file first: nothing is read in vain for a file that could not be written.
    const Place place = placeOf(output->out);
    // Looks at the name without following links, so a symbolic link that leads nowhere still
    // counts as existing.
    struct stat st {};
    if (place.name.empty() ||
        tool::sys::fstatat(AT_FDCWD, std::string(output->out).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return std::unexpected("output file (-wrap-out) " + text::quote(output->out) +
                               (place.name.empty() ? " names no file" : " exists; nothing is written over"));
    if (auto free = custody::checkFormDirectory(place.dir, std::span(&place.name, 1)); !free)
        return std::unexpected("output file (-wrap-out): " + free.error());

    const auto file = readPublicFile(output->keyFile);
    if (!file) return std::unexpected("wrapping key (-wrap-key) " + text::quote(output->keyFile) + ": " + file.error());
    std::expected<custody::WrappingKey, std::string> key;
    if (output->service == WrapService::awsPaymentCryptography) {
        const auto ca = readPublicFile(output->ca);
        if (!ca) return std::unexpected("CA (-wrap-ca) " + text::quote(output->ca) + ": " + ca.error());
        auto certified = custody::readWrappingCertificate(*file, *ca);
        if (!certified) {
            // Two files went into that call; the fault tells which option the message should name.
            const custody::CertificateError& error = certified.error();
            return std::unexpected((error.fault == custody::CertificateFault::caFile
                                        ? "CA (-wrap-ca): "
                                        : "wrapping key certificate (-wrap-key): ") +
                                   error.message);
        }
        key = std::move(*certified);
    } else {
        key = custody::readWrappingKey(*file);
        if (!key) return std::unexpected("wrapping key (-wrap-key): " + key.error());
    }
    // The size must be equal, not just large enough: RSA-4096 is refused for RSA_OAEP_3072_SHA256.
    if (const std::size_t bits = output->scheme->wrappingBits; bits != 0 && key->bits != bits)
        return std::unexpected("wrapping key (-wrap-key): RSA-" + std::to_string(key->bits) + ", but " +
                               std::string(output->scheme->name) + " is for RSA-" + std::to_string(bits));
    // Asked again now that the RSA size is known: AES under RSA-2048 for aws-payment-cryptography
    // passes the first check and stops here.
    if (keyType)
        if (auto fits = checkService(*output, *keyType, 0, key->bits); !fits) return fits;
    // Stored last, so a wrapping key that is present in `output` has passed each check above.
    output->wrappingKey = std::move(*key);
    return {};
}

std::unique_ptr<Destination> wrapDestination(const std::optional<WrapOutput>& output) {
    return std::make_unique<WrapDestination>(output);
}

}  // namespace keysplit::combine
