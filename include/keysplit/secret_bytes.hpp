// Byte storage for key material: memory that is locked into RAM, left out of core dumps,
// and wiped before it is given back.
//
// What the library does, and what a program that embeds it must do itself:
// - The library keeps SecretBytes in a small pool of whole pages of its own, set up at the
//   first allocation: the pages are locked (mlock), so they are never written to swap, and
//   marked MADV_DONTDUMP, so they never reach a core file. When the pool is full, or could
//   not be mapped, memory comes from the heap instead, wiped on release all the same. The library never prints: a
//   program asks secretMemoryLockError() and tells its user.
// - The process is the program's: the library changes no process setting. A program that
//   handles keys sets its core-file limit to 0, makes itself non-dumpable
//   (prctl(PR_SET_DUMPABLE, 0)) so that other processes of the same user can neither attach
//   to it nor read its memory, and keeps secrets off its command line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

namespace keysplit {

// Overwrites n bytes at p with zeros in a way the compiler may not remove as a dead store:
// the memory is handed to an empty assembler statement that the compiler must assume reads
// it. Inline, so that a key schedule or a block is cleared with a few stores where it lies
// (a library call per buffer was a sixth of a split's cost).
inline void secureWipe(void* p, std::size_t n) noexcept {
    if (p == nullptr || n == 0) return;
    std::memset(p, 0, n);
    asm volatile("" : : "r"(p) : "memory");
}

// Overwrites 16 KiB of the stack below the caller's frame with zeros, then clears the
// vector registers. Compiled code leaves key bytes in places no destructor knows about:
// stack slots of vectorised loops and register spills, and the vector registers themselves.
// A caller that has finished with its secrets calls this from a frame no deeper than the one
// that called into them. 16 KiB covers every path of this library and program. Under a
// stack limit (RLIMIT_STACK) below 64 KiB the area is a quarter of the limit, so that a small
// limit means a smaller area, never a crash.
void wipeStack() noexcept;

// Memory for secrets, as WipingAllocator hands it out: from the locked pool while it has
// room, else from the heap. allocateSecret throws std::bad_alloc when there is no memory;
// releaseSecret wipes the `bytes` bytes at `p` (as allocated) and gives them back.
void* allocateSecret(std::size_t bytes);
void releaseSecret(void* p, std::size_t bytes) noexcept;

// Sets up the pool behind SecretBytes if no allocation has yet, and says whether its pages
// are locked into RAM: nothing when they are; otherwise the reason, the text of the system
// error (for instance "Operation not permitted" under a zero RLIMIT_MEMLOCK, or "Cannot
// allocate memory" when the pool could not be mapped). The pool is used either way, still
// left out of core dumps; only its pages may then be swapped out. The answer does not change
// after the first call.
std::optional<std::string> secretMemoryLockError();

// A standard allocator over allocateSecret and releaseSecret: locked, undumped memory whose
// deallocate wipes the block before releasing it, so that nothing a container held survives
// in freed memory. Containers grow by copying into a new block and releasing the old one,
// which this allocator wipes too; still, size a container once where you can, so that the
// secret exists in as few places as possible.
template <class T>
struct WipingAllocator {
    using value_type = T;

    WipingAllocator() noexcept = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(allocateSecret(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { releaseSecret(p, n * sizeof(T)); }

    template <class U>
    bool operator==(const WipingAllocator<U>&) const noexcept {
        return true;
    }
};

// A byte array holding a key, a part, an IV, an encrypted output or a check value.
// Its memory is wiped when it is released. It moves but does not copy: every copy of a
// secret is one more place it lives, so a copy is made only on purpose, with clone().
class SecretBytes : public std::vector<std::uint8_t, WipingAllocator<std::uint8_t>> {
    using Bytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

public:
    using Bytes::Bytes;
    SecretBytes() noexcept = default;
    SecretBytes(SecretBytes&&) noexcept = default;
    SecretBytes& operator=(SecretBytes&&) noexcept = default;
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    ~SecretBytes() = default;

    // A second copy of the bytes, in memory of its own.
    SecretBytes clone() const { return SecretBytes(begin(), end()); }
};

// Wipes an object in place when the guard goes out of scope: for cipher contexts and
// key buffers that live on the stack.
class WipeOnExit {
public:
    WipeOnExit(void* p, std::size_t n) noexcept : p_(p), n_(n) {}
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;
    ~WipeOnExit() { secureWipe(p_, n_); }

private:
    void* p_;
    std::size_t n_;
};

}  // namespace keysplit
