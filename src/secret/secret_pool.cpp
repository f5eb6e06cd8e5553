// The pool behind SecretBytes: whole pages, locked and left out of core dumps, handed out in
// 16-byte slots, first fit, in two parts. A run that splits or forms a key holds a few
// hundred bytes of secrets at a time and a line buffer of about 1 KiB: the first part, one
// 4 KiB page, holds them. A ceremony holds more (forms' text, shares, a token's template):
// the second part, 16 KiB, is set up the first time the first cannot take a secret. Locking
// pages costs a fixed few microseconds and as many again per page, which a plain run pays
// at every start: so it pays for one page. Anything that fits in neither comes from the heap.
// Each part has a mutex: a few secrets a run are taken and given back, never many at once.
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>

#include "keysplit/secret_bytes.hpp"

namespace keysplit {
namespace {

constexpr std::size_t kFirstBytes = 4 * 1024;
constexpr std::size_t kSecondBytes = 16 * 1024;
constexpr std::size_t kSlot = 16;
constexpr std::size_t kMaxSlots = kSecondBytes / kSlot;

// One part of the pool. Its mutex guards everything in it: the mapping, made at the first
// allocation, and which slots are taken.
struct Pool {
    explicit constexpr Pool(std::size_t size) : bytes(size) {}
    const std::size_t bytes;
    std::mutex mutex;
    bool setUp = false;
    std::uint8_t* base = nullptr;        // null when the pool could not be mapped
    int lockError = 0;                   // errno of the locked mapping's failure; 0 when locked
    std::array<bool, kMaxSlots> used{};  // the first slots() of them

    std::size_t slots() const { return bytes / kSlot; }
    bool contains(const void* p) const {
        const std::less<const void*> before;
        return base != nullptr && !before(p, base) && before(p, base + bytes);
    }
};

// Never unmapped: SecretBytes of static duration may outlive everything else.
constinit Pool first(kFirstBytes);
constinit Pool second(kSecondBytes);

// Maps a part of the pool locked and keeps it out of core dumps: two system calls, once per
// part and process. No guard pages: the pool is not there to catch overruns.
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
    p.base = static_cast<std::uint8_t*>(area);
}

// Called with the part's mutex held.
void ensureSetUp(Pool& p) {
    if (p.setUp) return;
    mapPool(p);
    p.setUp = true;
}

// `bytes` from the part, the first run of free slots that holds them, or null when it has
// no room (or could not be mapped).
void* take(Pool& p, std::size_t bytes) {
    const std::lock_guard lock(p.mutex);
    ensureSetUp(p);
    if (p.base == nullptr) return nullptr;
    const std::size_t count = (bytes + kSlot - 1) / kSlot;
    std::size_t run = 0;
    for (std::size_t s = 0; s < p.slots(); ++s) {
        run = p.used[s] ? 0 : run + 1;
        if (run == count) {
            const std::size_t at = s + 1 - count;
            std::fill_n(p.used.begin() + static_cast<std::ptrdiff_t>(at), count, true);
            return p.base + at * kSlot;
        }
    }
    return nullptr;
}

// Gives back the slots of `bytes` at `p` if this part holds them.
bool giveBack(Pool& part, void* p, std::size_t bytes) {
    const std::lock_guard lock(part.mutex);
    if (!part.contains(p)) return false;
    const auto offset = static_cast<std::size_t>(static_cast<std::uint8_t*>(p) - part.base);
    std::fill_n(part.used.begin() + static_cast<std::ptrdiff_t>(offset / kSlot), (bytes + kSlot - 1) / kSlot, false);
    return true;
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
    for (Pool* part : {&first, &second})
        if (giveBack(*part, p, bytes)) return;
    ::operator delete(p);
}

std::optional<std::string> secretMemoryLockError() {
    // The first part answers for both: the second is locked the same way under the same
    // limit, and a limit that lets one page be locked and not five is not worth a warning's
    // ambiguity (its secrets are then like the heap's, only left out of core dumps).
    int error = 0;
    {
        const std::lock_guard lock(first.mutex);
        ensureSetUp(first);
        error = first.lockError;
    }
    if (error == 0) return std::nullopt;
    return std::string(std::strerror(error));
}

}  // namespace keysplit
