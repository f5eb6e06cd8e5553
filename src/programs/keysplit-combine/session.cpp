#include "session.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hex_entry.hpp"
#include "input_reader.hpp"
#include "key_block_output.hpp"
#include "report.hpp"
#include "tool/exit_status.hpp"

namespace keysplit::combine {
namespace {

using tool::kExitFailure;
using tool::kExitSuccess;

constexpr std::size_t kTerminalDefaultParts = 2;

int fail(Streams streams, std::string_view message) {
    // Nothing is left to tell if standard error fails too.
    static_cast<void>(streams.err.write("keysplit-combine: " + std::string(message) + "\n"));
    return kExitFailure;
}

std::string_view textOf(const SecretBytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::string ownerOf(std::optional<std::size_t> index) {
    return index ? std::string("component ") + componentLetter(*index) : std::string("the key");
}

// Who did not match, for the closing line: "B, D, key".
class Mismatches {
public:
    void note(std::optional<std::size_t> index, const CheckedValues& checked) {
        if (!checked.mismatched()) return;
        if (!names_.empty()) names_ += ", ";
        names_ += index ? std::string(1, componentLetter(*index)) : std::string("key");
    }
    bool any() const { return !names_.empty(); }

    // Ends a run whose checks are done: the mismatch line and status 1, or the key if asked.
    int finish(const Settings& settings, const SecretBytes& key, Streams streams) const {
        if (any())
            return fail(streams,
                        "check values do not match: " + names_ + (settings.printKey ? "; the key is not printed" : ""));
        const auto block = keyBlockLine(settings.keyBlock, key);
        if (!block) return fail(streams, block.error());
        if (settings.printKey) streams.lines.print(textOf(keyLine(key)));
        streams.lines.print(*block);
        return kExitSuccess;
    }

private:
    std::string names_;
};

// The lines of one component (or of the key), with the mismatches noted; or the fault.
std::expected<std::string, std::string> checkOne(std::span<const std::uint8_t> value, std::optional<std::size_t> index,
                                                 const CheckSpec& params, const ExpectedValues& expected,
                                                 Mismatches& mismatches) {
    const auto checked = checkValues(value, params, expected);
    if (!checked) return std::unexpected(ownerOf(index) + ": " + checked.error());
    mismatches.note(index, *checked);
    return checkLines(index, *checked, expected);
}

// Asks for the check values a form gives for a component or the key; Enter skips each.
std::expected<ExpectedValues, std::string> askExpected(tool::Input& terminal, tool::LineReader& reader,
                                                       std::optional<std::size_t> index, bool macs) {
    ExpectedValues expected;
    for (const bool mac : {true, false}) {
        if (mac && !macs) continue;
        const std::string what = std::string(mac ? "MAC" : "KCV") + " of " + ownerOf(index);
        auto answer = tool::ask(terminal, reader, "Expected " + what + " (Enter to skip): ", tool::Echo::on);
        if (!answer) return std::unexpected("terminal: " + answer.error());
        if (!*answer || textOf(**answer).find_first_not_of(" \t") == std::string_view::npos) continue;
        auto value = decodeGroupedHex(textOf(**answer));
        if (!value) return std::unexpected("expected " + what + ": " + value.error());
        if (mac) {
            expected.mac = std::move(*value);
            continue;
        }
        if (value->size() != kKcvLength) return std::unexpected("expected " + what + " is not 6 hex digits");
        expected.kcv.emplace();
        std::copy(value->begin(), value->end(), expected.kcv->begin());
    }
    return expected;
}

// Shows the check values of a component or the key on the terminal, asks for the expected
// ones, and returns the lines to print.
std::expected<std::string, std::string> confirm(std::span<const std::uint8_t> value, std::optional<std::size_t> index,
                                                const CheckSpec& params, tool::Input& terminal,
                                                tool::LineReader& reader, Mismatches& mismatches) {
    const auto shown = checkValues(value, params, {});
    if (!shown) return std::unexpected(ownerOf(index) + ": " + shown.error());
    if (auto ok = terminal.showOnTerminal(terminalLines(index, *shown)); !ok)
        return std::unexpected("terminal: " + ok.error());
    const auto expected = askExpected(terminal, reader, index, params.mac.has_value());
    if (!expected) return std::unexpected(expected.error());
    // Computed again, now against what the form says: a few block encryptions.
    return checkOne(value, index, params, *expected, mismatches);
}

}  // namespace

int combinePiped(const Settings& settings, tool::LineReader& reader, Streams streams) {
    auto input = readPiped(reader, {settings.keyType, settings.parity, settings.macs, settings.parts});
    if (!input) return fail(streams, input.error());
    if (auto fits = checkKeyBlockFits(settings.keyBlock, input->components[0].value.size()); !fits)
        return fail(streams, fits.error());

    std::vector<SecretBytes> components;
    components.reserve(input->components.size());
    for (auto& c : input->components) components.push_back(std::move(c.value));
    const auto key = formKey(components, settings.keyType, settings.parity);
    if (!key) return fail(streams, key.error());

    // Everything is checked before anything is printed: a fault leaves no partial output.
    const CheckSpec params = settings.checkSpec();
    Mismatches mismatches;
    std::string out;
    for (std::size_t i = 0; i < components.size(); ++i) {
        const auto lines = checkOne(components[i], i, params, input->components[i].expected, mismatches);
        if (!lines) return fail(streams, lines.error());
        out += *lines;
    }
    const auto keyLines = checkOne(*key, std::nullopt, params, input->key, mismatches);
    if (!keyLines) return fail(streams, keyLines.error());
    out += *keyLines;
    streams.lines.print(out);
    return mismatches.finish(settings, *key, streams);
}

int combineAtTerminal(const Settings& settings, tool::Input& terminal, tool::LineReader& reader, Streams streams) {
    const std::size_t parts = settings.parts.value_or(kTerminalDefaultParts);
    const CheckSpec params = settings.checkSpec();
    Mismatches mismatches;
    std::vector<SecretBytes> components;
    components.reserve(parts);
    for (std::size_t i = 0; i < parts; ++i) {
        const std::string name = ownerOf(i);
        auto entered = tool::ask(terminal, reader, "Enter " + name + ": ", tool::Echo::off);
        if (!entered) return fail(streams, "terminal: " + entered.error());
        if (!*entered) return fail(streams, "input ended before " + name);
        auto value = decodeGroupedHex(textOf(**entered));
        if (!value) return fail(streams, name + ": " + value.error());
        const std::size_t lengthOfA = i == 0 ? value->size() : components[0].size();
        if (auto fault = checkComponent(*value, i, lengthOfA, settings.keyType, settings.parity); !fault)
            return fail(streams, fault.error());
        if (auto fits = checkKeyBlockFits(settings.keyBlock, value->size()); !fits) return fail(streams, fits.error());
        const auto lines = confirm(*value, i, params, terminal, reader, mismatches);
        if (!lines) return fail(streams, lines.error());
        streams.lines.print(*lines);
        components.push_back(std::move(*value));
    }

    const auto key = formKey(components, settings.keyType, settings.parity);
    if (!key) return fail(streams, key.error());
    const auto lines = confirm(*key, std::nullopt, params, terminal, reader, mismatches);
    if (!lines) return fail(streams, lines.error());
    streams.lines.print(*lines);
    return mismatches.finish(settings, *key, streams);
}

}  // namespace keysplit::combine
