#include "input_reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "text/as_text.hpp"
#include "text/hex.hpp"
#include "text/quote.hpp"
#include "tool/descriptor.hpp"
#include "tool/system_calls.hpp"

namespace keysplit::combine {
namespace {

constexpr std::size_t kLabelWidth = 10;  // "  A Part: ", "Key KCV : "
constexpr std::string_view kFormFirstLine = "# keysplit key component form";
constexpr std::string_view kShareFormFirstLine = "# keysplit key share form";  // threshold custody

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
    explicit Reader(const ReadRules& rules) : rules_(rules) { input_.parameters = rules.given.clone(); }

    // Takes one line, found at `where` ("line 4", "forms/A.txt line 9"); returns the fault,
    // if any, with its place: the place of the component's Part line for a fault found once
    // the component is complete.
    std::expected<void, std::string> take(std::string_view text, const std::string& where) {
        if (auto taken = threshold_.mayTake(text) ? threshold_.take(text, where) : std::nullopt) {
            if (!*taken) return std::unexpected(where + ": " + taken->error());
            return closeComponent();
        }
        const InputLine line = classifyLine(text);
        where_ = &where;
        if (line.kind != LineKind::continuation)
            if (auto closed = closeComponent(); !closed) return closed;
        // keysplit's forms begin with this line: a stream of forms, or a file of several, is
        // told apart by it.
        if (line.kind == LineKind::comment &&
            (text.starts_with(kFormFirstLine) || text.starts_with(kShareFormFirstLine)) &&
            (!form_.said.empty() || componentsInForm_ > 0))
            if (auto ended = beginForm({}); !ended) return ended;
        if (form_.form.empty()) form_.form = "the form at " + where;
        auto taken = dispatch(line);
        if (!taken) return std::unexpected(where + ": " + taken.error());
        return {};
    }

    // Ends the form being read, which is compared with the first form (compareForms), and
    // begins the next, named `name` (a file), or by the place of its first line when empty.
    std::expected<void, std::string> beginForm(std::string name) {
        if (auto closed = closeComponent(); !closed) return closed;
        FormStatements ended = std::exchange(form_, FormStatements{std::move(name), {}});
        componentsInForm_ = 0;
        if (ended.said.empty()) return {};  // no form's header: a report's lines, or bare components
        if (!firstForm_) {
            firstForm_ = std::move(ended);
            return {};
        }
        return compareForms(*firstForm_, ended);
    }

    std::expected<PipedInput, std::string> finish() && {
        if (auto closed = closeComponent(); !closed) return std::unexpected(std::move(closed.error()));
        if (auto ended = beginForm({}); !ended) return std::unexpected(std::move(ended.error()));
        const std::size_t n = input_.components.size();
        if (threshold_.active()) {
            if (n != 0)
                return std::unexpected(
                    std::string("components of an ordinary split and threshold shares given together"));
            auto shares = std::move(threshold_).finish();
            if (!shares) return std::unexpected(std::move(shares.error()));
            input_.threshold = std::move(*shares);
            return std::move(input_);
        }
        if (rules_.receipt && n == 0) return std::unexpected(std::string("no component read"));
        if (rules_.receipt) return std::move(input_);
        // The forms say how many components the split made: one left behind is named, before
        // a key is formed that could only mismatch.
        if (const auto& said = input_.parameters.components; said && n < said->value)
            return std::unexpected(componentName(n) + " is missing (the forms say " + std::to_string(said->value) +
                                   ")");
        if (const auto& said = input_.parameters.components; said && n > said->value)
            return std::unexpected(std::to_string(n) + " components read, but the forms say " +
                                   std::to_string(said->value));
        if (n < kMinComponents)
            return std::unexpected((n == 0 ? std::string("no component") : std::to_string(n) + " component") +
                                   " read; a key needs 2 to 9");
        if (rules_.parts && n != *rules_.parts)
            return std::unexpected(std::to_string(n) + " components read, but -parts is " +
                                   std::to_string(*rules_.parts));
        return std::move(input_);
    }

private:
    std::expected<void, std::string> dispatch(const InputLine& line) {
        switch (line.kind) {
            case LineKind::blank:
                return {};
            case LineKind::comment:
                return takeFormLine(line.value, *where_, input_.parameters, form_);
            case LineKind::other:
                return std::unexpected(std::string("neither a report line nor a component"));
            case LineKind::component:
                return takeComponent(line);
            case LineKind::continuation:
                return continueComponent(line);
            case LineKind::expectedMac:
            case LineKind::expectedKcv:
                return takeExpected(line, componentExpected(line));
            case LineKind::keyMac:
            case LineKind::keyKcv:
                return takeKeyExpected(line);
        }
        return {};
    }

    // A component is checked once it is complete: when a line other than its continuation
    // comes, or the input ends.
    std::expected<void, std::string> closeComponent() {
        if (!open_) return {};
        open_ = false;
        const std::size_t position = input_.components.size() - 1;
        const std::size_t index = input_.first + position;
        const SecretBytes& value = input_.components[position].value;
        const CheckParameters& said = input_.parameters;
        if (!said.keyType)
            return std::unexpected(partAt_[position] +
                                   ": key type (-key-type) not specified, nor by a form before this component");
        if (position == 0 && said.keyLength && value.size() != said.keyLength->value)
            return std::unexpected(partAt_[position] + ": " + componentName(index) + " is " +
                                   std::to_string(value.size()) + " bytes, but " + said.keyLength->where + " says " +
                                   std::to_string(said.keyLength->value));
        const std::size_t lengthOfA = input_.components[0].value.size();
        if (auto fault = checkComponent(value, index, lengthOfA, said.keyType->value, parityOf(rules_.parity, said));
            !fault)
            return std::unexpected(partAt_[position] + ": " + fault.error());
        return {};
    }

    // A Part line too long for a form's 80 columns goes on in the next line, indented to where
    // its digits began.
    std::expected<void, std::string> continueComponent(const InputLine& line) {
        if (!open_) return std::unexpected(std::string("a continued line, but no Part line before it"));
        const std::size_t position = input_.components.size() - 1;
        auto more = text::decodeGroupedHex(line.value, line.valueColumn);
        if (!more) return std::unexpected(componentName(input_.first + position) + ": " + more.error());
        SecretBytes& value = input_.components[position].value;
        SecretBytes joined(value.size() + more->size());  // sized once: growing would leave copies behind
        std::copy(more->begin(), more->end(), std::copy(value.begin(), value.end(), joined.begin()));
        value = std::move(joined);
        return {};
    }

    std::expected<void, std::string> takeComponent(const InputLine& line) {
        if (rules_.receipt && !input_.components.empty())
            return std::unexpected(std::string("a second component, but -receipt checks one"));
        // A receipt's one component is whichever its custodian holds.
        if (rules_.receipt && line.index) input_.first = *line.index;
        const std::size_t index = input_.first + input_.components.size();
        if (line.index && *line.index < index)
            return std::unexpected(componentName(*line.index) + " given twice (first on " +
                                   partAt_[*line.index - input_.first] + ")");
        if (line.index && *line.index != index)
            return std::unexpected(std::string("Part line of ") + componentLetter(*line.index) +
                                   ", but the next component is " + componentLetter(index));
        if (index >= kMaxComponents) return std::unexpected(std::string("more than 9 components"));
        auto value = text::decodeGroupedHex(line.value, line.valueColumn);
        if (!value) return std::unexpected(componentName(index) + ": " + value.error());
        input_.components.push_back({std::move(*value), {}});
        partAt_.push_back(*where_);
        ++componentsInForm_;
        open_ = true;  // checked once complete: a labelled line may go on in the next
        return {};
    }

    // A key's KCV or MAC line may come again, as it does on every custodian's form: the same
    // value is the same expectation; another value is a contradiction between the forms.
    std::expected<void, std::string> takeKeyExpected(const InputLine& line) {
        const bool mac = line.kind == LineKind::keyMac;
        std::string& firstAt = mac ? keyMacAt_ : keyKcvAt_;
        if (firstAt.empty()) {
            auto taken = takeExpected(line, input_.key);
            if (taken) firstAt = *where_;
            return taken;
        }
        ExpectedValues again;
        if (auto taken = takeExpected(line, again); !taken) return taken;
        const bool same = mac ? *again.mac == *input_.key.mac : *again.kcv == *input_.key.kcv;
        if (!same) return std::unexpected(std::string(nameOf(line.kind)) + " differs from the one on " + firstAt);
        return {};
    }

    std::expected<ExpectedValues*, std::string> componentExpected(const InputLine& line) {
        if (*line.index < input_.first || *line.index - input_.first >= input_.components.size())
            return std::unexpected(std::string(nameOf(line.kind)) + " line of " + componentLetter(*line.index) +
                                   " before its Part line");
        return &input_.components[*line.index - input_.first].expected;
    }

    std::expected<void, std::string> takeExpected(const InputLine& line,
                                                  std::expected<ExpectedValues*, std::string> to) {
        if (!to) return std::unexpected(std::move(to.error()));
        return takeExpected(line, **to);
    }

    std::expected<void, std::string> takeExpected(const InputLine& line, ExpectedValues& to) {
        const bool mac = line.kind == LineKind::expectedMac || line.kind == LineKind::keyMac;
        const std::string owner = line.index ? std::string(1, componentLetter(*line.index)) : std::string("the key");
        if (mac && !input_.parameters.outputRange)
            return std::unexpected(std::string("a MAC line, but no -output-range to check it with"));
        // Only a component's line can come twice here: the key's go through takeKeyExpected.
        if (mac ? to.mac.has_value() : to.kcv.has_value())
            return std::unexpected("a second " + std::string(nameOf(line.kind)) + " line for component " + owner);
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
    ThresholdLines threshold_;
    const std::string* where_ = nullptr;  // the place of the line being taken
    bool open_ = false;                   // the last component may still go on
    std::vector<std::string> partAt_;     // where each component's line was
    std::string keyKcvAt_;                // where the first Key KCV line was; empty: none yet
    std::string keyMacAt_;
    FormStatements form_;                      // what the form being read stated so far
    std::size_t componentsInForm_ = 0;         // its components so far
    std::optional<FormStatements> firstForm_;  // the first form that stated anything
};

// Feeds every line of `reader` to `collected`; `name` prefixes the places ("" for none).
std::expected<void, std::string> readAll(tool::LineReader& reader, std::string_view name, Reader& collected) {
    const std::string prefix = name.empty() ? std::string() : std::string(name) + " ";
    for (;;) {
        auto line = reader.next();
        if (!line)
            return std::unexpected((name.empty() ? std::string("standard input") : std::string(name)) + ": " +
                                   line.error());
        if (!*line) return {};
        const std::string_view text = text::asText(**line);
        const std::string where = prefix + "line " + std::to_string(reader.lineNumber());
        if (auto taken = collected.take(text, where); !taken) return taken;
    }
}

// A file named on the command line, open for reading while it lives.
class OpenFile {
public:
    // O_NOCTTY: a terminal named here must not become the process's controlling terminal.
    explicit OpenFile(std::string_view path)
        : fd_(tool::sys::open(std::string(path).c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC)) {}

    // The input, or why the file could not be opened.
    std::expected<tool::FdInput*, std::string> input() {
        if (fd_.get() < 0) return std::unexpected(std::string(std::strerror(error_)));
        return &input_;
    }

private:
    tool::Descriptor fd_;
    int error_ = errno;  // right after the open: members are made in this order
    tool::FdInput input_{fd_.get()};
};

}  // namespace

InputLine classifyLine(std::string_view line) {
    if (line.find_first_not_of(" \t") == std::string_view::npos) return {LineKind::blank, std::nullopt, {}, 1};
    if (line[0] == '#') return {LineKind::comment, std::nullopt, line, 1};
    if (line.size() > kLabelWidth && line.find_first_not_of(' ') == kLabelWidth && text::isHexDigit(line[kLabelWidth]))
        return {LineKind::continuation, std::nullopt, line.substr(kLabelWidth), kLabelWidth + 1};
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
    if (auto read = readAll(reader, {}, collected); !read) return std::unexpected(std::move(read.error()));
    return std::move(collected).finish();
}

std::expected<PipedInput, std::string> readFiles(std::span<const std::string_view> paths, tool::Input& standardInput,
                                                 const ReadRules& rules) {
    Reader collected(rules);
    for (const std::string_view path : paths) {
        // A name with control characters is shown quoted, never sent to the terminal raw.
        const std::string name = path == "-" ? std::string("standard input") : text::quoteIfUnprintable(path);
        if (auto begun = collected.beginForm(name); !begun) return std::unexpected(std::move(begun.error()));
        if (path == "-") {
            tool::LineReader reader(standardInput);
            if (auto read = readAll(reader, "standard input", collected); !read)
                return std::unexpected(std::move(read.error()));
            continue;
        }
        OpenFile file(path);
        auto input = file.input();
        if (!input) return std::unexpected(name + ": " + input.error());
        // Read as lines, a terminal (/dev/tty, /dev/stdin at one) would show the components
        // typed; refused before a byte is read from it.
        if ((*input)->isTerminal())
            return std::unexpected(name +
                                   " is a terminal: components are typed at standard input without file operands");
        tool::LineReader reader(**input);
        if (auto read = readAll(reader, name, collected); !read) return std::unexpected(std::move(read.error()));
    }
    return std::move(collected).finish();
}

}  // namespace keysplit::combine
