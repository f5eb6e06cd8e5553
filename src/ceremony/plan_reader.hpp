// Reading a TOML table of the plan key by key: each value taken is marked, so that a key the
// plan does not know is found afterwards; every fault is a PlanError naming the key's line.
// Only plan.cpp uses it; toml++ stays inside plan_reader.cpp.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ceremony/plan.hpp"

namespace keysplit::ceremony::detail {

class TomlTable;

// A parsed plan file: its top-level table. Owns the tree the tables point into.
class TomlDocument {
public:
    static std::expected<TomlDocument, PlanError> parse(std::string_view text, std::string_view path);
    TomlDocument(TomlDocument&&) noexcept;
    TomlDocument& operator=(TomlDocument&&) noexcept;
    ~TomlDocument();
    TomlTable root() const;

private:
    struct Tree;
    explicit TomlDocument(std::unique_ptr<Tree> tree);
    std::unique_ptr<Tree> tree_;
};

// One table of the plan: `name` is its dotted path in messages ("" for the top level,
// "people[2]", "load.deliver[1]").
class TomlTable {
public:
    TomlTable(const void* table, std::string name, std::string path, int line);

    std::string name() const { return name_; }
    int line() const { return line_; }
    bool has(std::string_view key) const;
    // The line of `key`'s value, or the table's line when it is not there.
    int lineOf(std::string_view key) const;
    // "people[2].letter" for key "letter".
    std::string keyName(std::string_view key) const;

    // A value of the right type, or nullopt when absent; a wrong type is a fault.
    std::expected<std::optional<At<std::string>>, PlanError> text(std::string_view key) const;
    std::expected<std::optional<At<std::int64_t>>, PlanError> integer(std::string_view key) const;
    std::expected<std::optional<At<bool>>, PlanError> boolean(std::string_view key) const;
    // A TOML local date, as YYYY-MM-DD.
    std::expected<std::optional<At<std::string>>, PlanError> date(std::string_view key) const;
    std::expected<std::optional<std::vector<At<std::string>>>, PlanError> texts(std::string_view key) const;
    std::expected<std::optional<TomlTable>, PlanError> table(std::string_view key) const;
    std::expected<std::optional<std::vector<TomlTable>>, PlanError> tables(std::string_view key) const;

    // The first key of the table not among `known`, as a fault ("unknown key").
    std::expected<void, PlanError> onlyKeys(std::initializer_list<std::string_view> known) const;

    PlanError fault(std::string_view key, std::string reason) const;
    PlanError faultAt(int line, std::string_view key, std::string reason) const;

private:
    const void* table_;  // a toml::table of the document
    std::string name_;
    std::string path_;
    int line_;
};

}  // namespace keysplit::ceremony::detail
