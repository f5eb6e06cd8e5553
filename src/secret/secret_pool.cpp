// The pool behind SecretBytes: whole pages, locked and left out of core dumps, handed out in
// 16-byte slots, first fit, in two parts. A run that splits or forms a key holds a few
// hundred bytes of secrets at a time and a line buffer of about 1 KiB: the first part, one
// 4 KiB page, holds them. A ceremony holds more (forms' text, shares, a token's template):
// the second part, 16 KiB, is set up the first time the first cannot take a secret. Locking
// pages costs a fixed few microseconds and as many again per page, which a plain run pays
// at every start: so it pays for one page. Anything that fits in neither comes from the heap.
#include <pthread.h>
#include <sys/auxv.h>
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

constexpr std::size_t kFirstBytes = 4 * 1024;
constexpr std::size_t kSecondBytes = 16 * 1024;
constexpr std::size_t kSlot = 16;
constexpr std::size_t kMaxSlots = kSecondBytes / kSlot;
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
    explicit constexpr Pool(std::size_t size) : bytes(size) {}
    const std::size_t bytes;
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    std::atomic<bool> setUp = false;
    std::atomic<std::uint8_t*> base = nullptr;  // null when the pool could not be mapped
    int lockError = 0;                          // errno of the locked mapping's failure; 0 when locked
    std::array<std::atomic<std::uint64_t>, kMaxSlots / kWordBits> used{};  // the first slots() / 64 words

    std::size_t slots() const { return bytes / kSlot; }
    std::uint64_t word(std::size_t w) const { return used[w].load(std::memory_order_relaxed); }
    bool isUsed(std::size_t slot) const { return (word(slot / kWordBits) >> (slot % kWordBits) & 1) != 0; }
    // How many slots of the run from `first` (`count` slots) lie in its word.
    static std::size_t inWord(std::size_t first, std::size_t count) {
        return std::min(count, kWordBits - first % kWordBits);
    }
    // The bits of those slots.
    static std::uint64_t bitsOf(std::size_t first, std::size_t count) {
        const std::size_t n = inWord(first, count);
        return (n == kWordBits ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1) << first % kWordBits;
    }
    void release(std::size_t first, std::size_t count) {
        while (count > 0) {
            const std::uint64_t bits = bitsOf(first, count);
            used[first / kWordBits].fetch_and(~bits, std::memory_order_release);
            const std::size_t n = inWord(first, count);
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
            const std::size_t n = inWord(at, left);
            at += n;
            left -= n;
        }
        return true;
    }
    std::uint8_t* poolBase() const { return base.load(std::memory_order_acquire); }
    bool contains(const void* p) const {
        const std::uint8_t* b = poolBase();
        const std::less<const void*> before;
        return b != nullptr && !before(p, b) && before(p, b + bytes);
    }
};

// Never unmapped: SecretBytes of static duration may outlive everything else.
constinit Pool first(kFirstBytes);
constinit Pool second(kSecondBytes);

// Maps a part of the pool locked and keeps it out of core dumps: two system calls, once per
// part and process.
// No guard pages: where a system call costs microseconds they would cost start-up, and the
// pool is not there to catch overruns.
void mapPool(Pool& p) {
    const auto page = static_cast<std::size_t>(getauxval(AT_PAGESZ));
    const std::size_t size = (p.bytes + page - 1) / page * page;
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

// Bit i set where slots i to i + count - 1 of a word with `used` bits are all free, for a
// count of at most a word.
std::uint64_t runStarts(std::uint64_t used, std::size_t count) {
    std::uint64_t starts = ~used;
    for (std::size_t have = 1; have < count && starts != 0;) {
        const std::size_t step = std::min(have, count - have);
        starts &= starts >> step;
        have += step;
    }
    return starts;
}

// Nearly every secret: the first run of `count` (at most a word's) free slots within one
// word, found by shifts and claimed with one compare-exchange; p.slots() when no word has one.
std::size_t claimInWord(Pool& p, std::size_t count) {
    const std::uint64_t run = count == kWordBits ? ~std::uint64_t{0} : (std::uint64_t{1} << count) - 1;
    for (std::size_t w = 0; w < p.slots() / kWordBits; ++w) {
        std::uint64_t old = p.word(w);
        // A failed exchange leaves the word as it is now in `old`: it is looked at again.
        for (std::uint64_t starts = runStarts(old, count); starts != 0; starts = runStarts(old, count)) {
            const auto bit = static_cast<std::size_t>(std::countr_zero(starts));
            if (p.used[w].compare_exchange_weak(old, old | run << bit, std::memory_order_acquire,
                                                std::memory_order_relaxed))
                return w * kWordBits + bit;
        }
    }
    return p.slots();
}

// The first run of `count` free slots, slot by slot (runs across words), or p.slots() when
// there is none.
std::size_t findFree(const Pool& p, std::size_t count) {
    std::size_t run = 0;
    for (std::size_t s = 0; s < p.slots(); ++s) {
        run = p.isUsed(s) ? 0 : run + 1;
        if (run == count) return s + 1 - count;
    }
    return p.slots();
}

void ensureSetUp(Pool& p) {
    if (!p.setUp.load(std::memory_order_acquire)) {
        const Locked lock(p.mutex);
        if (!p.setUp.load(std::memory_order_relaxed)) setUp(p);
    }
}

// `bytes` from the part, or null when it has no room (or could not be mapped).
void* take(Pool& p, std::size_t bytes) {
    ensureSetUp(p);
    std::uint8_t* const base = p.poolBase();
    if (base == nullptr) return nullptr;
    const std::size_t count = (bytes + kSlot - 1) / kSlot;
    if (count <= kWordBits)
        if (const std::size_t at = claimInWord(p, count); at != p.slots()) return base + at * kSlot;
    for (std::size_t at = findFree(p, count); at != p.slots(); at = findFree(p, count))
        if (p.claim(at, count)) return base + at * kSlot;
    return nullptr;
}

}  // namespace

void* allocateSecret(std::size_t bytes) {
    if (bytes != 0 && bytes <= first.bytes)
        if (void* taken = take(first, bytes)) return taken;
    if (bytes != 0 && bytes <= second.bytes)
        if (void* taken = take(second, bytes)) return taken;
    return ::operator new(bytes);
}

void releaseSecret(void* p, std::size_t bytes) noexcept {
    if (p == nullptr) return;
    secureWipe(p, bytes);
    for (Pool* part : {&first, &second}) {
        if (part->contains(p)) {
            const auto offset = static_cast<std::size_t>(static_cast<std::uint8_t*>(p) - part->poolBase());
            part->release(offset / kSlot, (bytes + kSlot - 1) / kSlot);
            return;
        }
    }
    ::operator delete(p);
}

std::optional<std::string> secretMemoryLockError() {
    // The first part answers for both: the second is locked the same way under the same
    // limit, and a limit that lets one page be locked and not five is not worth a warning's
    // ambiguity (its secrets are then like the heap's, only left out of core dumps).
    ensureSetUp(first);
    if (first.lockError == 0) return std::nullopt;
    return std::string(std::strerror(first.lockError));
}

}  // namespace keysplit
