// A split against its floor: for each case, BM_splitKey/<case> runs the library's split as the
// programs make it, BM_generatePartCode/<case> the same split returning an array per part and
// per MAC, and BM_floor/<case> does only what no implementation can skip, directly with Nettle and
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
#include <string_view>
#include <vector>

#include "keysplit/part_code.hpp"

namespace {

struct Case {
    const char* name;
    std::string_view keyType;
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

// The case's cipher, keyed by hand.
struct Keyed {
    aes128_ctx aes128;
    aes256_ctx aes256;
    des3_ctx des3;

    void key(const Case& c, const std::uint8_t* key) {
        if (c.keyType[0] != 'A')
            desSchedules(des3, key, c.keyLength);
        else if (c.keyLength == 16)
            aes128_set_encrypt_key(&aes128, key);
        else
            aes256_set_encrypt_key(&aes256, key);
    }

    // The case's data encrypted in its mode (CBC from a zero IV).
    void encrypt(const Case& c, const std::uint8_t* data, std::uint8_t* out) const {
        std::array<std::uint8_t, 16> iv{};
        if (c.cbc)
            cbc_encrypt(context(c), function(c), c.keyType[0] == 'A' ? 16 : 8, iv.data(), c.keyLength, out, data);
        else
            function(c)(context(c), c.keyLength, out, data);
    }

    // The key check value by the key type's default method: AES-CMAC of a zero block for
    // AES, a zero block under Triple DES for DES.
    void kcv(const Case& c, std::uint8_t* out) const {
        static constexpr std::array<std::uint8_t, 16> kZeroBlock{};
        if (c.keyType[0] != 'A') {
            des3_encrypt(&des3, 8, out, kZeroBlock.data());
            return;
        }
        cmac128_key subkeys;
        cmac128_ctx state;
        cmac128_set_key(&subkeys, context(c), function(c));
        cmac128_init(&state);
        cmac128_update(&state, context(c), function(c), 16, kZeroBlock.data());
        cmac128_digest(&state, &subkeys, context(c), function(c), 16, out);
    }

    const void* context(const Case& c) const {
        if (c.keyType[0] != 'A') return &des3;
        return c.keyLength == 16 ? static_cast<const void*>(&aes128) : &aes256;
    }
    static nettle_cipher_func* function(const Case& c) {
        if (c.keyType[0] != 'A') return reinterpret_cast<nettle_cipher_func*>(&des3_encrypt);
        return c.keyLength == 16 ? reinterpret_cast<nettle_cipher_func*>(&aes128_encrypt)
                                 : reinterpret_cast<nettle_cipher_func*>(&aes256_encrypt);
    }
};

// One check value by hand: the data encrypted under its own schedule, or under `zero` (the
// zero key, scheduled once per split: every MAC of a split uses it). With `kcvOut`, the key
// check value of the data too, under the schedule the MAC made when the data is its own key:
// no split needs a second schedule of one key.
void checkValue(const Case& c, const std::uint8_t* data, std::uint8_t* out, std::uint8_t* kcvOut, const Keyed* zero) {
    Keyed own;
    if (zero != nullptr) {
        zero->encrypt(c, data, out);
        if (kcvOut == nullptr) return;
        own.key(c, data);
    } else {
        own.key(c, data);
        own.encrypt(c, data, out);
    }
    if (kcvOut != nullptr) own.kcv(c, kcvOut);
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
    static constexpr std::array<std::uint8_t, 32> kZeroKey{};
    for (auto _ : state) {
        Keyed zero;
        const Keyed* zeroKeyed = nullptr;
        if (c.zeroSecret) {
            zero.key(c, kZeroKey.data());
            zeroKeyed = &zero;
        }
        draw(a.data(), c.keyLength);
        if (c.oddParity) oddParity(a.data(), c.keyLength);
        checkValue(c, a.data(), out.data(), kcvOut, zeroKeyed);
        if (c.parts == 3) {
            draw(third.data(), c.keyLength);
            if (c.oddParity) oddParity(third.data(), c.keyLength);
            checkValue(c, third.data(), out.data(), kcvOut, zeroKeyed);
        }
        for (std::size_t i = 0; i < c.keyLength; ++i) b[i] = a[i] ^ key[i] ^ (c.parts == 3 ? third[i] : 0);
        if (c.oddParity) oddParity(b.data(), c.keyLength);
        checkValue(c, b.data(), out.data(), kcvOut, zeroKeyed);
        checkValue(c, key.data(), out.data(), kcvOut, zeroKeyed);
        benchmark::DoNotOptimize(out);
        benchmark::DoNotOptimize(kcv);
    }
}

// Runs `split` (the library's, called as generatePartCode is) on the case's key, with the
// arguments as a caller holds them: measured without the lengths of C strings.
template <class Split>
void measure(benchmark::State& state, const Case& c, Split split) {
    const auto key = exampleKey(c.keyLength);
    const std::string_view mode = c.cbc ? "CBC" : "ECB";
    const keysplit::SplitOptions options{.kcv = c.kcv, .parity = c.oddParity ? "odd" : ""};
    for (auto _ : state) {
        auto codes = split(c.parts, c.zeroSecret, key, std::span<const std::uint8_t>(), c.keyType, mode,
                           std::string_view("4"), options);
        if (!codes) state.SkipWithError(codes.error().c_str());
        benchmark::DoNotOptimize(codes);
    }
}

// The split as the programs make it: its results in one block (splitKey).
void librarySplit(benchmark::State& state, const Case& c) {
    measure(state, c, [](const auto&... arguments) { return keysplit::splitKey(arguments...); });
}

// The same split with its results in an array per part and per MAC (generatePartCode).
void libraryPartCodes(benchmark::State& state, const Case& c) {
    measure(state, c, [](const auto&... arguments) { return keysplit::generatePartCode(arguments...); });
}

// KEYSPLIT_BENCH_ITERATIONS=N runs every case exactly N times, so that an instruction count
// (valgrind --tool=callgrind, bench/split_instructions.sh) divides by a known number.
const bool kRegistered = [] {
    const char* fixed = std::getenv("KEYSPLIT_BENCH_ITERATIONS");
    const long iterations = fixed != nullptr ? std::strtol(fixed, nullptr, 10) : 0;
    for (const Case& c : kCases) {
        auto* library = benchmark::RegisterBenchmark((std::string("BM_splitKey/") + c.name).c_str(), librarySplit, c);
        auto* partCodes =
            benchmark::RegisterBenchmark((std::string("BM_generatePartCode/") + c.name).c_str(), libraryPartCodes, c);
        auto* floor = benchmark::RegisterBenchmark((std::string("BM_floor/") + c.name).c_str(), floorSplit, c);
        if (iterations > 0) {
            library->Iterations(iterations);
            partCodes->Iterations(iterations);
            floor->Iterations(iterations);
        }
    }
    return true;
}();

}  // namespace

BENCHMARK_MAIN();
