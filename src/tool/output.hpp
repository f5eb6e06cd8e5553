// Where a program writes: an interface so that a whole program runs in-process in tests and
// fuzzing, a file-descriptor implementation for real runs, and the rules every program
// follows for standard output.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace keysplit::tool {

class Output {
public:
    virtual ~Output() = default;
    // Writes all of `s`, or returns the reason it could not (strerror's text).
    virtual std::expected<void, std::string> write(std::string_view s) = 0;
};

// Unbuffered writes to a file descriptor: nothing of the report lingers in a stdio buffer,
// and every failure, a full disk or a closed descriptor, is seen at the write that meets it.
class FdOutput final : public Output {
public:
    explicit FdOutput(int fd) noexcept : fd_(fd) {}
    std::expected<void, std::string> write(std::string_view s) override;

private:
    int fd_;
};

// Standard output as the programs use it: after the first failed write nothing more is
// attempted, and the failure is kept for the exit status.
class Lines {
public:
    explicit Lines(Output& out) : out_(out) {}
    void print(std::string_view s);
    const std::optional<std::string>& failure() const { return failure_; }

private:
    Output& out_;
    std::optional<std::string> failure_;
};

// Ends a run: when a write to `lines` failed, says "<programName>: write error: <reason>" on
// `err` and returns kExitFailure, since output that was not written is no success;
// otherwise returns `status`.
int finishRun(std::string_view programName, int status, const Lines& lines, Output& err);

}  // namespace keysplit::tool
