#include "keysplit/secret_bytes.hpp"

#include <dlfcn.h>
#include <pthread.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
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

// Left alone below the cleared area: the clearing's own frame, and a signal frame (a few KiB
// with the AVX-512 state) should a signal arrive while the area is at its deepest.
constexpr std::uintptr_t kStackReserve = 8 * 1024;

// The lowest address a thread's stack other than the main one may reach. It is a fixed
// mapping with a guard area below it; whether the reported stack includes that area differs
// between C libraries, so it is left out. The C library's thread attribute functions are
// looked up the first time: imported, the dynamic linker would bind all five at every start
// of a program that never starts a thread.
[[gnu::cold]] std::uintptr_t threadStackFloor() noexcept {
    struct Calls {
        decltype(&pthread_self) self;
        decltype(&pthread_getattr_np) getAttributes;
        decltype(&pthread_attr_getstack) getStack;
        decltype(&pthread_attr_getguardsize) getGuardSize;
        decltype(&pthread_attr_destroy) destroy;
    };
    static const Calls calls{
        reinterpret_cast<decltype(&pthread_self)>(::dlsym(RTLD_DEFAULT, "pthread_self")),
        reinterpret_cast<decltype(&pthread_getattr_np)>(::dlsym(RTLD_DEFAULT, "pthread_getattr_np")),
        reinterpret_cast<decltype(&pthread_attr_getstack)>(::dlsym(RTLD_DEFAULT, "pthread_attr_getstack")),
        reinterpret_cast<decltype(&pthread_attr_getguardsize)>(::dlsym(RTLD_DEFAULT, "pthread_attr_getguardsize")),
        reinterpret_cast<decltype(&pthread_attr_destroy)>(::dlsym(RTLD_DEFAULT, "pthread_attr_destroy")),
    };
    if (calls.self == nullptr || calls.getAttributes == nullptr || calls.getStack == nullptr ||
        calls.getGuardSize == nullptr || calls.destroy == nullptr)
        return UINTPTR_MAX;
    pthread_attr_t attributes;
    if (calls.getAttributes(calls.self(), &attributes) != 0) return UINTPTR_MAX;
    void* low = nullptr;
    std::size_t size = 0;
    std::size_t guard = 0;
    const bool known = calls.getStack(&attributes, &low, &size) == 0 && calls.getGuardSize(&attributes, &guard) == 0;
    calls.destroy(&attributes);
    return known ? reinterpret_cast<std::uintptr_t>(low) + guard : UINTPTR_MAX;
}

// The lowest address the current thread's stack may reach.
std::uintptr_t stackFloor() noexcept {
    if (gettid() == getpid()) {
        // The main thread's stack grows on demand up to RLIMIT_STACK, counted from the top of
        // its mapping. The kernel puts the program's file name (AT_EXECFN) right at the top:
        // the name, its NUL, then one pointer-sized word before the end.
        rlimit limit{};
        const auto* name = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
        if (getrlimit(RLIMIT_STACK, &limit) != 0 || name == nullptr) return UINTPTR_MAX;
        const auto page = static_cast<std::uintptr_t>(getauxval(AT_PAGESZ));
        const std::uintptr_t top =
            (reinterpret_cast<std::uintptr_t>(name) + strlen(name) + 1 + sizeof(void*) + page - 1) / page * page;
        if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= top) return 0;
        return top - static_cast<std::uintptr_t>(limit.rlim_cur);
    }
    return threadStackFloor();
}

// stackFloor, asked once per thread: it costs system calls, and a program wipes its stack
// several times a run. (A stack limit lowered later while running is not followed; the
// kernel would have refused to shrink the stack below what is in use anyway.)
std::uintptr_t cachedStackFloor() noexcept {
    thread_local std::uintptr_t floor = 0;
    thread_local bool known = false;
    if (!known) {
        floor = stackFloor();
        known = true;
    }
    return floor;
}

// How many bytes below `at` may be cleared.
std::size_t stackRoomBelow(std::uintptr_t at) noexcept {
    const std::uintptr_t floor = cachedStackFloor();
    if (floor >= at || at - floor <= kStackReserve) return 0;
    return at - floor - kStackReserve;
}

// The lowest address of [low, high) in a page the process has in memory, or `high` when it
// has none of them; `low` when the kernel cannot say. A page of stack no frame has touched
// yet is not in memory and holds nothing but the zeros it will be made of, so the wipe stops
// above it: clearing it would only cost a page fault (a few microseconds, several times a
// run) and a page of memory. A page swapped out is not in memory either: clearing it would
// fault it back in and leave the copy in swap as it was. Scanned from below, since a stack
// in use is in memory from its top down.
[[gnu::noinline]] std::uintptr_t lowestResident(std::uintptr_t low, std::uintptr_t high) noexcept {
    static const auto page = static_cast<std::uintptr_t>(getauxval(AT_PAGESZ));
    if (page == 0 || low >= high) return low;
    unsigned char resident[32];
    for (std::uintptr_t start = low & ~(page - 1); start < high;) {
        const std::uintptr_t pages = std::min<std::uintptr_t>(sizeof resident, (high - start + page - 1) / page);
        // Fails (ENOMEM) where part of the range is not mapped: then everything is cleared.
        if (mincore(reinterpret_cast<void*>(start), pages * page, resident) != 0) return low;
        for (std::uintptr_t i = 0; i < pages; ++i)
            if (resident[i] & 1) return std::max(low, start + i * page);
        start += pages * page;
    }
    return high;
}

}  // namespace

// Not inlined, so that the wiped area lies below the caller's frame, where its callees were.
[[gnu::noinline]] void wipeStack(std::size_t bytes) noexcept {
    // The area is allocated below the stack pointer, and each of its pages is touched as it
    // is allocated (-fstack-clash-protection): so it ends where the lowest page in memory
    // begins, when that is higher than `bytes` down. The rest was never written.
    auto sp = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
#if defined(__x86_64__)
    asm volatile("mov %%rsp, %0" : "=r"(sp));
#endif
    const std::size_t room = stackRoomBelow(sp);
    if (bytes > room) bytes = room;
    bytes = (sp - lowestResident(sp - bytes, sp)) & ~std::size_t{15};
#if defined(__x86_64__)
    // Asked before the area is made: below it, a call's return address alone would fault in
    // the page under the area.
    const bool avx = hasAvx();
    const bool avx512 = hasAvx512();
    void* area = __builtin_alloca(bytes);
    // The area reaches from `area` up to the stack pointer as it was, a few bytes more than
    // asked for (alignment); cleared are the `bytes` right under that pointer, all of them in
    // pages in memory.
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
#endif
}

}  // namespace keysplit
