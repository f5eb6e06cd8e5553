// Splits a key through the installed library and checks the result: the parts XOR to the
// key, every part MAC is cut from that part's encryption, the key MAC is the known one,
// and an output range resolves as documented. Exits 0 when everything holds.
#include <keysplit/cipher.hpp>
#include <keysplit/part_code.hpp>

#include <array>
#include <cstdint>
#include <cstdio>
#include <span>

namespace {

// The AES-128 key of NIST SP 800-38A, F.2.1.
constexpr std::array<std::uint8_t, 16> kKey{0x2B, 0x7E, 0x15, 0x16, 0x28, 0xAE, 0xD2, 0xA6,
                                            0xAB, 0xF7, 0x15, 0x88, 0x09, 0xCF, 0x4F, 0x3C};

// The key encrypted under itself with AES-128-CBC from a zero IV, first 4 bytes, from:
//   printf %s 2B7E151628AED2A6ABF7158809CF4F3C | xxd -r -p |
//     openssl enc -aes-128-cbc -nopad -K 2B7E151628AED2A6ABF7158809CF4F3C \
//       -iv 00000000000000000000000000000000 | xxd -p -u
//   7F3591D36FD517A37B6DE9E0DF934B7A
constexpr std::array<std::uint8_t, 4> kKeyMac{0x7F, 0x35, 0x91, 0xD3};

int failures = 0;

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "install consumer: %s\n", what);
        ++failures;
    }
}

bool equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return false;
    return true;
}

}  // namespace

int main() {
    const auto codes = keysplit::generatePartCode(3, false, kKey, {}, "aes", "cbc", "4");
    if (!codes) {
        std::fprintf(stderr, "install consumer: generatePartCode failed: %s\n", codes.error().c_str());
        return 1;
    }
    check(codes->parts.size() == 3 && codes->partMacs.size() == 3, "three parts and three part MACs");
    std::array<std::uint8_t, 16> combined{};
    for (const auto& part : codes->parts) {
        check(part.size() == kKey.size(), "every part is as long as the key");
        for (std::size_t i = 0; i < combined.size() && i < part.size(); ++i) combined[i] ^= part[i];
    }
    check(equal(combined, kKey), "the parts XOR to the key");
    for (std::size_t i = 0; i < codes->parts.size() && i < codes->partMacs.size(); ++i) {
        const auto encrypted = keysplit::encryptBytesWithBlockAndMode(false, codes->parts[i], {}, "AES", "CBC");
        check(encrypted && encrypted->size() == 16, "every part encrypts to 16 bytes");
        check(encrypted && equal(codes->partMacs[i], std::span(*encrypted).first(4)),
              "every part MAC is the first 4 bytes of the part encrypted under itself");
    }
    check(equal(codes->keyMac, kKeyMac), "the key MAC is the known answer");

    const auto range = keysplit::checkOutputRange("-3", 16);
    check(range && range->from == 13 && range->to == 16, "checkOutputRange(\"-3\", 16) is [13, 16)");

    if (failures == 0) std::puts("install consumer: ok");
    return failures == 0 ? 0 : 1;
}
