#include "keysplit/secret_bytes.hpp"

#include <string.h>
#include <sys/resource.h>

#include <cstdint>

#if defined(__x86_64__) && __has_include(<sys/platform/x86.h>)
// A C header: its inline functions return _Bool, which g++ takes in C++ and clang does not.
#if defined(__clang__)
#define _Bool bool
#endif
#include <sys/platform/x86.h>
#if defined(__clang__)
#undef _Bool
#endif
#endif

namespace keysplit {
namespace {

#if defined(__x86_64__)
// Whether the processor and the kernel let the program use AVX, and AVX-512. The C library
// (2.33 and later) answers from what its dynamic linker found at start-up; the compiler's
// __builtin_cpu_supports would link in a constructor that asks the processor again with a
// dozen CPUID instructions, each an exit to the hypervisor under virtualisation (about
// 1.6 microseconds apiece on the machine this was measured on).
bool hasAvx() noexcept {
#if __has_include(<sys/platform/x86.h>)
    return CPU_FEATURE_ACTIVE(AVX);
#else
    return __builtin_cpu_supports("avx");
#endif
}

bool hasAvx512() noexcept {
#if __has_include(<sys/platform/x86.h>)
    return CPU_FEATURE_ACTIVE(AVX512F);
#else
    return __builtin_cpu_supports("avx512f");
#endif
}
#endif

// The area cleared below the caller: every path of the library and the programs leaves
// its secrets within it.
constexpr std::size_t kWipeBytes = 16 * 1024;

// The area, made smaller under a stack limit so small that the area itself could cross it:
// a quarter of the limit leaves room for what the process already holds on its stack (its
// arguments and environment, the frames down to here) and for a signal frame.
std::size_t wipeBytes() noexcept {
    rlimit limit{};
    if (getrlimit(RLIMIT_STACK, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur / 4 >= kWipeBytes)
        return kWipeBytes;
    return static_cast<std::size_t>(limit.rlim_cur / 4) & ~std::size_t{15};
}

}  // namespace

// Not inlined, so that the wiped area lies below the caller's frame, where its callees were.
[[gnu::noinline]] void wipeStack() noexcept {
    std::size_t bytes = wipeBytes();
#if defined(__x86_64__)
    // Asked before the area is made: below it, a call's return address alone would fault in
    // the page under the area.
    const bool avx = hasAvx();
    const bool avx512 = hasAvx512();
    std::uintptr_t sp = 0;
    asm volatile("mov %%rsp, %0" : "=r"(sp));
    void* area = __builtin_alloca(bytes);
    // The area reaches from `area` up to the stack pointer as it was, a few bytes more than
    // asked for (alignment); cleared are the `bytes` right under that pointer.
    auto* from = reinterpret_cast<unsigned char*>(sp - bytes);
    asm volatile("rep stosb" : "+D"(from), "+c"(bytes) : "a"(0), "r"(area) : "memory");
    if (avx) {
        asm volatile("vzeroall" ::
                         : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10",
                           "xmm11", "xmm12", "xmm13", "xmm14", "xmm15", "memory");
    } else {
        asm volatile(
            "pxor %%xmm0, %%xmm0\n pxor %%xmm1, %%xmm1\n pxor %%xmm2, %%xmm2\n pxor %%xmm3, %%xmm3\n"
            "pxor %%xmm4, %%xmm4\n pxor %%xmm5, %%xmm5\n pxor %%xmm6, %%xmm6\n pxor %%xmm7, %%xmm7\n"
            "pxor %%xmm8, %%xmm8\n pxor %%xmm9, %%xmm9\n pxor %%xmm10, %%xmm10\n pxor %%xmm11, %%xmm11\n"
            "pxor %%xmm12, %%xmm12\n pxor %%xmm13, %%xmm13\n pxor %%xmm14, %%xmm14\n pxor %%xmm15, %%xmm15\n" ::
                : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11",
                  "xmm12", "xmm13", "xmm14", "xmm15", "memory");
    }
    // AVX-512 adds sixteen registers that vzeroall leaves alone. The C library's string
    // functions use them (its strrchr on argv[0] at start-up among them), so they can hold
    // blocks of the argument strings long after the strings were overwritten.
    if (avx512) {
        asm volatile(
            "vpxord %%zmm16, %%zmm16, %%zmm16\n vpxord %%zmm17, %%zmm17, %%zmm17\n"
            "vpxord %%zmm18, %%zmm18, %%zmm18\n vpxord %%zmm19, %%zmm19, %%zmm19\n"
            "vpxord %%zmm20, %%zmm20, %%zmm20\n vpxord %%zmm21, %%zmm21, %%zmm21\n"
            "vpxord %%zmm22, %%zmm22, %%zmm22\n vpxord %%zmm23, %%zmm23, %%zmm23\n"
            "vpxord %%zmm24, %%zmm24, %%zmm24\n vpxord %%zmm25, %%zmm25, %%zmm25\n"
            "vpxord %%zmm26, %%zmm26, %%zmm26\n vpxord %%zmm27, %%zmm27, %%zmm27\n"
            "vpxord %%zmm28, %%zmm28, %%zmm28\n vpxord %%zmm29, %%zmm29, %%zmm29\n"
            "vpxord %%zmm30, %%zmm30, %%zmm30\n vpxord %%zmm31, %%zmm31, %%zmm31\n" ::
                : "memory");
    }
#else
    void* area = __builtin_alloca(bytes);
    explicit_bzero(area, bytes);
#if defined(__aarch64__)
    // The SIMD registers, which the C library's string functions and vectorised loops use.
    // (The lower halves of v8 to v15 belong to the callers, which get them back as they were.)
    asm volatile(
        "movi v0.16b, #0\n movi v1.16b, #0\n movi v2.16b, #0\n movi v3.16b, #0\n"
        "movi v4.16b, #0\n movi v5.16b, #0\n movi v6.16b, #0\n movi v7.16b, #0\n"
        "movi v8.16b, #0\n movi v9.16b, #0\n movi v10.16b, #0\n movi v11.16b, #0\n"
        "movi v12.16b, #0\n movi v13.16b, #0\n movi v14.16b, #0\n movi v15.16b, #0\n"
        "movi v16.16b, #0\n movi v17.16b, #0\n movi v18.16b, #0\n movi v19.16b, #0\n"
        "movi v20.16b, #0\n movi v21.16b, #0\n movi v22.16b, #0\n movi v23.16b, #0\n"
        "movi v24.16b, #0\n movi v25.16b, #0\n movi v26.16b, #0\n movi v27.16b, #0\n"
        "movi v28.16b, #0\n movi v29.16b, #0\n movi v30.16b, #0\n movi v31.16b, #0\n" ::
            : "v0", "v1", "v2", "v3", "v4", "v5", "v6", "v7", "v8", "v9", "v10", "v11", "v12", "v13", "v14", "v15",
              "v16", "v17", "v18", "v19", "v20", "v21", "v22", "v23", "v24", "v25", "v26", "v27", "v28", "v29", "v30",
              "v31", "memory");
#endif
#endif
}

}  // namespace keysplit
