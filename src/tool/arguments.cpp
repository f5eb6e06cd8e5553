#include "tool/arguments.hpp"

#include <cstring>
#include <functional>

#include "keysplit/secret_bytes.hpp"

namespace keysplit::tool {

void scrubArguments(std::span<char* const> argv, std::span<const std::string_view> values) noexcept {
    // Pointers into different strings are ordered with std::less, which is total.
    const std::less<const char*> before;
    for (const std::string_view value : values) {
        if (value.empty()) continue;
        for (char* arg : argv) {
            if (arg == nullptr) continue;
            const char* end = arg + std::strlen(arg);
            if (before(value.data(), arg) || before(end, value.data() + value.size())) continue;
            secureWipe(arg + (value.data() - arg), value.size());
            break;
        }
    }
}

}  // namespace keysplit::tool
