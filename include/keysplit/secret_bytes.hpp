// Byte storage for key material that is wiped before its memory is given back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace keysplit {

// Overwrites n bytes at p with zeros in a way the compiler may not remove as a dead store.
void secureWipe(void* p, std::size_t n) noexcept;

// Overwrites `bytes` bytes of the stack below the caller's frame with zeros, then clears the
// vector registers. Compiled code leaves key bytes in places no destructor knows about:
// stack slots of vectorised loops and register spills, and the vector registers themselves.
// A caller that has finished with its secrets calls this from a frame no deeper than the one
// that called into them. 16 KiB covers every path of this library and program.
void wipeStack(std::size_t bytes = 16 * 1024) noexcept;

// A standard allocator whose deallocate wipes the block before releasing it, so that
// nothing a container held survives in freed heap memory. Containers grow by copying into
// a new block and releasing the old one, which this allocator wipes too; still, size a
// container once where you can, so that the secret exists in as few places as possible.
template <class T>
struct WipingAllocator {
    using value_type = T;

    WipingAllocator() noexcept = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) noexcept {
        secureWipe(p, n * sizeof(T));
        ::operator delete(p);
    }

    template <class U>
    bool operator==(const WipingAllocator<U>&) const noexcept {
        return true;
    }
};

// A byte array holding a key, a part, an IV, an encrypted output or a check value.
// Its memory is wiped when it is released.
using SecretBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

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
