/*
 * Reads a secret from a file that must be private to the user running the program. The file is
 * opened, judged through its descriptor by checkPrivateFile, and read into a buffer of fixed size;
 * its one line is then cut out. readKeyFile adds the decoding of hexadecimal on top of
 * readSecretLine, so both refuse the same files.
 */
#include "custody/key_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "text/as_text.hpp"
#include "text/hex.hpp"
#include "text/quote.hpp"
#include "tool/descriptor.hpp"
#include "tool/system_calls.hpp"

namespace keysplit::custody {
namespace {

// "0644": the permission bits in four octal digits.
std::string octalMode(mode_t mode) {
    std::string text(4, '0');
    // Filled from the right, three bits at a time: 0644 gives 4, 4, 6, then 0. The file type bits
    // lie above these twelve and are left out.
    for (int i = 3; i >= 0; --i, mode >>= 3) text[static_cast<std::size_t>(i)] = static_cast<char>('0' + (mode & 07));
    return text;
}

// Reads the whole file into `buffer`, which holds one byte more than a key file may: a full
// buffer means the file is too long. Returns the number of bytes read.
std::expected<std::size_t, std::string> readAll(int fd, SecretBytes& buffer, const std::string& name) {
    std::size_t filled = 0;
    // A read may return less than asked for, so it goes on until the end of the file or a full
    // buffer; a read interrupted by a signal is tried again.
    while (filled < buffer.size()) {
        const ssize_t n = ::read(fd, buffer.data() + filled, buffer.size() - filled);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(name + ": " + std::strerror(errno));
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    return filled;
}

}  // namespace

std::expected<void, std::string> checkPrivateFile(int fd, const std::string& name) {
    struct stat status {};
    if (tool::sys::fstat(fd, &status) != 0) return std::unexpected(name + ": " + std::strerror(errno));
    if (!S_ISREG(status.st_mode)) return std::unexpected(name + " is not a regular file");
    if (status.st_uid != tool::sys::geteuid())
        return std::unexpected(name + " belongs to another user (uid " + std::to_string(status.st_uid) +
                               "); use a file of your own");
    // The mask is 077: mode 0640 leaves 040 and is refused, while 0600 and 0700 leave nothing.
    if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        return std::unexpected(name + " can be used by its group or others (mode " + octalMode(status.st_mode) +
                               "); make it private: chmod 600 " + name);
    return {};
}

std::expected<SecretBytes, std::string> readSecretLine(std::string_view path) {
    const std::string name = text::quote(path);
    // O_NONBLOCK: a FIFO is refused after the open instead of blocking it.
    const tool::Descriptor fd(tool::sys::open(std::string(path).c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(name + ": " + std::strerror(errno));
    if (auto ok = checkPrivateFile(fd.get(), name); !ok) return std::unexpected(std::move(ok.error()));

    SecretBytes content(kMaxKeyFile + 1);  // sized once: growing would leave copies behind
    const auto size = readAll(fd.get(), content, name);
    if (!size) return std::unexpected(std::move(size.error()));
    if (*size > kMaxKeyFile) return std::unexpected(name + " is longer than " + std::to_string(kMaxKeyFile) + " bytes");

    std::size_t end = *size;
    if (end > 0 && content[end - 1] == '\n') --end;
    // A CR goes only when a line feed was dropped after it: "12\r\n" has size 4, end falls to 3
    // and then 2. A CR that ends the file without a line feed stays in the line.
    if (end > 0 && content[end - 1] == '\r' && end < *size) --end;
    const std::string_view line = text::asText(content).substr(0, end);
    if (line.empty()) return std::unexpected(name + " is empty");
    // The final line feed is already gone, so one found here separates two lines.
    if (line.find('\n') != std::string_view::npos) return std::unexpected(name + ": more than one line");
    return SecretBytes(content.begin(), content.begin() + static_cast<std::ptrdiff_t>(end));
}

std::expected<SecretBytes, std::string> readKeyFile(std::string_view path) {
    const auto line = readSecretLine(path);
    if (!line) return std::unexpected(line.error());
    auto key = text::decodeGroupedHex(text::asText(*line));
    // The decoder's message knows nothing of the file, so the name is added here; errors of
    // readSecretLine carry it already.
    if (!key) return std::unexpected(text::quote(path) + ": " + key.error());
    return key;
}

}  // namespace keysplit::custody
