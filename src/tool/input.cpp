#include "tool/input.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace keysplit::tool {

std::expected<std::size_t, std::string> FdInput::read(std::span<char> buffer) {
    for (;;) {
        const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(std::string(std::strerror(errno)));
    }
}

bool FdInput::isTerminal() const {
    return isatty(fd_) == 1;
}

}  // namespace keysplit::tool
