/*
 * Looks at the machine for signs of a network and of a ceremony image. networkInterfacesUp
 * collects names that describeInterfaces turns into one line of text; imageManifestSha256 stands
 * apart and leaves the hashing to fileSha256.
 */
#include "ceremony/room.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ceremony/programs.hpp"
#include "text/quote.hpp"

namespace keysplit::ceremony {

std::expected<std::vector<std::string>, std::string> networkInterfacesUp() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return std::unexpected(std::string("cannot list the network interfaces: ") + std::strerror(errno));
    std::vector<std::string> up;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_name == nullptr) continue;
        const unsigned flags = entry->ifa_flags;
        // Only the UP flag counts: an interface that is up without an address or a cable is still
        // listed.
        if ((flags & IFF_UP) == 0 || (flags & IFF_LOOPBACK) != 0) continue;
        // An interface shows once per address family: named once.
        if (std::ranges::find(up, entry->ifa_name) == up.end()) up.emplace_back(entry->ifa_name);
    }
    ::freeifaddrs(list);
    return up;
}

std::string describeInterfaces(const std::vector<std::string>& up) {
    if (up.empty()) return "only loopback is up";
    std::string text = "up:";
    for (std::size_t i = 0; i < up.size(); ++i) text += (i == 0 ? " " : ", ") + text::quoteIfUnprintable(up[i]);
    return text;
}

std::expected<std::string, std::string> imageManifestSha256() {
    struct stat status {};
    // lstat does not follow links, so a manifest that is a dangling link counts as present and
    // fails in fileSha256 instead of passing as absent. Other lstat errors also go on to
    // fileSha256.
    if (::lstat(kImageManifest, &status) != 0 && errno == ENOENT) return std::string();
    return fileSha256(kImageManifest);
}

}  // namespace keysplit::ceremony
