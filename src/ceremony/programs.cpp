/*
 * Locates programs through /proc/self/exe and hashes files with SHA-256. ownFolder gives the
 * folder that programBeside and programHashes both put in front of a program's name; neither looks
 * anywhere else. programHashes hands fileSha256 one path after another and keeps a failure inside
 * the entry concerned, while the other functions return theirs as text.
 */
#include "ceremony/programs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "custody/record.hpp"

namespace keysplit::ceremony {

std::expected<std::string, std::string> ownFolder() {
    std::string path(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    if (n < 0) return std::unexpected(std::string("cannot find the program's own folder: ") + std::strerror(errno));
    // readlink cuts a long path silently and adds no terminator, so a result that fills all 4096
    // bytes may be incomplete and is refused.
    if (static_cast<std::size_t>(n) >= path.size())
        return std::unexpected(std::string("the program's path is too long"));
    path.resize(static_cast<std::size_t>(n));
    const auto slash = path.rfind('/');
    // /opt/bin/keysplit-ceremony gives /opt/bin; for a program in the root the slash is at 0,
    // where substr would give an empty string.
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::expected<std::string, std::string> programBeside(std::string_view program) {
    auto folder = ownFolder();
    if (!folder) return folder;
    std::string path = *folder + "/" + std::string(program);
    if (::access(path.c_str(), X_OK) != 0)
        return std::unexpected(path + ": " + std::strerror(errno) + " (" + std::string(program) +
                               " is run from keysplit-ceremony's own folder only)");
    return path;
}

std::expected<std::string, std::string> fileSha256(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::unexpected(path + ": " + std::strerror(errno));
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // close may change errno, so the read's error is kept first.
            const int error = errno;
            ::close(fd);
            return std::unexpected(path + ": " + std::strerror(error));
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return custody::sha256Hex(bytes);
}

std::vector<ProgramHash> programHashes() {
    // Each entry ends with either a hash or an error; without a folder all three carry the
    // folder's error.
    std::vector<ProgramHash> hashes;
    const auto folder = ownFolder();
    for (std::string_view name : {"keysplit", "keysplit-combine", "keysplit-ceremony"}) {
        ProgramHash hash{std::string(name), {}, {}};
        if (!folder) {
            hash.error = folder.error();
        } else if (auto sha = fileSha256(*folder + "/" + std::string(name)); sha) {
            hash.sha256 = *sha;
        } else {
            hash.error = sha.error();
        }
        hashes.push_back(std::move(hash));
    }
    return hashes;
}

}  // namespace keysplit::ceremony
