#include "input_reader.hpp"

#include <array>
#include <utility>

#include "text/as_text.hpp"
#include "text/hex.hpp"

namespace keysplit::combine {
namespace {

constexpr std::size_t kLabelWidth = 10;  // "  A Part: ", "Key KCV : "

struct ComponentLabel {
    std::string_view suffix;  // after "  X "
    LineKind kind;
    std::string_view name;  // in messages
};
constexpr std::array<ComponentLabel, 3> kComponentLabels{{
    {"Part: ", LineKind::component, "Part"},
    {"MAC : ", LineKind::expectedMac, "MAC"},
    {"KCV : ", LineKind::expectedKcv, "KCV"},
}};

std::string_view nameOf(LineKind kind) {
    for (const auto& label : kComponentLabels)
        if (label.kind == kind) return label.name;
    return kind == LineKind::keyMac ? "Key MAC" : "Key KCV";
}

class Reader {
public:
    explicit Reader(const ReadRules& rules) : rules_(rules) {}

    // Takes one line; returns the fault, if any, without its line number.
    std::expected<void, std::string> take(std::string_view text) {
        const InputLine line = classifyLine(text);
        switch (line.kind) {
            case LineKind::blank:
                return {};
            case LineKind::other:
                return std::unexpected(std::string("neither a report line nor a component"));
            case LineKind::component:
                return takeComponent(line);
            case LineKind::expectedMac:
            case LineKind::expectedKcv:
                return takeExpected(line, componentExpected(line));
            case LineKind::keyMac:
            case LineKind::keyKcv:
                return takeExpected(line, input_.key);
        }
        return {};
    }

    std::expected<PipedInput, std::string> finish() && {
        const std::size_t n = input_.components.size();
        if (n < kMinComponents)
            return std::unexpected((n == 0 ? std::string("no component") : std::to_string(n) + " component") +
                                   " read; a key needs 2 to 9");
        if (rules_.parts && n != *rules_.parts)
            return std::unexpected(std::to_string(n) + " components read, but -parts is " +
                                   std::to_string(*rules_.parts));
        return std::move(input_);
    }

private:
    std::expected<void, std::string> takeComponent(const InputLine& line) {
        const std::size_t index = input_.components.size();
        if (line.index && *line.index != index)
            return std::unexpected(std::string("Part line of ") + componentLetter(*line.index) +
                                   ", but the next component is " + componentLetter(index));
        if (index >= kMaxComponents) return std::unexpected(std::string("more than 9 components"));
        auto value = text::decodeGroupedHex(line.value, line.valueColumn);
        if (!value) return std::unexpected(componentName(index) + ": " + value.error());
        const std::size_t lengthOfA = index == 0 ? value->size() : input_.components[0].value.size();
        if (auto fault = checkComponent(*value, index, lengthOfA, rules_.keyType, rules_.parity); !fault)
            return std::unexpected(std::move(fault.error()));
        input_.components.push_back({std::move(*value), {}});
        return {};
    }

    std::expected<ExpectedValues*, std::string> componentExpected(const InputLine& line) {
        if (*line.index >= input_.components.size())
            return std::unexpected(std::string(nameOf(line.kind)) + " line of " + componentLetter(*line.index) +
                                   " before its Part line");
        return &input_.components[*line.index].expected;
    }

    std::expected<void, std::string> takeExpected(const InputLine& line,
                                                  std::expected<ExpectedValues*, std::string> to) {
        if (!to) return std::unexpected(std::move(to.error()));
        return takeExpected(line, **to);
    }

    std::expected<void, std::string> takeExpected(const InputLine& line, ExpectedValues& to) {
        const bool mac = line.kind == LineKind::expectedMac || line.kind == LineKind::keyMac;
        const std::string owner = line.index ? std::string(1, componentLetter(*line.index)) : std::string("the key");
        if (mac && !rules_.macs)
            return std::unexpected(std::string("a MAC line, but no -output-range to check it with"));
        if (mac ? to.mac.has_value() : to.kcv.has_value())
            return std::unexpected("a second " + std::string(nameOf(line.kind)) + " line" +
                                   (line.index ? " for component " + owner : std::string()));
        const std::string what = std::string(mac ? "MAC" : "KCV") + " of " + owner;
        auto value = text::decodeGroupedHex(line.value, line.valueColumn);
        if (!value) return std::unexpected(what + ": " + value.error());
        if (mac) {
            to.mac = std::move(*value);
            return {};
        }
        if (value->size() != kKcvLength) return std::unexpected(what + " is not 6 hex digits");
        Kcv kcv;
        std::copy(value->begin(), value->end(), kcv.begin());
        to.kcv = kcv;
        return {};
    }

    const ReadRules& rules_;
    PipedInput input_;
};

}  // namespace

InputLine classifyLine(std::string_view line) {
    if (line.find_first_not_of(" \t") == std::string_view::npos) return {LineKind::blank, std::nullopt, {}, 1};
    if (line.size() >= kLabelWidth) {
        const std::string_view label = line.substr(0, kLabelWidth);
        const std::string_view value = line.substr(kLabelWidth);
        if (label == "Key MAC : ") return {LineKind::keyMac, std::nullopt, value, kLabelWidth + 1};
        if (label == "Key KCV : ") return {LineKind::keyKcv, std::nullopt, value, kLabelWidth + 1};
        const char letter = label[2];
        if (label.starts_with("  ") && letter >= 'A' && letter < static_cast<char>('A' + kMaxComponents) &&
            label[3] == ' ') {
            for (const auto& known : kComponentLabels)
                if (label.substr(4) == known.suffix)
                    return {known.kind, static_cast<std::size_t>(letter - 'A'), value, kLabelWidth + 1};
        }
    }
    if (text::isHexDigit(line[0])) return {LineKind::component, std::nullopt, line, 1};
    return {LineKind::other, std::nullopt, {}, 1};
}

std::expected<PipedInput, std::string> readPiped(tool::LineReader& reader, const ReadRules& rules) {
    Reader collected(rules);
    for (;;) {
        auto line = reader.next();
        if (!line) return std::unexpected("standard input: " + line.error());
        if (!*line) break;
        if (auto taken = collected.take(text::asText(**line)); !taken)
            return std::unexpected("line " + std::to_string(reader.lineNumber()) + ": " + taken.error());
    }
    return std::move(collected).finish();
}

}  // namespace keysplit::combine
