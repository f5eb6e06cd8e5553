#include "custody/crypto_library.hpp"

#include <dlfcn.h>

#include <atomic>
#include <bit>
#include <cstdint>
#include <string_view>

namespace keysplit::custody {
namespace {

// The dependency, declared for packagers in an ELF note of the kind systemd introduced
// (section .note.dlopen, owner "FDO", type 0x407c0c0a, a JSON list of what the program may
// open), as the OpenPGP library's is (rnp_library.cpp).
#define KEYSPLIT_CRYPTO_DLOPEN_JSON                                                                     \
    "[{\"feature\":\"key-wrap\",\"description\":\"Keys wrapped for a cloud KMS or payment HSM service " \
    "(-wrap-for), and into a PKCS#11 token by unwrapping\",\"priority\":\"recommended\",\"soname\":[\"" \
    "libcrypto.so.3\"]}]"

struct DlopenNote {
    std::uint32_t ownerSize;
    std::uint32_t descriptionSize;
    std::uint32_t type;
    char owner[4];
    alignas(4) char description[sizeof(KEYSPLIT_CRYPTO_DLOPEN_JSON)];
};

[[gnu::used, gnu::retain, gnu::section(".note.dlopen")]] alignas(4) const DlopenNote kDlopenNote = {
    .ownerSize = 4,
    .descriptionSize = sizeof(KEYSPLIT_CRYPTO_DLOPEN_JSON),
    .type = 0x407c0c0a,
    .owner = "FDO",
    .description = KEYSPLIT_CRYPTO_DLOPEN_JSON,
};

std::atomic<bool> loaded{false};

std::expected<CryptoLibrary, std::string> openCryptoLibrary() {
    void* handle = ::dlopen(kCryptoSoname, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = ::dlerror();
        if (why == nullptr || std::string_view(why).ends_with("No such file or directory"))
            return std::unexpected(std::string("cryptographic library ") + kCryptoSoname +
                                   " not found (Debian package " + kCryptoPackage + ")");
        return std::unexpected(std::string("cannot load the cryptographic library: ") + why);
    }
    loaded = true;
    CryptoLibrary library;
    const char* missing = nullptr;
    const auto find = [&](auto& function, const char* name) {
        void* symbol = missing == nullptr ? ::dlsym(handle, name) : nullptr;
        if (symbol == nullptr && missing == nullptr) missing = name;
        function = std::bit_cast<std::remove_reference_t<decltype(function)>>(symbol);
    };
#define KEYSPLIT_CRYPTO_FIND(name) find(library.name, #name);
    KEYSPLIT_CRYPTO_FUNCTIONS(KEYSPLIT_CRYPTO_FIND)
#undef KEYSPLIT_CRYPTO_FIND
    if (missing != nullptr) {
        return std::unexpected(std::string("cryptographic library ") + kCryptoSoname + " lacks " + missing +
                               " (Debian package " + kCryptoPackage + ")");
    }
    return library;
}

}  // namespace

std::expected<const CryptoLibrary*, std::string> cryptoLibrary() {
    static const std::expected<CryptoLibrary, std::string> opened = openCryptoLibrary();
    if (!opened) return std::unexpected(opened.error());
    return &*opened;
}

bool cryptoLibraryLoaded() noexcept {
    return loaded;
}

}  // namespace keysplit::custody
