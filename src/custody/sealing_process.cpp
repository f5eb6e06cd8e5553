#include "custody/sealing_process.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "tool/descriptor.hpp"

namespace keysplit::custody {
namespace {

// An armoured message for a form is some kilobytes; a longer record is no answer of the
// sealing process.
constexpr std::uint64_t kMaxRecordBytes = 16 * 1024 * 1024;

// What the sealing process sends for each job, in order: a kind, the length of the text
// (8 bytes, this machine's byte order) and the text.
constexpr char kMessage = 'M';  // the armoured message
constexpr char kFailure = 'E';  // the reason this job failed; nothing follows

bool writeAll(int fd, const void* data, std::size_t size) noexcept {
    const auto* at = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, at, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// False at the end of the stream before `size` bytes, or on an error.
bool readAll(int fd, void* data, std::size_t size) noexcept {
    auto* at = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = ::read(fd, at, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool send(int fd, char kind, std::string_view text) noexcept {
    const std::uint64_t length = text.size();
    return writeAll(fd, &kind, 1) && writeAll(fd, &length, sizeof length) && writeAll(fd, text.data(), text.size());
}

// The child: seals each job in turn and sends the result; stops at the first failure.
[[noreturn]] void sealAndExit(std::span<const SealJob> jobs, int fd) noexcept {
    // Inherited from the parent already; said again, since this process holds the forms.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    // Memory locks are not inherited. Every page this process comes to own (the library's
    // copies among them) is locked as it is touched; with a RLIMIT_MEMLOCK too small for the
    // whole process it runs unlocked, for the few milliseconds it lives. Called through
    // syscall(2): AddressSanitizer turns mlockall() into a no-op.
    ::syscall(SYS_mlockall, MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT);
    int status = 0;
    try {
        for (const SealJob& job : jobs) {
            const auto message = job.recipient->seal(*job.plaintext);
            const bool sent = message ? send(fd, kMessage, *message) : send(fd, kFailure, message.error());
            if (!message || !sent) {
                status = 1;
                break;
            }
        }
    } catch (...) {
        status = 1;
    }
    // No exit handlers, no buffers flushed: they are the parent's to run.
    ::_exit(status);
}

std::string describeEnd(int status) {
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    if (WIFEXITED(status)) return "status " + std::to_string(WEXITSTATUS(status));
    return "status " + std::to_string(status);
}

// The answers of the child for `jobs` jobs, read from `fd` up to the first failure.
// `complete` is false when the stream broke off before the answers did.
std::expected<std::vector<std::string>, SealFailure> readAnswers(int fd, std::size_t jobs, bool& complete) {
    std::vector<std::string> messages;
    complete = false;
    for (std::size_t i = 0; i < jobs; ++i) {
        char kind = 0;
        std::uint64_t length = 0;
        if (!readAll(fd, &kind, 1) || !readAll(fd, &length, sizeof length) || length > kMaxRecordBytes ||
            (kind != kMessage && kind != kFailure))
            return std::unexpected(SealFailure{jobs, ""});
        std::string text(static_cast<std::size_t>(length), '\0');
        if (!readAll(fd, text.data(), text.size())) return std::unexpected(SealFailure{jobs, ""});
        if (kind == kFailure) {
            complete = true;
            return std::unexpected(SealFailure{i, std::move(text)});
        }
        messages.push_back(std::move(text));
    }
    complete = true;
    return messages;
}

}  // namespace

std::expected<std::vector<std::string>, SealFailure> sealApart(std::span<const SealJob> jobs) {
    const auto wipePlaintexts = [&] {
        for (const SealJob& job : jobs) *job.plaintext = SecretBytes();
    };
    if (jobs.empty()) return std::vector<std::string>();
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        const std::string why = std::strerror(errno);
        wipePlaintexts();
        return std::unexpected(SealFailure{jobs.size(), "cannot start the sealing process: " + why});
    }
    tool::Descriptor reading(ends[0]);
    tool::Descriptor writing(ends[1]);
    const pid_t child = ::fork();
    if (child == 0) {
        reading.close();
        sealAndExit(jobs, writing.get());
    }
    const std::string forkError = child < 0 ? std::strerror(errno) : "";
    writing.close();
    wipePlaintexts();  // the child has its own copy now
    if (child < 0) return std::unexpected(SealFailure{jobs.size(), "cannot start the sealing process: " + forkError});

    bool complete = false;
    auto answers = readAnswers(reading.get(), jobs.size(), complete);
    reading.close();
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!complete)
        return std::unexpected(
            SealFailure{jobs.size(), "the sealing process ended without an answer (" + describeEnd(status) + ")"});
    return answers;
}

}  // namespace keysplit::custody
