// Secrets typed or piped in: lines read through wiped memory, and questions asked on the
// terminal with the echo off.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "keysplit/secret_bytes.hpp"
#include "tool/input.hpp"

namespace keysplit::tool {

// The longest line a program takes as secret input; a key's text is far shorter.
inline constexpr std::size_t kMaxSecretLine = 1024;

// Reads an input line by line. Every byte read passes only through wiped memory.
class LineReader {
public:
    explicit LineReader(Input& in);
    ~LineReader();
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // The next line without its line feed (or CR-LF); a last line without a line feed counts.
    // Returns nullopt at the end of the input. Fails with "line N is too long" beyond
    // kMaxSecretLine bytes, or with the reason a read failed.
    std::expected<std::optional<SecretBytes>, std::string> next();

    // How many lines next() has returned.
    std::size_t lineNumber() const noexcept { return lines_; }

private:
    Input& in_;
    SecretBytes buffer_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
    std::size_t lines_ = 0;
    bool ended_ = false;
};

enum class Echo { off, on };

// Asks a person at the terminal `in`: shows `prompt` on the terminal, reads one line from
// `reader` with the echo as given, and, with the echo off, ends the line on the terminal
// (the Enter typed was not shown). The echo is back on before this returns, on every path.
// With the echo off, the prompt is shown again after a stop (Input::showAgainAfterStop).
std::expected<std::optional<SecretBytes>, std::string> ask(Input& in, LineReader& reader, std::string_view prompt,
                                                           Echo echo);

}  // namespace keysplit::tool
