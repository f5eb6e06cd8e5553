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

std::expected<void, std::string> FdInput::showOnTerminal(std::string_view text) {
    static_cast<void>(text);
    return std::unexpected(std::string("not implemented"));
}

std::expected<void, std::string> FdInput::setEcho(bool on) {
    static_cast<void>(on);
    return std::unexpected(std::string("not implemented"));
}

}  // namespace keysplit::tool
