/*
 * Writes text to a descriptor and carries the first failure through to the exit status: FdOutput
 * returns the reason, Lines keeps it and drops later text, and finishRun, called after the last
 * print, reports it.
 */
#include "tool/output.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tool/exit_status.hpp"

namespace keysplit::tool {

std::expected<void, std::string> FdOutput::write(std::string_view s) {
    while (!s.empty()) {
        const ssize_t n = ::write(fd_, s.data(), s.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(std::string(std::strerror(errno)));
        }
        // The system call may take only part of `s`; the loop sends the rest.
        s.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

void Lines::print(std::string_view s) {
    if (failure_) return;
    if (auto w = out_.write(s); !w) failure_ = std::move(w.error());
}

int finishRun(std::string_view programName, int status, const Lines& lines, Output& err) {
    if (!lines.failure()) return status;
    // Nothing is left to tell if standard error fails too.
    static_cast<void>(err.write(std::string(programName) + ": write error: " + *lines.failure() + "\n"));
    return kExitFailure;
}

}  // namespace keysplit::tool
