/*
 * Loads libcrypto at run time, fills a table of its functions and routes its memory through the
 * allocator defined here. The first cryptoLibrary call opens the library, looks up the functions
 * and only then installs the allocator, and its result is kept for the whole process. A
 * process-wide count of living CryptoSecretScope objects decides, at each allocation, between the
 * secret pool and the heap. A small header before each block records that choice and the size, so
 * that freeing can wipe and return the block correctly even after the scope has ended.
 */
#include "custody/crypto_library.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "keysplit/secret_bytes.hpp"

namespace keysplit::custody {
namespace {

// The dependency, declared for packagers in an ELF note of the kind systemd introduced
// (section .note.dlopen, owner "FDO", type 0x407c0c0a, a JSON list of what the program may
// open), as the OpenPGP library's is (rnp_library.cpp).
#define KEYSPLIT_CRYPTO_DLOPEN_JSON                                                                     \
    "[{\"feature\":\"key-wrap\",\"description\":\"Keys wrapped for a cloud KMS or payment HSM service " \
    "(-wrap-for), and into a PKCS#11 token by unwrapping\",\"priority\":\"recommended\",\"soname\":[\"" \
    "libcrypto.so.3\"]}]"

// The layout of an ELF note: three 4-byte words, then the owner with its NUL ("FDO" makes 4
// bytes), then the description, which must start on a 4-byte boundary.
struct DlopenNote {
    std::uint32_t ownerSize;
    std::uint32_t descriptionSize;
    std::uint32_t type;
    char owner[4];
    alignas(4) char description[sizeof(KEYSPLIT_CRYPTO_DLOPEN_JSON)];
};

// Nothing in the program refers to the note, so the attributes keep the compiler (used) and the
// linker's section collection (retain) from dropping it.
[[gnu::used, gnu::retain, gnu::section(".note.dlopen")]] alignas(4) const DlopenNote kDlopenNote = {
    .ownerSize = 4,
    .descriptionSize = sizeof(KEYSPLIT_CRYPTO_DLOPEN_JSON),
    .type = 0x407c0c0a,
    .owner = "FDO",
    .description = KEYSPLIT_CRYPTO_DLOPEN_JSON,
};

std::atomic<bool> loaded{false};
std::atomic<bool> memoryWiped{false};
// A count, not a flag, so that scopes may nest or overlap; it is shared by all threads, so one
// thread's scope also moves the others' new blocks to the pool.
std::atomic<int> secretScopes{0};

// Each block libcrypto is given starts 16 bytes into what was allocated (alignment kept):
// before it, its size and where it came from.
struct BlockHeader {
    std::size_t size;
    std::size_t fromPool;
};
constexpr std::size_t kHeader = 16;
static_assert(sizeof(BlockHeader) <= kHeader);

void* cryptoMalloc(std::size_t size, const char*, int) noexcept {
    // Without this a huge size would wrap when the header is added and yield a block far too
    // small.
    if (size > SIZE_MAX - kHeader) return nullptr;
    const bool pool = secretScopes.load(std::memory_order_relaxed) > 0;
    void* block = nullptr;
    if (pool) {
        // The caller is C code, which no exception may cross; it expects null when memory runs
        // out.
        try {
            block = allocateSecret(size + kHeader);
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
    } else {
        block = std::malloc(size + kHeader);
        if (block == nullptr) return nullptr;
    }
    const BlockHeader header{size, pool ? 1u : 0u};
    std::memcpy(block, &header, sizeof header);
    return static_cast<std::uint8_t*>(block) + kHeader;
}

BlockHeader headerOf(void* p) noexcept {
    BlockHeader header{};
    std::memcpy(&header, static_cast<std::uint8_t*>(p) - kHeader, sizeof header);
    return header;
}

void cryptoFree(void* p, const char*, int) noexcept {
    if (p == nullptr) return;
    const BlockHeader header = headerOf(p);
    void* block = static_cast<std::uint8_t*>(p) - kHeader;
    if (header.fromPool != 0) {
        releaseSecret(block, header.size + kHeader);  // wiped there
    } else {
        // The free call passes no size, so the header's is used: a block of 100 bytes has 116
        // wiped, its header included.
        secureWipe(block, header.size + kHeader);
        std::free(block);
    }
}

// A new block, the old one copied and wiped: never a realloc that leaves the old bytes behind.
void* cryptoRealloc(void* p, std::size_t size, const char* file, int line) noexcept {
    if (p == nullptr) return cryptoMalloc(size, file, line);
    if (size == 0) {
        cryptoFree(p, file, line);
        return nullptr;
    }
    void* grown = cryptoMalloc(size, file, line);
    // As with realloc, the old block stays valid and unchanged when there is no room for a new
    // one.
    if (grown == nullptr) return nullptr;
    // The smaller size bounds the copy: shrinking from 32 bytes to 16 copies 16, growing from 16
    // to 32 also copies 16.
    std::memcpy(grown, p, std::min(size, headerOf(p).size));
    cryptoFree(p, file, line);
    return grown;
}

std::expected<CryptoLibrary, std::string> openCryptoLibrary() {
    // RTLD_NOW makes unresolved symbols fail here, not in the middle of a wrap; RTLD_LOCAL keeps
    // the library's symbols from satisfying those of objects loaded later. The handle is never
    // closed, so the pointers in the table stay valid.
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
        // After the first missing function no more are looked up, so the failure names that one.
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
    // Before any other call: libcrypto takes these only while it has allocated nothing.
    memoryWiped = library.CRYPTO_set_mem_functions(cryptoMalloc, cryptoRealloc, cryptoFree) == 1;
    return library;
}

}  // namespace

std::expected<const CryptoLibrary*, std::string> cryptoLibrary() {
    // Initialised once even if several threads make the first call together, so the allocator is
    // never installed twice.
    static const std::expected<CryptoLibrary, std::string> opened = openCryptoLibrary();
    if (!opened) return std::unexpected(opened.error());
    return &*opened;
}

CryptoSecretScope::CryptoSecretScope() noexcept {
    secretScopes.fetch_add(1, std::memory_order_relaxed);
}

CryptoSecretScope::~CryptoSecretScope() {
    secretScopes.fetch_sub(1, std::memory_order_relaxed);
}

bool cryptoMemoryWiped() noexcept {
    return memoryWiped;
}

bool cryptoLibraryLoaded() noexcept {
    return loaded;
}

}  // namespace keysplit::custody
