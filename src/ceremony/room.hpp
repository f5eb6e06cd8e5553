// What keysplit-ceremony checks of the room it runs in: that the machine is cut off from any
// network, and which ceremony image it booted (the image's manifest, when there is one).
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace keysplit::ceremony {

// The network interfaces that are up, loopback left out, by name in the kernel's order.
// Empty: the machine is cut off. Fails with the reason the interfaces could not be listed.
std::expected<std::vector<std::string>, std::string> networkInterfacesUp();

// What the record says of that: "only loopback is up" or "up: eth0, wlan0".
std::string describeInterfaces(const std::vector<std::string>& up);

// Where the ceremony image writes its manifest (the packages and files it holds).
inline constexpr const char* kImageManifest = "/etc/keysplit-image.manifest";

// The SHA-256 (lower-case hex) of the image's manifest; empty when there is none (a run on
// a machine of its own, such as a practice run). Fails when it is there but cannot be read.
std::expected<std::string, std::string> imageManifestSha256();

}  // namespace keysplit::ceremony
