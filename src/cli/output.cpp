/*
 * Loops over write(2), which may take only part of the text, until nothing is left or a call
 * fails.
 */
#include "cli/output.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace keysplit::cli {

std::expected<void, std::string> FdOutput::write(std::string_view s) {
    while (!s.empty()) {
        const ssize_t n = ::write(fd_, s.data(), s.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(std::string(std::strerror(errno)));
        }
        // A short write is no failure: the next pass sends the rest.
        s.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace keysplit::cli
