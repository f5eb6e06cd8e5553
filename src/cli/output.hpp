// Where the program writes: an interface so that the whole program runs in-process in
// tests and fuzzing, and a file-descriptor implementation for real runs.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace keysplit::cli {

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

// Collects everything written, for tests.
class StringOutput final : public Output {
public:
    std::expected<void, std::string> write(std::string_view s) override {
        text += s;
        return {};
    }
    std::string text;
};

}  // namespace keysplit::cli
