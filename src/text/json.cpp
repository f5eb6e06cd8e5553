/*
 * Writes JSON objects on one line and reads such text back without building a tree. On the way
 * out, JsonObject gathers its fields in one string, each value escaped or formatted as it is
 * added. On the way in, a validator walks a whole text and answers yes or no, while the field and
 * array readers only find where values end and hand out views into the caller's text. Those views
 * stay escaped until jsonText decodes them. The escaper and the validator share one strict UTF-8
 * check, and the readers share one way of finding the end of a string.
 */
#include "text/json.hpp"

#include <cstddef>

namespace keysplit::text {
namespace {

constexpr std::string_view kDigits = "0123456789abcdef";

// Adds exactly two hex digits, so byte must be at most 255, or the first index would run past
// kDigits.
void appendEscape(std::string& out, std::string_view prefix, unsigned byte) {
    out += prefix;
    out += kDigits[byte >> 4];
    out += kDigits[byte & 15];
}

// The length of the valid UTF-8 character at s[i] (strict: no overlong form, no surrogate,
// nothing above U+10FFFF), or 0 when s[i] does not begin one. Sets `c` to its code point.
std::size_t utf8Length(std::string_view s, std::size_t i, char32_t& c) {
    // The caller must pass i below s.size(), since the first byte is read without a check.
    const char* data = s.data();  // indexed within s only
    const auto b0 = static_cast<unsigned char>(data[i]);
    std::size_t n = 0;
    char32_t least = 0;
    if (b0 < 0x80) {
        c = b0;
        return 1;
    }
    if ((b0 & 0xE0) == 0xC0) {
        n = 2;
        c = b0 & 0x1Fu;
        least = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        n = 3;
        c = b0 & 0x0Fu;
        least = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        n = 4;
        c = b0 & 0x07u;
        least = 0x10000;
    } else {
        // Reached by a stray continuation byte (0x80 to 0xBF) and by 0xF8 to 0xFF, neither of
        // which can begin a character.
        return 0;
    }
    // A sequence cut short by the end of the text stops here, before the loop could read past it.
    if (s.size() - i < n) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(data[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        c = (c << 6) | (b & 0x3Fu);
    }
    // The bytes can have the right shape and still be refused: C0 80 gives 0, below the 0x80 that
    // two bytes must reach; ED A0 80 gives the surrogate 0xD800; F4 90 80 80 gives 0x110000.
    if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    return n;
}

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        char32_t c = 0;
        const std::size_t n = utf8Length(s, i, c);
        if (n == 0) {
            appendEscape(out, "\\udc", static_cast<unsigned char>(s[i]));
            ++i;
            continue;
        }
        if (c == U'"' || c == U'\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
            appendEscape(out, "\\u00", static_cast<unsigned>(c));
        } else {
            out.append(s.substr(i, n));
        }
        i += n;
    }
    out += '"';
}

std::string jsonString(std::string_view s) {
    std::string out;
    appendJsonString(out, s);
    return out;
}

// Starts a field, so each adder calls it before writing its value. An empty fields_ marks the
// first field, the only one without a comma before it. Names are not compared with earlier ones: a
// name added twice stands twice.
void JsonObject::name(std::string_view name) {
    if (!fields_.empty()) fields_ += ',';
    appendJsonString(fields_, name);
    fields_ += ':';
}

JsonObject& JsonObject::text(std::string_view name, std::string_view value) {
    // The parameter hides the method of the same name, hence the this->.
    this->name(name);
    appendJsonString(fields_, value);
    return *this;
}

JsonObject& JsonObject::number(std::string_view name, std::int64_t value) {
    this->name(name);
    fields_ += std::to_string(value);
    return *this;
}

JsonObject& JsonObject::boolean(std::string_view name, bool value) {
    this->name(name);
    fields_ += value ? "true" : "false";
    return *this;
}

JsonObject& JsonObject::texts(std::string_view name, std::span<const std::string> values) {
    this->name(name);
    fields_ += '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i != 0) fields_ += ',';
        appendJsonString(fields_, values[i]);
    }
    fields_ += ']';
    return *this;
}

JsonObject& JsonObject::object(std::string_view name, const JsonObject& value) {
    this->name(name);
    // The nested object is copied in as finished text, so fields added to it afterwards do not
    // show up here.
    fields_ += value.str();
    return *this;
}

JsonObject& JsonObject::objects(std::string_view name, std::span<const JsonObject> values) {
    this->name(name);
    fields_ += '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i != 0) fields_ += ',';
        fields_ += values[i].str();
    }
    fields_ += ']';
    return *this;
}

namespace {

// The end of the string that starts at object[at] (a double quote): the index past its
// closing quote, or npos.
std::size_t stringEnd(std::string_view object, std::size_t at) {
    const char* data = object.data();  // indexed within object only
    for (std::size_t i = at + 1; i < object.size(); ++i) {
        if (data[i] == '\\')
            ++i;
        else if (data[i] == '"')
            return i + 1;
    }
    return std::string_view::npos;
}

// The end of the value that starts at object[at]: past a string, past the bracket that
// closes an array or object, or at the comma or brace that follows a number or word.
std::size_t valueEnd(std::string_view object, std::size_t at) {
    // In {"a":[1,2],"b":3} the array starting at 5 ends at 10, just past its bracket, while the 3
    // at 15 ends at 16, on the closing brace itself. A number or word that runs to the end of the
    // text gives npos, since nothing marks its end.
    if (at >= object.size()) return std::string_view::npos;
    if (object[at] == '"') return stringEnd(object, at);
    std::size_t depth = 0;
    for (std::size_t i = at; i < object.size();) {
        const char c = object[i];
        if (c == '"') {
            // Strings are jumped over whole, so brackets and commas inside them do not count.
            i = stringEnd(object, i);
            if (i == std::string_view::npos) return i;
            continue;
        }
        if (c == '[' || c == '{') {
            ++depth;
        } else if (c == ']' || c == '}') {
            if (depth == 0) return i;  // the end of the enclosing object
            if (--depth == 0) return i + 1;
        } else if (c == ',' && depth == 0) {
            return i;
        }
        ++i;
    }
    return std::string_view::npos;
}

}  // namespace

namespace {

// A reader of JSON text that only says whether it is well formed: each method takes the
// value at `at_` and moves past it, or returns false.
class JsonValidator {
public:
    explicit JsonValidator(std::string_view text) : text_(text) {}

    bool object(std::size_t depth) {
        // The outermost object has depth 1 and each nested object or array adds one. The limit
        // bounds the recursion between value, object and array, and with it the stack a hostile
        // nesting could use.
        if (depth > kMaxDepth || !take('{')) return false;
        space();
        if (take('}')) return true;
        for (;;) {
            space();
            if (!string()) return false;
            space();
            if (!take(':') || !value(depth)) return false;
            space();
            if (take('}')) return true;
            if (!take(',')) return false;
        }
    }
    bool onlyObject() {
        space();
        if (!object(1)) return false;
        space();
        // Anything left after the object, such as a second one, makes the text invalid. The
        // position is not reset, so a validator serves for one call.
        return at_ == text_.size();
    }

private:
    static constexpr std::size_t kMaxDepth = 64;

    bool more() const { return at_ < text_.size(); }
    char peek() const { return more() ? data_[at_] : '\0'; }
    bool take(char c) {
        // At the end peek gives '\0', the same as a real NUL byte; more() tells the two apart.
        if (peek() != c || !more()) return false;
        ++at_;
        return true;
    }
    bool word(std::string_view w) {
        // What follows the word is not looked at here: "truex" fails in the caller, which finds
        // neither a comma nor a closing bracket. The position never passes the end of the text, so
        // substr does not throw.
        if (text_.substr(at_, w.size()) != w) return false;
        at_ += w.size();
        return true;
    }
    void space() {
        while (more() && (data_[at_] == ' ' || data_[at_] == '\t' || data_[at_] == '\n' || data_[at_] == '\r')) ++at_;
    }
    static bool isDigit(char c) { return c >= '0' && c <= '9'; }
    bool digits() {
        const std::size_t from = at_;
        while (more() && isDigit(data_[at_])) ++at_;
        return at_ > from;
    }
    // Takes the whitespace on both sides of the value, which is why array can test for "]" or ","
    // straight after it.
    bool value(std::size_t depth) {
        space();
        bool ok = false;
        switch (peek()) {
            case '{':
                ok = object(depth + 1);
                break;
            case '[':
                ok = array(depth + 1);
                break;
            case '"':
                ok = string();
                break;
            case 't':
                ok = word("true");
                break;
            case 'f':
                ok = word("false");
                break;
            case 'n':
                ok = word("null");
                break;
            default:
                // Anything else must be a number, so an unknown character or the end of the text
                // fails there for want of a digit.
                ok = number();
        }
        space();
        return ok;
    }
    bool array(std::size_t depth) {
        if (depth > kMaxDepth || !take('[')) return false;
        space();
        if (take(']')) return true;
        for (;;) {
            if (!value(depth)) return false;
            if (take(']')) return true;
            if (!take(',')) return false;
        }
    }
    bool number() {
        take('-');
        if (take('0')) {
            // A leading zero must stand alone: "0.5" and "-0" pass, "01" does not.
            if (isDigit(peek())) return false;
        } else if (!digits()) {
            return false;
        }
        if (take('.') && !digits()) return false;
        if (take('e') || take('E')) {
            if (!take('+')) take('-');
            if (!digits()) return false;
        }
        return true;
    }
    bool string() {
        if (!take('"')) return false;
        while (more()) {
            const auto c = static_cast<unsigned char>(data_[at_]);
            if (c == '"') {
                ++at_;
                return true;
            }
            if (c < 0x20) return false;
            if (c == '\\') {
                ++at_;
                const char e = peek();
                if (e == 'u') {
                    for (std::size_t k = 1; k <= 4; ++k) {
                        const char h = at_ + k < text_.size() ? data_[at_ + k] : '\0';
                        if (!isDigit(h) && !((h >= 'a' && h <= 'f') || (h >= 'A' && h <= 'F'))) return false;
                    }
                    at_ += 5;
                } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' ||
                           e == 't') {
                    ++at_;
                } else {
                    return false;
                }
                continue;
            }
            char32_t point = 0;
            // Checked a whole character at a time, so bytes that are not strict UTF-8 make the
            // string invalid.
            const std::size_t n = utf8Length(text_, at_, point);
            if (n == 0) return false;
            at_ += n;
        }
        return false;
    }

    std::string_view text_;
    // Must stay declared after text_: members are initialised in the order of declaration, and
    // this one reads text_.
    const char* data_ = text_.data();  // indexed within text_ only, without a check per byte
    std::size_t at_ = 0;
};

}  // namespace

bool isJsonObject(std::string_view text) {
    return JsonValidator(text).onlyObject();
}

// Steps from field to field and jumps over each value whole, which keeps nested names out of the
// search. No whitespace is skipped before a name, so the object must be in the compact form
// JsonObject writes. The view returned points into object and lives no longer than its text.
std::optional<std::string_view> jsonFieldText(std::string_view object, std::string_view name) {
    if (!object.starts_with('{') || !object.ends_with('}')) return std::nullopt;
    // The name is escaped the way JsonObject::name writes it, so the two can be compared as raw
    // text, quotes included, without decoding each field.
    const std::string wanted = jsonString(name);
    std::size_t at = 1;
    while (at < object.size() - 1) {
        if (object[at] != '"') return std::nullopt;
        const std::size_t nameEnd = stringEnd(object, at);
        if (nameEnd == std::string_view::npos || nameEnd >= object.size() || object[nameEnd] != ':')
            return std::nullopt;
        const std::size_t end = valueEnd(object, nameEnd + 1);
        // An end equal to the start means there is no value, as in {"a":,"b":1}.
        if (end == std::string_view::npos || end == nameEnd + 1) return std::nullopt;
        if (object.substr(at, nameEnd - at) == wanted) return object.substr(nameEnd + 1, end - nameEnd - 1);
        if (end < object.size() - 1 && object[end] != ',') return std::nullopt;
        at = end + 1;
    }
    return std::nullopt;
}

namespace {

// Reads exactly four hex digits from s[at], in either case; 16 marks a character that is none.
// Fewer than four characters left gives nothing.
std::optional<unsigned> hexQuad(std::string_view s, std::size_t at) {
    if (at + 4 > s.size()) return std::nullopt;
    unsigned value = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        const char c = s[i];
        const unsigned digit = c >= '0' && c <= '9'   ? static_cast<unsigned>(c - '0')
                               : c >= 'a' && c <= 'f' ? static_cast<unsigned>(c - 'a' + 10)
                               : c >= 'A' && c <= 'F' ? static_cast<unsigned>(c - 'A' + 10)
                                                      : 16U;
        if (digit == 16) return std::nullopt;
        value = value * 16 + digit;
    }
    return value;
}

// Picks the shortest form for the code point: 0xE9 becomes C3 A9. It does not look for surrogates,
// so the caller must refuse them first.
void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace

std::optional<std::string> jsonText(std::string_view quoted) {
    // The string must end exactly at the last character: this refuses text after the closing
    // quote, and also a last quote that is itself escaped and so closes nothing.
    if (quoted.size() < 2 || quoted.front() != '"' || stringEnd(quoted, 0) != quoted.size()) return std::nullopt;
    const std::string_view body = quoted.substr(1, quoted.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < body.size(); ++i) {
        if (body[i] != '\\') {
            out += body[i];
            continue;
        }
        if (++i >= body.size()) return std::nullopt;
        switch (body[i]) {
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case '/':
                out += '/';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                const auto unit = hexQuad(body, i + 1);
                if (!unit) return std::nullopt;
                // Leaves i on the last of the four digits; the loop's own step then moves past it.
                i += 4;
                if (*unit >= 0xDC80 && *unit <= 0xDCFF) {
                    out += static_cast<char>(*unit - 0xDC00);  // a byte that was no UTF-8
                } else if (*unit >= 0xD800 && *unit <= 0xDBFF && i + 6 < body.size() && body[i + 1] == '\\' &&
                           body[i + 2] == 'u') {
                    const auto low = hexQuad(body, i + 3);
                    if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
                    appendUtf8(out, 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00));
                    i += 6;
                } else if (*unit >= 0xD800 && *unit <= 0xDFFF) {
                    return std::nullopt;
                } else {
                    appendUtf8(out, *unit);
                }
                break;
            }
            default:
                return std::nullopt;
        }
    }
    return out;
}

// The items are views into array, not copies, so its text must outlive them.
std::optional<std::vector<std::string_view>> jsonArrayItems(std::string_view array) {
    if (array.size() < 2 || array.front() != '[' || array.back() != ']') return std::nullopt;
    std::vector<std::string_view> items;
    std::size_t at = 1;
    if (array.size() == 2) return items;
    for (;;) {
        const std::size_t end = valueEnd(array, at);
        // An end equal to the start is an empty item, which refuses "[,1]" and the trailing comma
        // of "[1,]". An end at the array's size means the item swallowed the last bracket, as in
        // "[[1]".
        if (end == std::string_view::npos || end == at || end >= array.size()) return std::nullopt;
        items.push_back(array.substr(at, end - at));
        // In "[1,2]" the first item ends at 2, on the comma, and the second at 4, on the last
        // bracket, which finishes the list.
        if (end == array.size() - 1) return items;
        if (array[end] != ',') return std::nullopt;
        at = end + 1;
    }
}

}  // namespace keysplit::text
