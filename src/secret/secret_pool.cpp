// The pool behind SecretBytes: a few whole pages, locked and left out of core dumps, handed
// out in 16-byte slots, first fit. A run holds a few hundred bytes of secrets at a time and
// a line buffer of about 1 KiB, so 16 KiB is plenty; anything that does not fit comes from
// the heap.
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <functional>

#include "keysplit/secret_bytes.hpp"

namespace keysplit {
namespace {

constexpr std::size_t kPoolBytes = 16 * 1024;
constexpr std::size_t kSlot = 16;
constexpr std::size_t kSlots = kPoolBytes / kSlot;
constexpr std::size_t kWordBits = 64;

// A plain pthread mutex: std::mutex would bring the C++ runtime's system_error machinery
// into the program, and its start-up cost with it.
class Locked {
public:
    explicit Locked(pthread_mutex_t& m) noexcept : m_(m) { pthread_mutex_lock(&m_); }
    ~Locked() { pthread_mutex_unlock(&m_); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    pthread_mutex_t& m_;
};

// The mutex guards the set-up only. Slots are taken and given back with atomic operations on
// the words of bits: a taker claims a run word by word, each word with one compare-exchange
// that finds the run's bits there still clear, and gives back what it claimed if a later word's
// bits were taken meanwhile, then looks again. A release clears its bits after the wipe, and a
// taker's claim precedes its use of the slots (release, acquire).
struct Pool {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    std::atomic<bool> setUp = false;
    std::atomic<std::uint8_t*> base = nullptr;  // null when the pool could not be mapped
    int lockError = 0;                          // errno of the locked mapping's failure; 0 when locked
    std::array<std::atomic<std::uint64_t>, kSlots / kWordBits> used{};

    std::uint64_t word(std::size_t w) const { return used[w].load(std::memory_order_relaxed); }
    bool isUsed(std::size_t slot) const { return (word(slot / kWordBits) >> (slot % kWordBits) & 1) != 0; }
    // The bits of the part of the run from `first` (`count` slots) that lies in its word.
    static std::uint64_t bitsOf(std::size_t first, std::size_t count) {
        const std::size_t bit = first % kWordBits;
        const std::size_t n = std::min(count, kWordBits - bit);
        return (n == kWordBits ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1) << bit;
    }
    void release(std::size_t first, std::size_t count) {
        while (count > 0) {
            const std::uint64_t bits = bitsOf(first, count);
            used[first / kWordBits].fetch_and(~bits, std::memory_order_release);
            const auto n = static_cast<std::size_t>(std::popcount(bits));
            first += n;
            count -= n;
        }
    }
    // Claims the `count` slots from `first` if they are all free; false, with nothing claimed,
    // if any was taken.
    bool claim(std::size_t first, std::size_t count) {
        for (std::size_t at = first, left = count; left > 0;) {
            const std::uint64_t bits = bitsOf(at, left);
            std::atomic<std::uint64_t>& w = used[at / kWordBits];
            std::uint64_t old = w.load(std::memory_order_relaxed);
            do {
                if ((old & bits) != 0) {
                    release(first, at - first);
                    return false;
                }
            } while (!w.compare_exchange_weak(old, old | bits, std::memory_order_acquire, std::memory_order_relaxed));
            const auto n = static_cast<std::size_t>(std::popcount(bits));
            at += n;
            left -= n;
        }
        return true;
    }
    std::uint8_t* poolBase() const { return base.load(std::memory_order_acquire); }
    bool contains(const void* p) const {
        const std::uint8_t* b = poolBase();
        const std::less<const void*> before;
        return b != nullptr && !before(p, b) && before(p, b + kPoolBytes);
    }
};

Pool pool;  // never unmapped: SecretBytes of static duration may outlive everything else

// Maps the pool locked and keeps it out of core dumps: two system calls, once per process.
// No guard pages: where a system call costs microseconds they would cost start-up, and the
// pool is not there to catch overruns.
void mapPool(Pool& p) {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t size = (kPoolBytes + page - 1) / page * page;
    constexpr int kFlags = MAP_PRIVATE | MAP_ANONYMOUS;
    void* area = mmap(nullptr, size, PROT_READ | PROT_WRITE, kFlags | MAP_LOCKED, -1, 0);
    if (area == MAP_FAILED) {
        // Refused (a small RLIMIT_MEMLOCK, or no memory): mapped again unlocked, and mlock
        // tried once, for its own account of why the pages cannot be locked. The system call
        // itself, since AddressSanitizer turns mlock() into a no-op that reports success.
        area = mmap(nullptr, size, PROT_READ | PROT_WRITE, kFlags, -1, 0);
        if (area == MAP_FAILED) {
            p.lockError = errno;
            return;
        }
        if (syscall(SYS_mlock, area, size) != 0) p.lockError = errno;
    }
    // On a kernel without MADV_DONTDUMP (before 3.4) the pool is still locked and wiped.
    static_cast<void>(madvise(area, size, MADV_DONTDUMP));
    p.base.store(static_cast<std::uint8_t*>(area), std::memory_order_release);
}

// Called with the mutex held, once: what the pool is is known before it is said to be set up.
void setUp(Pool& p) {
    mapPool(p);
    p.setUp.store(true, std::memory_order_release);
}

// The first run of `count` free slots, or kSlots when there is none.
std::size_t findFree(const Pool& p, std::size_t count) {
    if (count == 1) {  // most secrets are a key or less: the first free bit
        for (std::size_t w = 0; w < p.used.size(); ++w)
            if (const std::uint64_t bits = p.word(w); bits != ~std::uint64_t{0})
                return w * kWordBits + static_cast<std::size_t>(std::countr_one(bits));
        return kSlots;
    }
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
        if (!pool.setUp.load(std::memory_order_acquire)) {
            const Locked lock(pool.mutex);
            if (!pool.setUp.load(std::memory_order_relaxed)) setUp(pool);
        }
        if (std::uint8_t* const base = pool.poolBase(); base != nullptr) {
            const std::size_t count = (bytes + kSlot - 1) / kSlot;
            for (std::size_t first = findFree(pool, count); first != kSlots; first = findFree(pool, count))
                if (pool.claim(first, count)) return base + first * kSlot;
        }
    }
    return ::operator new(bytes);
}

void releaseSecret(void* p, std::size_t bytes) noexcept {
    if (p == nullptr) return;
    secureWipe(p, bytes);
    if (pool.contains(p)) {
        const auto offset = static_cast<std::size_t>(static_cast<std::uint8_t*>(p) - pool.poolBase());
        pool.release(offset / kSlot, (bytes + kSlot - 1) / kSlot);
        return;
    }
    ::operator delete(p);
}

std::optional<std::string> secretMemoryLockError() {
    {
        const Locked lock(pool.mutex);
        if (!pool.setUp.load(std::memory_order_relaxed)) setUp(pool);
    }
    if (pool.lockError == 0) return std::nullopt;
    return std::string(std::strerror(pool.lockError));
}

}  // namespace keysplit
