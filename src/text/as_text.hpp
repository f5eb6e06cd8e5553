// Bytes read as text: a line read into SecretBytes, a report formatted into them.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace keysplit::text {

// The bytes as characters, without a copy: the view is as secret as the bytes and lives
// no longer than they do.
inline std::string_view asText(std::span<const std::uint8_t> bytes) noexcept {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace keysplit::text
