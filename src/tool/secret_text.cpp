/*
 * Turns key text into bytes; a failed hex decode reaches the user as printed lines, never the
 * caller as an error.
 */
#include "tool/secret_text.hpp"

#include <string>

#include "text/hex.hpp"

namespace keysplit::tool {

SecretBytes decodeHexOrOwnBytes(std::string_view text, std::string_view what, std::string_view fallback, Lines& lines) {
    auto decoded = text::decodeHex(text);
    if (decoded) return std::move(*decoded);
    lines.print("invalud " + std::string(what) + ": " + decoded.error() + "\n");
    lines.print("!! use byte array of input string as " + std::string(fallback) + " !!\n");
    // One byte per character, not per digit pair: "xyz" becomes 78 79 7A.
    return SecretBytes(text.begin(), text.end());
}

}  // namespace keysplit::tool
