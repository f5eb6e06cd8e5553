#include "text/unicode_library.hpp"

#include <dlfcn.h>

#include <cstdint>

// KEYSPLIT_UTF8PROC_SONAME, the library's SONAME, comes from the build (CMakeLists.txt).

namespace keysplit::text::utf8proc {
namespace {

// The ELF note that names the library for packaging tools: owner "FDO", type 0x407c0c0a,
// and a JSON array of the libraries a program may dlopen, with the feature each serves.
constexpr char kNoteText[] =
    R"([{"feature":"unicode","description":"Unicode categories and upper case of texts outside ASCII",)"
    R"("priority":"required","soname":[")" KEYSPLIT_UTF8PROC_SONAME R"("]}])";

struct DlopenNote {
    std::uint32_t nameSize;
    std::uint32_t descriptionSize;
    std::uint32_t type;
    char name[4];
    char description[(sizeof kNoteText + 3) / 4 * 4];
};

constexpr DlopenNote makeNote() {
    DlopenNote note{4, sizeof kNoteText, 0x407c0c0a, {'F', 'D', 'O', '\0'}, {}};
    for (std::size_t i = 0; i < sizeof kNoteText; ++i) note.description[i] = kNoteText[i];
    return note;
}

// Kept by the linker's section garbage collection (retain), aligned as notes must be.
[[gnu::used, gnu::retain, gnu::section(".note.dlopen")]] alignas(4) const DlopenNote kDlopenNote = makeNote();

struct Library {
    decltype(&utf8proc_iterate) iterate = nullptr;
    decltype(&utf8proc_category) category = nullptr;
    decltype(&utf8proc_toupper) toUpper = nullptr;
};

template <typename Function>
bool find(void* handle, const char* name, Function& out) noexcept {
    out = reinterpret_cast<Function>(dlsym(handle, name));
    return out != nullptr;
}

Library load() noexcept {
    void* handle = dlopen(KEYSPLIT_UTF8PROC_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return {};
    Library library;
    if (find(handle, "utf8proc_iterate", library.iterate) && find(handle, "utf8proc_category", library.category) &&
        find(handle, "utf8proc_toupper", library.toUpper))
        return library;  // never closed: the process uses it until it ends
    dlclose(handle);
    return {};
}

// Loaded once, on first need, by whichever thread comes first.
const Library& library() noexcept {
    static const Library loaded = load();
    return loaded;
}

}  // namespace

utf8proc_ssize_t iterate(const utf8proc_uint8_t* text, utf8proc_ssize_t length, utf8proc_int32_t* codePoint) noexcept {
    if (const auto function = library().iterate) return function(text, length, codePoint);
    if (length <= 0) return 0;
    if (*text < 0x80) {
        *codePoint = *text;
        return 1;
    }
    *codePoint = -1;
    return UTF8PROC_ERROR_INVALIDUTF8;
}

utf8proc_category_t category(utf8proc_int32_t codePoint) noexcept {
    if (const auto function = library().category) return function(codePoint);
    return UTF8PROC_CATEGORY_CN;
}

utf8proc_int32_t toUpper(utf8proc_int32_t codePoint) noexcept {
    if (const auto function = library().toUpper) return function(codePoint);
    return codePoint;
}

}  // namespace keysplit::text::utf8proc
