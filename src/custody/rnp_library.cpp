#include "custody/rnp_library.hpp"

#include <dlfcn.h>

#include <bit>
#include <cstdint>
#include <string_view>

namespace keysplit::custody {
namespace {

// The dependency, declared for packagers in an ELF note of the kind systemd introduced
// (section .note.dlopen, owner "FDO", type 0x407c0c0a, a JSON list of what the program may
// open): packaging tools read it as they read the libraries a program links, so that the
// package can recommend the library.
#define KEYSPLIT_DLOPEN_JSON                                                                   \
    "[{\"feature\":\"openpgp\",\"description\":\"Forms sealed to OpenPGP keys (-recipient)\"," \
    "\"priority\":\"recommended\",\"soname\":[\"librnp.so.0\"]}]"

struct DlopenNote {
    std::uint32_t ownerSize;
    std::uint32_t descriptionSize;
    std::uint32_t type;
    char owner[4];
    alignas(4) char description[sizeof(KEYSPLIT_DLOPEN_JSON)];
};

[[gnu::used, gnu::retain, gnu::section(".note.dlopen")]] alignas(4) const DlopenNote kDlopenNote = {
    .ownerSize = 4,
    .descriptionSize = sizeof(KEYSPLIT_DLOPEN_JSON),
    .type = 0x407c0c0a,
    .owner = "FDO",
    .description = KEYSPLIT_DLOPEN_JSON,
};

std::string notFound(const char* soname) {
    return std::string("OpenPGP library ") + soname + " not found (Debian package " + kRnpPackage + ")";
}

}  // namespace

std::expected<RnpLibrary, std::string> openRnpLibrary(const char* soname) {
    void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        // Absent is the usual case and says which package to install; anything else (no
        // memory, a broken file) in the loader's words.
        const char* why = ::dlerror();
        if (why == nullptr || std::string_view(why).ends_with("No such file or directory"))
            return std::unexpected(notFound(soname));
        return std::unexpected(std::string("cannot load the OpenPGP library: ") + why);
    }
    RnpLibrary library;
    const char* missing = nullptr;
    const auto find = [&](auto& function, const char* name) {
        void* symbol = missing == nullptr ? ::dlsym(handle, name) : nullptr;
        if (symbol == nullptr && missing == nullptr) missing = name;
        function = std::bit_cast<std::remove_reference_t<decltype(function)>>(symbol);
    };
#define KEYSPLIT_RNP_FIND(name) find(library.name, #name);
    KEYSPLIT_RNP_FUNCTIONS(KEYSPLIT_RNP_FIND)
#undef KEYSPLIT_RNP_FIND
    // A library without every function stays loaded, as one with them does: closing it
    // would only cost every run of the program another symbol binding at start-up.
    if (missing != nullptr) {
        return std::unexpected(std::string("OpenPGP library ") + soname + " lacks " + missing + " (Debian package " +
                               kRnpPackage + " 0.16 or later)");
    }
    return library;
}

std::expected<const RnpLibrary*, std::string> rnpLibrary() {
    static const std::expected<RnpLibrary, std::string> opened = openRnpLibrary(kRnpSoname);
    if (!opened) return std::unexpected(opened.error());
    return &*opened;
}

}  // namespace keysplit::custody
