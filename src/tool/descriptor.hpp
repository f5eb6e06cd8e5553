// A file descriptor that is closed when it goes out of scope.
#pragma once

#include "tool/system_calls.hpp"

namespace keysplit::tool {

class Descriptor {
public:
    // Takes `fd`, which may be -1 (a failed open): nothing is closed then.
    explicit Descriptor(int fd) noexcept : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) sys::close(fd_);
    }
    int get() const noexcept { return fd_; }
    // Closes now and returns 0, or -1 with errno set: a close that fails can mean that
    // written data was lost.
    int close() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return sys::close(fd);
    }

private:
    int fd_;
};

}  // namespace keysplit::tool
