/*
 * Parses TOML text into a tree and hands out typed views of its tables. A caller parses, takes the
 * root, steps down through table() and tables(), and reads values with the typed getters. These
 * have three outcomes: an absent key is an empty optional, a wrong type is a PlanError, and a
 * right one is the value with its line. Whether a key is required is left to the caller. The views
 * point into the tree without owning it, so the document has to outlive them.
 */
#include "plan_reader.hpp"

// toml++ compiled into this file alone, without exceptions: a parse fault is a value.
#define TOML_HEADER_ONLY 1
// These macros work only if they are defined before the include below.
#define TOML_EXCEPTIONS 0
#define TOML_ENABLE_FORMATTERS 0
#include <toml++/toml.h>

#include <algorithm>
#include <cstdio>

namespace keysplit::ceremony::detail {
namespace {

// A TomlTable keeps its table as an untyped pointer, and this is the one place that casts it back.
// The cast is valid because root(), table() and tables() put in nothing but the address of a
// toml::table.
const toml::table& tableOf(const void* table) {
    return *static_cast<const toml::table*>(table);
}

int lineOf(const toml::node& node) {
    return static_cast<int>(node.source().begin.line);
}

// Worded to end the sentence "must be ..., not ...", so each text carries its own article.
std::string_view typeName(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::string:
            return "a string";
        case toml::node_type::integer:
            return "an integer";
        case toml::node_type::floating_point:
            return "a number";
        case toml::node_type::boolean:
            return "true or false";
        case toml::node_type::date:
            return "a date";
        case toml::node_type::time:
            return "a time";
        case toml::node_type::date_time:
            return "a date and time";
        case toml::node_type::array:
            return "an array";
        case toml::node_type::table:
            return "a table";
        default:
            return "nothing";
    }
}

}  // namespace

// Lives on the heap so that moving the document moves just the pointer. The tables' addresses stay
// the same, and views taken earlier remain valid.
struct TomlDocument::Tree {
    toml::table root;
    std::string path;
};

TomlDocument::TomlDocument(std::unique_ptr<Tree> tree) : tree_(std::move(tree)) {}
TomlDocument::TomlDocument(TomlDocument&&) noexcept = default;
TomlDocument& TomlDocument::operator=(TomlDocument&&) noexcept = default;
// Defaulted here, where Tree is complete, because unique_ptr needs the full type to delete it.
TomlDocument::~TomlDocument() = default;

std::expected<TomlDocument, PlanError> TomlDocument::parse(std::string_view text, std::string_view path) {
    toml::parse_result result = toml::parse(text, path);
    if (!result) {
        const auto& error = result.error();
        // The key is left empty, since a syntax fault belongs to a place in the text and not to a
        // key.
        return std::unexpected(PlanError{std::string(path), static_cast<int>(error.source().begin.line), "",
                                         "not TOML: " + std::string(error.description())});
    }
    auto tree = std::make_unique<Tree>();
    tree->root = std::move(result).table();
    tree->path = std::string(path);
    return TomlDocument(std::move(tree));
}

TomlTable TomlDocument::root() const {
    return TomlTable(&tree_->root, "", tree_->path, 1);
}

TomlTable::TomlTable(const void* table, std::string name, std::string path, int line)
    : table_(table), name_(std::move(name)), path_(std::move(path)), line_(line) {}

bool TomlTable::has(std::string_view key) const {
    return tableOf(table_).contains(key);
}

int TomlTable::lineOf(std::string_view key) const {
    const toml::node* node = tableOf(table_).get(key);
    return node != nullptr ? detail::lineOf(*node) : line_;
}

// In the table "load.deliver[1]" the key "pin-file" becomes "load.deliver[1].pin-file"; in the
// root, "date" stays "date".
std::string TomlTable::keyName(std::string_view key) const {
    return name_.empty() ? std::string(key) : name_ + "." + std::string(key);
}

PlanError TomlTable::fault(std::string_view key, std::string reason) const {
    return faultAt(lineOf(key), key, std::move(reason));
}

// Takes the line from the caller, for faults in an array's element, whose line can differ from the
// array's. An empty key puts the fault on the table itself.
PlanError TomlTable::faultAt(int line, std::string_view key, std::string reason) const {
    return PlanError{path_, line, key.empty() ? name_ : keyName(key), std::move(reason)};
}

namespace {

// The type has to match exactly, with no conversion: 16.0 is refused where an integer is wanted.
// An absent key is a success holding an empty optional, so callers must test both levels.
template <class T>
std::expected<std::optional<At<T>>, PlanError> valueOf(const TomlTable& table, const toml::table& t,
                                                       std::string_view key, std::string_view wanted) {
    const toml::node* node = t.get(key);
    if (node == nullptr) return std::optional<At<T>>();
    const auto* value = node->as<T>();
    if (value == nullptr)
        return std::unexpected(
            table.fault(key, "must be " + std::string(wanted) + ", not " + std::string(typeName(*node))));
    return std::optional(At<T>{value->get(), lineOf(*node)});
}

}  // namespace

std::expected<std::optional<At<std::string>>, PlanError> TomlTable::text(std::string_view key) const {
    return valueOf<std::string>(*this, tableOf(table_), key, "a string");
}

std::expected<std::optional<At<std::int64_t>>, PlanError> TomlTable::integer(std::string_view key) const {
    return valueOf<std::int64_t>(*this, tableOf(table_), key, "an integer");
}

std::expected<std::optional<At<bool>>, PlanError> TomlTable::boolean(std::string_view key) const {
    return valueOf<bool>(*this, tableOf(table_), key, "true or false");
}

// Wants a TOML date, so a quoted "2030-01-05" is a string and a fault. The parts are written back
// with leading zeros, year 2030, month 1 and day 5 giving "2030-01-05": ten characters, well
// within the buffer.
std::expected<std::optional<At<std::string>>, PlanError> TomlTable::date(std::string_view key) const {
    auto value = valueOf<toml::date>(*this, tableOf(table_), key, "a date (YYYY-MM-DD, without quotes)");
    if (!value) return std::unexpected(std::move(value.error()));
    if (!*value) return std::optional<At<std::string>>();
    const toml::date& d = (*value)->value;
    char text[16];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u", static_cast<unsigned>(d.year), static_cast<unsigned>(d.month),
                  static_cast<unsigned>(d.day));
    return std::optional(At<std::string>{text, (*value)->line});
}

// An empty array gives an empty vector, which differs from the empty optional of an absent key.
// The first element of a wrong type ends the read, and the fault has that element's line under the
// array's key.
std::expected<std::optional<std::vector<At<std::string>>>, PlanError> TomlTable::texts(std::string_view key) const {
    const toml::node* node = tableOf(table_).get(key);
    if (node == nullptr) return std::optional<std::vector<At<std::string>>>();
    const toml::array* array = node->as_array();
    if (array == nullptr)
        return std::unexpected(fault(key, "must be an array of strings, not " + std::string(typeName(*node))));
    std::vector<At<std::string>> values;
    for (const toml::node& element : *array) {
        const auto* s = element.as_string();
        if (s == nullptr)
            return std::unexpected(
                faultAt(detail::lineOf(element), key,
                        "must be an array of strings, not one holding " + std::string(typeName(element))));
        values.push_back({s->get(), detail::lineOf(element)});
    }
    return std::optional(std::move(values));
}

std::expected<std::optional<TomlTable>, PlanError> TomlTable::table(std::string_view key) const {
    const toml::node* node = tableOf(table_).get(key);
    if (node == nullptr) return std::optional<TomlTable>();
    const toml::table* t = node->as_table();
    if (t == nullptr) return std::unexpected(fault(key, "must be a table, not " + std::string(typeName(*node))));
    // The view carries its full dotted name and its line, so faults found deeper down need no way
    // back to the parent.
    return std::optional(TomlTable(t, keyName(key), path_, detail::lineOf(*node)));
}

std::expected<std::optional<std::vector<TomlTable>>, PlanError> TomlTable::tables(std::string_view key) const {
    const toml::node* node = tableOf(table_).get(key);
    if (node == nullptr) return std::optional<std::vector<TomlTable>>();
    const toml::array* array = node->as_array();
    if (array == nullptr)
        return std::unexpected(
            fault(key, "must be an array of tables ([[" + keyName(key) + "]]), not " + std::string(typeName(*node))));
    std::vector<TomlTable> tables;
    for (const toml::node& element : *array) {
        const toml::table* t = element.as_table();
        if (t == nullptr)
            return std::unexpected(faultAt(detail::lineOf(element), key,
                                           "must be an array of tables ([[" + keyName(key) + "]]), not one holding " +
                                               std::string(typeName(element))));
        // The size is taken before the table is added, so the first one is numbered [1].
        tables.emplace_back(t, keyName(key) + "[" + std::to_string(tables.size() + 1) + "]", path_,
                            detail::lineOf(element));
    }
    return std::optional(std::move(tables));
}

std::expected<void, PlanError> TomlTable::onlyKeys(std::initializer_list<std::string_view> known) const {
    // The first unknown key by line, so that a plan's faults are met top to bottom.
    const toml::node* first = nullptr;
    std::string_view firstKey;
    for (const auto& [key, node] : tableOf(table_)) {
        if (std::ranges::find(known, key.str()) != known.end()) continue;
        // The table is walked in the order of its keys, not of its lines, so the lowest line has
        // to be sought. On a tie, as in an inline table, the earlier key in that order stays.
        if (first == nullptr || detail::lineOf(node) < detail::lineOf(*first)) {
            first = &node;
            firstKey = key.str();
        }
    }
    if (first == nullptr) return {};
    return std::unexpected(faultAt(detail::lineOf(*first), firstKey, "unknown key"));
}

}  // namespace keysplit::ceremony::detail
