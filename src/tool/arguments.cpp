/*
 * Finds secret values in the argument strings by address, not by content, so an equal text
 * elsewhere is untouched. One function wipes the values in place; the other builds a copy of the
 * words with a placeholder for each.
 */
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
            // `end` is the terminating NUL, so a value may reach up to it but not past it.
            if (before(value.data(), arg) || before(end, value.data() + value.size())) continue;
            // The offset turns the read-only view into a writable pointer within the same
            // argument.
            secureWipe(arg + (value.data() - arg), value.size());
            break;
        }
    }
}

std::vector<std::string> argumentsShown(std::span<const char* const> args, std::span<const std::string_view> secrets,
                                        std::size_t shown, std::string_view beyond) {
    const std::less<const char*> before;
    std::vector<std::string> words;
    words.reserve(args.size());
    for (std::size_t i = 0; i < args.size(); ++i) {
        // A null argument becomes an empty word, so the result keeps one word for each argument.
        const std::string_view arg = args[i] == nullptr ? std::string_view() : std::string_view(args[i]);
        if (i >= shown && !beyond.empty()) {
            words.emplace_back(beyond);
            continue;
        }
        std::string word(arg);
        for (const std::string_view secret : secrets) {
            if (secret == "-") continue;
            const char* end = arg.data() + arg.size();
            if (arg.data() == nullptr || before(secret.data(), arg.data()) ||
                before(end, secret.data() + secret.size()))
                continue;
            const auto at = static_cast<std::size_t>(secret.data() - arg.data());
            // For "-input=KEY" the value starts at 7: the seven characters before it stay, then
            // come the placeholder and whatever follows the value. An empty value pointing into
            // the word is marked too.
            word = std::string(arg.substr(0, at)) + std::string(kGivenValue) +
                   std::string(arg.substr(at + secret.size()));
            break;
        }
        words.push_back(std::move(word));
    }
    return words;
}

}  // namespace keysplit::tool
