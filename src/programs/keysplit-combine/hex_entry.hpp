// Hexadecimal as custodians write it: digits in either case, in groups separated by single
// spaces ("3B57 7FB3 FD75 ..."), as their forms print them.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "keysplit/secret_bytes.hpp"

namespace keysplit::combine {

// Decodes `text`: one or more groups of hexadecimal digits, separated by single spaces, an
// even number of digits in all. The text may be secret, so errors name a column and never
// quote it (`firstColumn` is the column of text[0], counting from 1):
//   "column 7 is not a hex digit"
//   "column 5: a space only goes singly between groups of digits"   (also leading, trailing)
//   "an odd number of hex digits"
//   "no hex digits"                                                    (an empty text)
std::expected<SecretBytes, std::string> decodeGroupedHex(std::string_view text, std::size_t firstColumn = 1);

// True for 0-9, a-f and A-F.
bool isHexDigit(char c) noexcept;

}  // namespace keysplit::combine
