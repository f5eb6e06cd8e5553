/*
 * Turns a path, or "-" for standard input, into one trimmed line of key block text. Both sources
 * feed the same bounded reader and then the same trimming and length checks, so their errors
 * differ just in the name put in front. A file is opened first and judged on its descriptor,
 * before anything is read from it.
 */
#include "custody/key_block_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "text/quote.hpp"
#include "tool/descriptor.hpp"
#include "tool/system_calls.hpp"

namespace keysplit::custody {
namespace {

constexpr std::size_t kLimit = kMaxKeyBlockText + 2;  // the block, CR and LF

// Reads from `in` until a line feed (when `firstLineOnly`) or the end, or past kLimit.
std::expected<std::string, std::string> readText(tool::Input& in, bool firstLineOnly, const std::string& name) {
    // The size is tested before each read, so the text can pass kLimit by less than one chunk. A
    // single line that runs past it is cut here and refused by the caller's length check.
    std::string text;
    std::array<char, 4096> chunk;
    while (text.size() <= kLimit) {
        const auto n = in.read(chunk);
        if (!n) return std::unexpected(name + ": " + n.error());
        if (*n == 0) break;
        text.append(chunk.data(), *n);
        if (firstLineOnly && text.find('\n') != std::string::npos) break;
    }
    return text;
}

}  // namespace

std::expected<std::string, std::string> readKeyBlockText(std::string_view path, tool::Input& standardInput,
                                                         std::string_view prompt) {
    const bool fromStandardInput = path == "-";
    const std::string name = fromStandardInput ? std::string("standard input") : text::quote(path);
    std::expected<std::string, std::string> read;
    if (fromStandardInput) {
        if (standardInput.isTerminal())
            if (auto shown = standardInput.showOnTerminal(prompt); !shown)
                return std::unexpected("terminal: " + shown.error());
        read = readText(standardInput, true, name);
    } else {
        const tool::Descriptor fd(tool::sys::open(std::string(path).c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
        if (fd.get() < 0) return std::unexpected(name + ": " + std::strerror(errno));
        struct stat status {};
        if (tool::sys::fstat(fd.get(), &status) != 0) return std::unexpected(name + ": " + std::strerror(errno));
        // A pipe is let through, so a block can come from a process substitution; directories and
        // devices stop here.
        if (!S_ISREG(status.st_mode) && !S_ISFIFO(status.st_mode))
            return std::unexpected(name + " is not a regular file or a pipe");
        tool::FdInput file(fd.get());
        read = readText(file, false, name);
    }
    if (!read) return read;
    std::string& text = *read;

    const std::size_t end = text.find('\n');
    std::string_view line = std::string_view(text).substr(0, end);
    if (end != std::string::npos && !fromStandardInput &&
        std::string_view(text).substr(end + 1).find_first_not_of(" \t\r\n") != std::string_view::npos)
        return std::unexpected(name + ": more than one line");
    // The extra character leaves room for the CR of a CR-LF: 9999 characters and a CR pass, 10001
    // do not.
    if (line.size() > kMaxKeyBlockText + 1) return std::unexpected(name + ": longer than 9999 characters");
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos) return std::unexpected(name + " is empty");
    // For "  AB " the first kept index is 2 and the last 3, so the length is 3 + 1 - 2 = 2.
    line = line.substr(first, line.find_last_not_of(" \t") + 1 - first);
    // Needed again after trimming: 10000 characters without a CR pass the check above.
    if (line.size() > kMaxKeyBlockText) return std::unexpected(name + ": longer than 9999 characters");
    return std::string(line);
}

}  // namespace keysplit::custody
