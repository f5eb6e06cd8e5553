// A split against its floor: for each case, BM_generatePartCode/<case> runs the library and
// BM_floor/<case> does only what no implementation can skip, directly with Nettle and
// getrandom: the random draws, the key schedules and the block encryptions, and with key
// check values their CMACs or zero-block encryptions (and the parity bits of DES parts),
// under the schedule the MAC made when the data is its own key.
#include <benchmark/benchmark.h>
#include <nettle/aes.h>
#include <nettle/cbc.h>
#include <nettle/cmac.h>
#include <nettle/des.h>
#include <sys/random.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "keysplit/part_code.hpp"

namespace {

struct Case {
    const char* name;
    const char* keyType;
    std::size_t keyLength;
    int parts;
    bool cbc;
    bool zeroSecret;
    bool kcv = false;        // with the key check values (the key type's default method)
    bool oddParity = false;  // with odd-parity DES parts
};

constexpr std::array kCases{
    Case{"aes128_2_ecb", "AES", 16, 2, false, false},
    Case{"aes256_3_cbc", "AES", 32, 3, true, false},
    Case{"des24_3_cbc", "DES", 24, 3, true, false},
    Case{"des8_2_ecb_zero", "DES", 8, 2, false, true},
    Case{"aes128_3_cbc_zero", "AES", 16, 3, true, true},
    Case{"aes128_2_ecb_kcv", "AES", 16, 2, false, false, true},
    Case{"aes256_3_cbc_kcv", "AES", 32, 3, true, false, true},
    Case{"des16_3_ecb_kcv_odd", "DES", 16, 3, false, false, true, true},
};

std::vector<std::uint8_t> exampleKey(std::size_t n) {
    std::vector<std::uint8_t> key(n);
    for (std::size_t i = 0; i < n; ++i) key[i] = static_cast<std::uint8_t>(0x11 * i + 7);
    return key;
}

void draw(std::uint8_t* p, std::size_t n) {
    if (getrandom(p, n, 0) != static_cast<ssize_t>(n)) std::abort();
}

// One key check value by hand, by the key type's default method: AES-CMAC of a zero block
// The Triple-DES schedules of an 8-, 16- or 24-byte key (K,K,K; K1,K2,K1; K1,K2,K3), each
// distinct key scheduled once: no implementation needs to schedule K1 twice.
void desSchedules(des3_ctx& ctx, const std::uint8_t* key, std::size_t length) {
    des_set_key(&ctx.des[0], key);
    if (length == 8) {
        ctx.des[1] = ctx.des[0];
        ctx.des[2] = ctx.des[0];
        return;
    }
    des_set_key(&ctx.des[1], key + 8);
    if (length == 16)
        ctx.des[2] = ctx.des[0];
    else
        des_set_key(&ctx.des[2], key + 16);
}

// for AES, a zero block under Triple DES for DES.
void keyCheckValue(const Case& c, const std::uint8_t* key, std::uint8_t* out) {
    static constexpr std::array<std::uint8_t, 16> kZeroBlock{};
    if (c.keyType[0] == 'A') {
        if (c.keyLength == 16) {
            cmac_aes128_ctx ctx;
            cmac_aes128_set_key(&ctx, key);
            cmac_aes128_update(&ctx, 16, kZeroBlock.data());
            cmac_aes128_digest(&ctx, 16, out);
        } else {
            cmac_aes256_ctx ctx;
            cmac_aes256_set_key(&ctx, key);
            cmac_aes256_update(&ctx, 16, kZeroBlock.data());
            cmac_aes256_digest(&ctx, 16, out);
        }
        return;
    }
    des3_ctx ctx;
    desSchedules(ctx, key, c.keyLength);
    des3_encrypt(&ctx, 8, out, kZeroBlock.data());
}

// One check value by hand: key schedule (of the data, or of the zero key) and encryption.
// With `kcvOut`, the key check value of the data too (keyCheckValue), under the same key
// schedule when the data is the key: no split needs a second schedule of one key.
void checkValue(const Case& c, const std::uint8_t* data, std::uint8_t* out, std::uint8_t* kcvOut = nullptr) {
    static constexpr std::array<std::uint8_t, 32> kZero{};
    static constexpr std::array<std::uint8_t, 16> kZeroBlock{};
    const std::uint8_t* key = c.zeroSecret ? kZero.data() : data;
    const bool shared = kcvOut != nullptr && !c.zeroSecret;
    std::array<std::uint8_t, 16> iv{};
    if (c.keyType[0] == 'A') {
        if (c.keyLength == 16) {
            aes128_ctx ctx;
            aes128_set_encrypt_key(&ctx, key);
            if (c.cbc)
                cbc_encrypt(&ctx, reinterpret_cast<nettle_cipher_func*>(&aes128_encrypt), 16, iv.data(), 16, out, data);
            else
                aes128_encrypt(&ctx, 16, out, data);
            if (shared) {
                cmac128_key subkeys;
                cmac128_ctx state;
                const auto encrypt = reinterpret_cast<nettle_cipher_func*>(&aes128_encrypt);
                cmac128_set_key(&subkeys, &ctx, encrypt);
                cmac128_init(&state);
                cmac128_update(&state, &ctx, encrypt, 16, kZeroBlock.data());
                cmac128_digest(&state, &subkeys, &ctx, encrypt, 16, kcvOut);
            }
        } else {
            aes256_ctx ctx;
            aes256_set_encrypt_key(&ctx, key);
            if (c.cbc)
                cbc_encrypt(&ctx, reinterpret_cast<nettle_cipher_func*>(&aes256_encrypt), 16, iv.data(), 32, out, data);
            else
                aes256_encrypt(&ctx, 32, out, data);
            if (shared) {
                cmac128_key subkeys;
                cmac128_ctx state;
                const auto encrypt = reinterpret_cast<nettle_cipher_func*>(&aes256_encrypt);
                cmac128_set_key(&subkeys, &ctx, encrypt);
                cmac128_init(&state);
                cmac128_update(&state, &ctx, encrypt, 16, kZeroBlock.data());
                cmac128_digest(&state, &subkeys, &ctx, encrypt, 16, kcvOut);
            }
        }
    } else {
        des3_ctx ctx;
        desSchedules(ctx, key, c.keyLength);
        if (c.cbc)
            cbc_encrypt(&ctx, reinterpret_cast<nettle_cipher_func*>(&des3_encrypt), 8, iv.data(), c.keyLength, out,
                        data);
        else
            des3_encrypt(&ctx, c.keyLength, out, data);
        if (shared) des3_encrypt(&ctx, 8, kcvOut, kZeroBlock.data());
    }
    if (kcvOut != nullptr && !shared) keyCheckValue(c, data, kcvOut);
}

void oddParity(std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        p[i] = static_cast<std::uint8_t>((p[i] & 0xFE) | ((std::popcount(static_cast<unsigned>(p[i] & 0xFE)) & 1) ^ 1));
}

void floorSplit(benchmark::State& state, const Case& c) {
    const auto key = exampleKey(c.keyLength);
    std::array<std::uint8_t, 32> a{}, b{}, third{}, out{};
    std::array<std::uint8_t, 16> kcv{};
    std::uint8_t* const kcvOut = c.kcv ? kcv.data() : nullptr;
    for (auto _ : state) {
        draw(a.data(), c.keyLength);
        if (c.oddParity) oddParity(a.data(), c.keyLength);
        checkValue(c, a.data(), out.data(), kcvOut);
        if (c.parts == 3) {
            draw(third.data(), c.keyLength);
            if (c.oddParity) oddParity(third.data(), c.keyLength);
            checkValue(c, third.data(), out.data(), kcvOut);
        }
        for (std::size_t i = 0; i < c.keyLength; ++i) b[i] = a[i] ^ key[i] ^ (c.parts == 3 ? third[i] : 0);
        if (c.oddParity) oddParity(b.data(), c.keyLength);
        checkValue(c, b.data(), out.data(), kcvOut);
        checkValue(c, key.data(), out.data(), kcvOut);
        benchmark::DoNotOptimize(out);
        benchmark::DoNotOptimize(kcv);
    }
}

void librarySplit(benchmark::State& state, const Case& c) {
    const auto key = exampleKey(c.keyLength);
    for (auto _ : state) {
        const keysplit::SplitOptions options{.kcv = c.kcv, .parity = c.oddParity ? "odd" : ""};
        auto codes =
            keysplit::generatePartCode(c.parts, c.zeroSecret, key, {}, c.keyType, c.cbc ? "CBC" : "ECB", "4", options);
        if (!codes) state.SkipWithError(codes.error().c_str());
        benchmark::DoNotOptimize(codes);
    }
}

// KEYSPLIT_BENCH_ITERATIONS=N runs every case exactly N times, so that an instruction count
// (valgrind --tool=callgrind, bench/split_instructions.sh) divides by a known number.
const bool kRegistered = [] {
    const char* fixed = std::getenv("KEYSPLIT_BENCH_ITERATIONS");
    const long iterations = fixed != nullptr ? std::strtol(fixed, nullptr, 10) : 0;
    for (const Case& c : kCases) {
        auto* library =
            benchmark::RegisterBenchmark((std::string("BM_generatePartCode/") + c.name).c_str(), librarySplit, c);
        auto* floor = benchmark::RegisterBenchmark((std::string("BM_floor/") + c.name).c_str(), floorSplit, c);
        if (iterations > 0) {
            library->Iterations(iterations);
            floor->Iterations(iterations);
        }
    }
    return true;
}();

}  // namespace

BENCHMARK_MAIN();
