// utf8proc, loaded (dlopen) the first time a text outside ASCII needs it rather than by the
// dynamic linker at every start: nearly every run reads only ASCII, and a library less to
// map and bind is a measurable part of a run this short. The library is named in the
// programs' .note.dlopen note (the format systemd's tools read), so that packaging tools
// see the dependency the dynamic section no longer shows; the Debian package depends on it.
//
// Should the library be missing all the same, the text layer goes on without it, as if every
// byte outside ASCII were not valid UTF-8: messages escape such bytes ("\xc3") instead of
// showing the characters, and upper-casing leaves them as they are. ASCII texts, which are
// all that a valid request holds, behave the same either way.
#pragma once

#include <utf8proc.h>

namespace keysplit::text::utf8proc {

// utf8proc_iterate; without the library, -1 (not valid UTF-8) for any byte from 0x80.
utf8proc_ssize_t iterate(const utf8proc_uint8_t* text, utf8proc_ssize_t length, utf8proc_int32_t* codePoint) noexcept;

// utf8proc_category; without the library, UTF8PROC_CATEGORY_CN (not assigned).
utf8proc_category_t category(utf8proc_int32_t codePoint) noexcept;

// utf8proc_toupper; without the library, the code point itself.
utf8proc_int32_t toUpper(utf8proc_int32_t codePoint) noexcept;

}  // namespace keysplit::text::utf8proc
