// Key check values computed independently of the library: Nettle's ready-made AES, Triple-DES
// and CMAC functions called directly, rather than the library's keyed-cipher code. The
// library's own computeKcv is pinned by published vectors in key_check_value_test.cpp; this
// is the second opinion that the tests and the fuzz targets hold each printed KCV against.
#pragma once

#include <nettle/aes.h>
#include <nettle/cmac.h>
#include <nettle/des.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "keysplit/check_value.hpp"
#include "support/report.hpp"

namespace keysplit_test {

// The 3-byte KCV of `key`, or nothing for a key length this helper does not cover
// (AES-192 with CMAC, which Nettle 3.8 has no ready-made function for, and every length the
// ciphers refuse).
inline std::optional<keysplit::Kcv> independentKcv(std::span<const std::uint8_t> key, keysplit::KeyType type,
                                                   keysplit::KcvMethod method) {
    std::array<std::uint8_t, 16> zeros{};
    std::array<std::uint8_t, 16> out{};
    const bool cmac = method == keysplit::KcvMethod::cmac;
    if (type == keysplit::KeyType::aes) {
        if (key.size() == 16 && cmac) {
            cmac_aes128_ctx ctx;
            cmac_aes128_set_key(&ctx, key.data());
            cmac_aes128_update(&ctx, 16, zeros.data());
            cmac_aes128_digest(&ctx, 16, out.data());
        } else if (key.size() == 32 && cmac) {
            cmac_aes256_ctx ctx;
            cmac_aes256_set_key(&ctx, key.data());
            cmac_aes256_update(&ctx, 16, zeros.data());
            cmac_aes256_digest(&ctx, 16, out.data());
        } else if (key.size() == 16) {
            aes128_ctx ctx;
            aes128_set_encrypt_key(&ctx, key.data());
            aes128_encrypt(&ctx, 16, out.data(), zeros.data());
        } else if (key.size() == 24 && !cmac) {
            aes192_ctx ctx;
            aes192_set_encrypt_key(&ctx, key.data());
            aes192_encrypt(&ctx, 16, out.data(), zeros.data());
        } else if (key.size() == 32) {
            aes256_ctx ctx;
            aes256_set_encrypt_key(&ctx, key.data());
            aes256_encrypt(&ctx, 16, out.data(), zeros.data());
        } else {
            return std::nullopt;
        }
    } else {
        // K -> K,K,K; K1,K2 -> K1,K2,K1; K1,K2,K3 as it is.
        if (key.size() != 8 && key.size() != 16 && key.size() != 24) return std::nullopt;
        std::array<std::uint8_t, 24> full{};
        for (std::size_t i = 0; i < 24; ++i) full[i] = key[i % key.size()];
        if (cmac) {
            cmac_des3_ctx ctx;
            cmac_des3_set_key(&ctx, full.data());
            cmac_des3_update(&ctx, 8, zeros.data());
            cmac_des3_digest(&ctx, 8, out.data());
        } else {
            des3_ctx ctx;
            static_cast<void>(des3_set_key(&ctx, full.data()));
            des3_encrypt(&ctx, 8, out.data(), zeros.data());
        }
    }
    return keysplit::Kcv{out[0], out[1], out[2]};
}

// Checks the KCV lines of a report of a split of `key`: one KCV per part and one for the key,
// each the independent KCV of the part as printed (or of the key) by `method`. Returns the
// first fault found, or an empty text.
inline std::string checkKcvs(const Report& r, std::span<const std::uint8_t> key, keysplit::KeyType type,
                             keysplit::KcvMethod method) {
    if (r.partKcvs.size() != r.parts.size() || !r.keyKcv) return "KCV lines missing";
    const auto matches = [&](std::span<const std::uint8_t> data, const Bytes& printed) {
        const auto want = independentKcv(data, type, method);
        return want && printed.size() == want->size() && std::equal(printed.begin(), printed.end(), want->begin());
    };
    for (std::size_t i = 0; i < r.parts.size(); ++i)
        if (!matches(r.parts[i], r.partKcvs[i]))
            return "the KCV of part " + std::string(1, static_cast<char>('A' + i)) + " is not its own";
    if (!matches(key, *r.keyKcv)) return "the key KCV is not the key's";
    return {};
}

}  // namespace keysplit_test
