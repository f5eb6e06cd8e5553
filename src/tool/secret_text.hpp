// Key material given as text: hexadecimal, or else the text's own bytes.
#pragma once

#include <string_view>

#include "keysplit/secret_bytes.hpp"
#include "tool/output.hpp"

namespace keysplit::tool {

// Decodes `text` as hexadecimal. A text that is not hexadecimal is used as its own bytes,
// after two warning lines on `lines`:
//   invalud <what>: <the decoder's error>
//   !! use byte array of input string as <fallback> !!
SecretBytes decodeHexOrOwnBytes(std::string_view text, std::string_view what, std::string_view fallback, Lines& lines);

}  // namespace keysplit::tool
