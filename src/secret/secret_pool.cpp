// The pool behind SecretBytes: a few whole pages, locked and left out of core dumps, handed
// out in 16-byte slots, first fit. A run holds a few hundred bytes of secrets at a time and
// a line buffer of about 1 KiB, so 16 KiB is plenty; anything that does not fit comes from
// the heap.
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>

#include "keysplit/secret_bytes.hpp"

namespace keysplit {
namespace {

constexpr std::size_t kPoolBytes = 16 * 1024;
constexpr std::size_t kSlot = 16;
constexpr std::size_t kSlots = kPoolBytes / kSlot;
constexpr std::size_t kWordBits = 64;

struct Pool {
    std::mutex mutex;
    bool setUp = false;
    std::uint8_t* base = nullptr;  // null when the pool could not be mapped
    int lockError = 0;             // errno of the failed mmap, mprotect or mlock; 0 when locked
    std::array<std::uint64_t, kSlots / kWordBits> used{};

    bool isUsed(std::size_t slot) const { return (used[slot / kWordBits] >> (slot % kWordBits) & 1) != 0; }
    void mark(std::size_t first, std::size_t count, bool on) {
        for (std::size_t s = first; s < first + count; ++s) {
            const std::uint64_t bit = std::uint64_t{1} << (s % kWordBits);
            used[s / kWordBits] = on ? used[s / kWordBits] | bit : used[s / kWordBits] & ~bit;
        }
    }
    bool contains(const void* p) const {
        const std::less<const void*> before;
        return base != nullptr && !before(p, base) && before(p, base + kPoolBytes);
    }
};

Pool pool;  // never unmapped: SecretBytes of static duration may outlive everything else

// Maps the pool between two guard pages without access, then locks it and keeps it out of
// core dumps. Three system calls at most, once per process.
void setUp(Pool& p) {
    p.setUp = true;
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t size = (kPoolBytes + page - 1) / page * page;
    void* area = mmap(nullptr, size + 2 * page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED) {
        p.lockError = errno;
        return;
    }
    auto* base = static_cast<std::uint8_t*>(area) + page;
    if (mprotect(base, size, PROT_READ | PROT_WRITE) != 0) {
        p.lockError = errno;
        munmap(area, size + 2 * page);
        return;
    }
    // On a kernel without MADV_DONTDUMP (before 3.4) the pool is still locked and wiped.
    static_cast<void>(madvise(base, size, MADV_DONTDUMP));
    // The system call itself rather than mlock(): AddressSanitizer turns mlock() into a
    // no-op that reports success, and the sanitized tests are to see the pool as it is.
    if (syscall(SYS_mlock, base, size) != 0) p.lockError = errno;
    p.base = base;
}

// The first run of `count` free slots, or kSlots when there is none.
std::size_t findFree(const Pool& p, std::size_t count) {
    std::size_t run = 0;
    for (std::size_t s = 0; s < kSlots; ++s) {
        run = p.isUsed(s) ? 0 : run + 1;
        if (run == count) return s + 1 - count;
    }
    return kSlots;
}

}  // namespace

void* allocateSecret(std::size_t bytes) {
    if (bytes != 0 && bytes <= kPoolBytes) {
        const std::lock_guard lock(pool.mutex);
        if (!pool.setUp) setUp(pool);
        if (pool.base != nullptr) {
            const std::size_t count = (bytes + kSlot - 1) / kSlot;
            const std::size_t first = findFree(pool, count);
            if (first != kSlots) {
                pool.mark(first, count, true);
                return pool.base + first * kSlot;
            }
        }
    }
    return ::operator new(bytes);
}

void releaseSecret(void* p, std::size_t bytes) noexcept {
    if (p == nullptr) return;
    secureWipe(p, bytes);
    {
        const std::lock_guard lock(pool.mutex);
        if (pool.contains(p)) {
            const auto offset = static_cast<std::size_t>(static_cast<std::uint8_t*>(p) - pool.base);
            pool.mark(offset / kSlot, (bytes + kSlot - 1) / kSlot, false);
            return;
        }
    }
    ::operator delete(p);
}

std::optional<std::string> secretMemoryLockError() {
    const std::lock_guard lock(pool.mutex);
    if (!pool.setUp) setUp(pool);
    if (pool.lockError == 0) return std::nullopt;
    return std::string(std::strerror(pool.lockError));
}

}  // namespace keysplit
