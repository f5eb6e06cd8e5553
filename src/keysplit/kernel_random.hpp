// The kernel's random source, inline, so that a split drawing from it calls getrandom(2) with
// nothing in between: systemRandom (part_code.hpp) is this function.
#pragma once

#include <sys/random.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace keysplit::detail {

// strerror's text of `error`: out of line and cold, off the draws' path.
[[gnu::cold]] std::string randomErrorText(int error);

// Fills the whole of `out`: getrandom(2), retried on interruption and looped until the
// buffer is full. Other failures return strerror's text.
inline std::expected<void, std::string> drawFromKernel(std::span<std::uint8_t> out) {
    std::size_t filled = 0;
    while (filled < out.size()) {
        const ssize_t n = getrandom(out.data() + filled, out.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(randomErrorText(errno));
        }
        filled += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace keysplit::detail
