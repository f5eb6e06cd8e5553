// Buffers that hold a form's or a report's text, parts and shares included, built so that
// the secret in them is never copied by a buffer's growth: a form's text reserved once, and
// a report measured first (Measure), then written into memory of that size (Write).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "keysplit/secret_bytes.hpp"
#include "text/hex.hpp"

namespace keysplit::split {

// Appends to a buffer reserved once, so that the part or share in it is never copied by
// growth.
class FormText {
public:
    explicit FormText(std::size_t capacity) { text_.reserve(capacity); }
    void put(std::string_view s) {
        // The capacity covers every form this program makes; running past it is a bug.
        if (text_.size() + s.size() > text_.capacity()) std::abort();
        text_.insert(text_.end(), s.begin(), s.end());
    }
    SecretBytes take() { return std::move(text_); }

private:
    SecretBytes text_;
};

// Counts the bytes of a report, so that it can be sized once.
struct Measure {
    std::size_t size = 0;
    void put(std::string_view s) { size += s.size(); }
    void hex(std::span<const std::uint8_t> bytes) { size += 2 * bytes.size(); }
};

// Writes a report into memory Measure sized.
struct Write {
    char* out;
    void put(std::string_view s) { out = std::copy(s.begin(), s.end(), out); }
    void hex(std::span<const std::uint8_t> bytes) { out = text::encodeHexUpper(bytes, out); }
};

// A report written by `emit(sink)` into memory of exactly its size: measured first, then
// written, so that no growth leaves a copy of what it holds behind.
template <class Emit>
SecretBytes measuredText(Emit&& emit) {
    Measure measure;
    emit(measure);
    SecretBytes text(measure.size);
    Write write{reinterpret_cast<char*>(text.data())};
    emit(write);
    return text;
}

}  // namespace keysplit::split
