// The files -wrap-key and -wrap-ca name, as keysplit-combine reads them: a public key (PEM,
// DER, or DER as base64 text) or a certificate (PEM, or PEM as base64 text) and the CA it is
// verified up to.
//
// Input layout: the first byte picks what the rest is.
//   bit 0 clear: a public key file, read as -wrap-key reads one without -wrap-ca.
//   bit 0 set: a certificate file, read as -wrap-key reads one with -wrap-ca; the CA file is
//     the same bytes (so that a self-signed certificate verifies against itself).
// Before libcrypto sees anything, base64 text is decoded here: every input is decoded too,
// and what decodes must encode back to the same characters (blanks and '=' dropped; the last
// character may differ in the bits that no byte holds), and the URL-safe encoding of it
// must decode back to it.
// Checks: a key read is RSA of at least 2048 bits with its SubjectPublicKeyInfo; every
// refusal is one of the known kinds below (a new kind is a fault until it is added).
// A violation aborts, which is what libFuzzer (and the replay driver) catch.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "custody/base64.hpp"
#include "custody/key_wrap.hpp"

namespace {

// What a reading may answer. A new refusal of the readers is one line here.
constexpr std::array<std::string_view, 13> kRefusals = {
    "not a public key (PEM, DER or base64 DER)",
    "not an RSA key",
    "RSA-",  // "RSA-1024 is under 2048 bits"
    "no certificate in PEM",
    "CA file: ",
    "does not chain to the CA: ",
    "lacks key encipherment use",
    "certificate: ",
    "public key: ",
    "public exponent ",  // "public exponent is even", "public exponent 3 is under 65537"
    "is its own root, not a certificate the CA issued",
    "is a CA certificate (CA:TRUE), not a leaf",
    "cryptographic library ",  // not installed: "... not found (Debian package ...)"
};

[[noreturn]] void fault(std::string_view what, std::string_view detail) {
    std::fprintf(stderr, "fuzz_wrap_key: %.*s\n--- %.*s\n", static_cast<int>(what.size()), what.data(),
                 static_cast<int>(detail.size()), detail.data());
    std::abort();
}

std::string standardBase64(std::span<const std::uint8_t> bytes) {
    static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(v >> shift) & 63];
    }
    if (const std::size_t left = bytes.size() - i; left > 0) {
        std::uint32_t v = std::uint32_t{bytes[i]} << 16;
        if (left == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        if (left == 2) out += kAlphabet[(v >> 6) & 63];
    }
    return out;
}

void checkBase64(std::string_view text) {
    const auto decoded = keysplit::custody::decodeBase64(text);
    if (!decoded) {
        const std::string& e = decoded.error();
        if (!e.starts_with("base64: invalid character at offset ") && e != "base64: cut short" &&
            e != "base64: nothing to decode")
            fault("an unknown refusal of base64", e);
        return;
    }
    std::string given;
    for (const char c : text)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '=') given += c;
    const std::string again = standardBase64(*decoded);
    if (again.size() != given.size() || again.substr(0, again.size() - 1) != given.substr(0, given.size() - 1))
        fault("base64 decoded to bytes that encode to other text", given + "\n--- encoded again:\n" + again);
    std::string url = keysplit::custody::encodeBase64Url(*decoded);
    std::replace(url.begin(), url.end(), '-', '+');
    std::replace(url.begin(), url.end(), '_', '/');
    if (keysplit::custody::decodeBase64(url) != decoded) fault("URL-safe base64 that does not decode back", url);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::span<const std::uint8_t> file(data + 1, size - 1);
    checkBase64(std::string_view(reinterpret_cast<const char*>(file.data()), file.size()));
    std::expected<keysplit::custody::WrappingKey, std::string> key = std::unexpected(std::string());
    if ((data[0] & 1) != 0) {
        auto certified = keysplit::custody::readWrappingCertificate(file, file);
        if (certified)
            key = std::move(*certified);
        else
            key = std::unexpected(std::move(certified.error().message));
    } else {
        key = keysplit::custody::readWrappingKey(file);
    }
    if (!key) {
        const std::string& e = key.error();
        if (std::none_of(kRefusals.begin(), kRefusals.end(), [&](std::string_view r) { return e.starts_with(r); }))
            fault("an unknown kind of refusal (add its shape to the table)", e);
        if (e.find('\n') != std::string::npos) fault("a refusal of more than one line", e);
        return 0;
    }
    if (key->bits < keysplit::custody::kMinWrappingKeyBits) fault("a wrapping key under the smallest size", "");
    if (key->publicKeyInfo.empty() || key->publicKeyInfo[0] != 0x30)
        fault("a wrapping key without its SubjectPublicKeyInfo", "");
    return 0;
}
