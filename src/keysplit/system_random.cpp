#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "keysplit/part_code.hpp"

namespace keysplit {

std::expected<void, std::string> systemRandom(std::span<std::uint8_t> out) {
    std::size_t filled = 0;
    while (filled < out.size()) {
        const ssize_t n = getrandom(out.data() + filled, out.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(std::string(std::strerror(errno)));
        }
        filled += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace keysplit
