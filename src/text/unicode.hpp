// The few Unicode facts the program needs, from utf8proc (see unicode_library.hpp).
#pragma once

#include <string>
#include <string_view>

namespace keysplit::text {

// True for a code point of general category L, M, N, P or S, and for the plain space.
bool isPrintable(char32_t c) noexcept;

// Replaces every character of a UTF-8 text by its simple (one-to-one) upper-case mapping;
// nothing is trimmed. Bytes that are not valid UTF-8 are kept as they are.
std::string toUpperSimple(std::string_view s);

}  // namespace keysplit::text
