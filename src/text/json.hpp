// JSON text for the ceremony record: strings escaped by hand (the few escapes JSON needs do
// not justify a library, which every run would then load) and a small object builder.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace keysplit::text {

// Appends `s` to `out` as a JSON string, quotes included, that always stays on one line and
// shows nothing to a terminal but what it says:
// - a double quote and a backslash get a backslash before them;
// - characters below U+0020, DEL and the C1 controls (U+0080 to U+009F) become \u00xx;
// - any other character of valid UTF-8 stands as it is;
// - each byte that is not part of valid UTF-8 (a stray continuation byte, a sequence cut
//   short, an overlong form, an encoded surrogate, anything above U+10FFFF) becomes
//   \udcxx, xx being the byte: the "surrogateescape" convention (Python's
//   s.encode("utf-8", "surrogateescape") gives the bytes back), since JSON has no bytes.
// Hexadecimal digits in lower case.
void appendJsonString(std::string& out, std::string_view s);

// appendJsonString into a string of its own.
std::string jsonString(std::string_view s);

// A JSON object built field by field, in the order the fields are added. Names are
// written as given (they are the program's own, plain ASCII); values are escaped.
class JsonObject {
public:
    JsonObject& text(std::string_view name, std::string_view value);
    JsonObject& number(std::string_view name, std::int64_t value);
    JsonObject& boolean(std::string_view name, bool value);
    JsonObject& texts(std::string_view name, std::span<const std::string> values);
    JsonObject& object(std::string_view name, const JsonObject& value);
    JsonObject& objects(std::string_view name, std::span<const JsonObject> values);

    // "{...}": the object, on one line.
    std::string str() const { return "{" + fields_ + "}"; }
    // The fields without the braces, to be continued by another writer.
    const std::string& fields() const noexcept { return fields_; }

private:
    void name(std::string_view name);
    std::string fields_;
};

// Whether `text` is one JSON object as RFC 8259 defines it, and nothing else besides
// whitespace: strings of valid UTF-8 with no control character and only JSON's escapes,
// numbers, true, false, null, arrays and objects, nested at most 64 deep (a deeper text is
// refused rather than followed down).
bool isJsonObject(std::string_view text);

// The value of the field `name` of the JSON object `object` (one line, as JsonObject writes
// it), as its text stands there: a string with its quotes and escapes, an array with its
// brackets. Only the object's own fields are looked at, never those of an object nested in
// it nor text inside a string. Nothing when there is no such field or `object` is no
// object of well-formed strings and brackets (the first field of that name, if twice).
std::optional<std::string_view> jsonFieldText(std::string_view object, std::string_view name);

// The text of a JSON string as jsonFieldText gives it (quotes included), its escapes
// undone: \uXXXX as UTF-8 (a pair of surrogates as one character), and \udc80 to \udcff
// as the byte they stand for (appendJsonString's bytes that were no UTF-8). Nothing when
// `quoted` is no well-formed string.
std::optional<std::string> jsonText(std::string_view quoted);

// The items of a JSON array as jsonFieldText gives it ("[...]"), each as its text stands
// there. Nothing when `array` is no well-formed array.
std::optional<std::vector<std::string_view>> jsonArrayItems(std::string_view array);

}  // namespace keysplit::text
