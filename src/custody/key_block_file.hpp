// A key block that arrives in a file or on standard input: one line of text. The block is
// encrypted and authenticated under its KBPK, so its file needs none of a key file's
// guarding; it is read whole, within the length a block's header can name.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "tool/input.hpp"

namespace keysplit::custody {

// The longest key block: its header names the length in 4 decimal digits.
inline constexpr std::size_t kMaxKeyBlockText = 9999;

// Reads the key block named by `path`: the file's one line (a regular file or a pipe), or,
// for "-", the first line of `standardInput` (at a terminal, asked for with `prompt`).
// A line feed or CR-LF ends the line; spaces and tabs around the block are dropped.
// Errors name the file (quoted) or standard input:
//   "<file>: No such file or directory"      (or another reason it can't be opened or read)
//   "<file> is not a regular file or a pipe"
//   "<file> is empty"                        ("standard input is empty")
//   "<file>: more than one line"
//   "<file>: longer than 9999 characters"    (the first line of standard input alike)
std::expected<std::string, std::string> readKeyBlockText(std::string_view path, tool::Input& standardInput,
                                                         std::string_view prompt);

}  // namespace keysplit::custody
