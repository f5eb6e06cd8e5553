/*
 * Gathers, line by line, the shares or components of an "any K of N" split from its report or from
 * custodians' forms. For each line, take answers nothing when the line is not of this format,
 * success when it was used or may be passed over, and a fault otherwise. A Scheme line must come
 * before any value line, since it decides which value lines are allowed and, for xor, who holds
 * which component; a KCV line must follow its value. The scheme, the custodian last named and the
 * value still open to continuation carry over between lines, and finish hands over what was
 * gathered.
 */
#include "threshold_input.hpp"

#include <algorithm>

#include "custody/form_format.hpp"
#include "keysplit/combine.hpp"
#include "text/hex.hpp"
#include "text/quote.hpp"

namespace keysplit::combine {
namespace {

namespace layout = custody::form;

constexpr std::string_view kReportScheme = "Scheme  : ";
constexpr std::string_view kReportChecked = "Checked : ";  // the split's check of every K
constexpr std::string_view kReportShareKcv = "Shares  : KCV by ";
constexpr std::size_t kLabelWidth = layout::kValueLabelWidth;  // "  1 Part: ", "  B KCV : "
constexpr std::size_t kShareLabelWidth = 11;                   // "  B Share: "

// Text that is empty or all blanks gives an empty view; without the early return substr would
// throw, because npos lies beyond the end.
std::string_view trimmed(std::string_view s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// 'A' gives 0 and 'B' gives 1. The same index is the custodian's bit number in the holder masks.
std::optional<std::size_t> letterIndex(char c) {
    if (c >= 'A' && c < static_cast<char>('A' + kMaxCustodians)) return static_cast<std::size_t>(c - 'A');
    return std::nullopt;
}

// "shamir, any 3 of 5".
std::expected<Threshold, std::string> parseScheme(std::string_view text) {
    const std::string fault = "a Scheme line that is not \"shamir|xor, any K of N\"";
    const auto comma = text.find(", any ");
    const auto of = text.find(" of ");
    if (comma == std::string_view::npos || of == std::string_view::npos || of < comma) return std::unexpected(fault);
    const auto scheme = keysplit::parseScheme(text.substr(0, comma));
    // In "shamir, any 3 of 5" the comma is at 6 and " of " at 13, so k is the single character at
    // 12 and n starts at 17. In ", any of 5" the two marks share a blank and the length wraps
    // round; k is then the whole rest, which the one-character test below refuses.
    const std::string_view k = text.substr(comma + 6, of - comma - 6);
    const std::string_view n = text.substr(of + 4);
    if (!scheme || k.size() != 1 || n.size() != 1 || !std::isdigit(static_cast<unsigned char>(k[0])) ||
        !std::isdigit(static_cast<unsigned char>(n[0])))
        return std::unexpected(fault);
    const Threshold threshold{*scheme, static_cast<std::size_t>(k[0] - '0'), static_cast<std::size_t>(n[0] - '0')};
    // So far K and N are only known to be digits from 0 to 9; whether the pair is allowed for this
    // scheme is decided here, and the reason is added to the fault.
    if (auto checked = checkThreshold(threshold); !checked) return std::unexpected(fault + ": " + checked.error());
    return threshold;
}

// The number of a label "  1 " or " 12 ", or nothing.
std::optional<std::size_t> numberLabel(std::string_view label) {
    if (label.size() != 4 || label[3] != ' ') return std::nullopt;
    const std::string_view digits = trimmed(label.substr(0, 3));
    // The number must end right before the blank: "  1" starts at 2 with one digit and " 12" at 1
    // with two, both adding up to 3, while "1  " gives 1 and is no label. Three digits at most
    // also keep the sum below from overflowing.
    if (digits.empty() || label.substr(0, 3).find_first_not_of(' ') + digits.size() != 3) return std::nullopt;
    std::size_t number = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        number = number * 10 + static_cast<std::size_t>(c - '0');
    }
    return number;
}

// Bit c stands for custodian c, so the mask 0b111 reads "A, B and C" in a message.
std::string holderText(std::uint16_t mask) {
    std::vector<std::size_t> who;
    for (std::size_t c = 0; c < kMaxCustodians; ++c)
        if (((static_cast<unsigned>(mask) >> c) & 1u) != 0) who.push_back(c);
    std::string out;
    for (std::size_t i = 0; i < who.size(); ++i) {
        if (i > 0) out += i + 1 == who.size() ? " and " : ", ";
        out += componentLetter(who[i]);
    }
    return out;
}

// The same mask in the wording of a Held line, "A, B, C". take compares the line with this text
// exactly, so the separator must stay a comma and one blank.
std::string commaList(std::uint16_t mask) {
    std::string out;
    for (std::size_t c = 0; c < kMaxCustodians; ++c)
        if (((static_cast<unsigned>(mask) >> c) & 1u) != 0)
            out += (out.empty() ? "" : ", ") + std::string(1, componentLetter(c));
    return out;
}

}  // namespace

std::string ThresholdLines::nameOf(std::size_t custodian, std::size_t number) const {
    if (threshold_ && threshold_->scheme == Scheme::shamir) return std::string("share ") + componentLetter(custodian);
    return "component " + std::to_string(number);
}

// The first Scheme line sets the scheme for the whole input. Later ones, as when several forms are
// read in a row, must repeat its text character for character; the place of the first is kept for
// the message.
std::expected<void, std::string> ThresholdLines::takeScheme(std::string_view text, const std::string& where) {
    auto threshold = parseScheme(text);
    if (!threshold) return std::unexpected(std::move(threshold.error()));
    if (threshold_) {
        if (text != thresholdText_)
            return std::unexpected("Scheme " + text::quoteIfUnprintable(text) + ", but " + thresholdAt_ + " says " +
                                   thresholdText_);
        return {};
    }
    threshold_ = *threshold;
    thresholdText_ = std::string(text);
    thresholdAt_ = where;
    if (threshold_->scheme == Scheme::xorSets) holders_ = xorSetHolders(threshold_->k, threshold_->n);
    return {};
}

// Needs the scheme to be set already. Only the same number from the same custodian is a duplicate:
// a xor component can have several holders, and each holder's copy is kept as a value of its own.
// On success the value stays open, so that the next line may continue it; column counts from 1.
std::expected<void, std::string> ThresholdLines::takeValue(std::size_t custodian, std::size_t number,
                                                           std::string_view hex, std::size_t column,
                                                           const std::string& where) {
    const std::string name = nameOf(custodian, number);
    for (const ThresholdValue& earlier : values_)
        if (earlier.custodian == custodian && earlier.number == number)
            return std::unexpected(
                (threshold_->scheme == Scheme::shamir ? name : name + " of " + componentLetter(custodian)) +
                " given twice (first on " + earlier.where + ")");
    auto value = text::decodeGroupedHex(hex, column);
    if (!value) return std::unexpected(name + ": " + value.error());
    values_.push_back({custodian, number, std::move(*value), std::nullopt, where});
    open_ = true;
    openColumn_ = column;
    return {};
}

std::expected<void, std::string> ThresholdLines::takeKcv(std::size_t custodian, std::size_t number,
                                                         std::string_view hex, std::size_t column) {
    const std::string name = threshold_->scheme == Scheme::shamir ? std::string(1, componentLetter(custodian))
                                                                  : "component " + std::to_string(number);
    // The KCV of the last value of that name.
    auto found = std::find_if(values_.rbegin(), values_.rend(), [&](const ThresholdValue& v) {
        // For xor the number alone decides. When A's form and then B's both give component 1, the
        // search from the back meets B's copy first, so B's KCV line goes to B's value.
        return v.number == number && (threshold_->scheme == Scheme::xorSets || v.custodian == custodian);
    });
    if (found == values_.rend()) return std::unexpected("KCV line of " + name + " before its value");
    if (found->kcv) return std::unexpected("a second KCV line for " + name);
    auto value = text::decodeGroupedHex(hex, column);
    if (!value) return std::unexpected("KCV of " + name + ": " + value.error());
    // The length is checked before the copy, which would otherwise run past the fixed-size KCV.
    if (value->size() != kKcvLength) return std::unexpected("KCV of " + name + " is not 6 hex digits");
    found->kcv.emplace();
    std::copy(value->begin(), value->end(), found->kcv->begin());
    return {};
}

// The order of the tests matters: continuation comes first, because it depends on the line just
// before, then the header lines, then the value lines by label.
std::optional<std::expected<void, std::string>> ThresholdLines::take(std::string_view line, const std::string& where) {
    // A value too long for one line goes on in the next, indented to where its digits began.
    const bool continues = open_ && line.size() >= openColumn_ && line.find_first_not_of(' ') == openColumn_ - 1 &&
                           text::isHexDigit(line[openColumn_ - 1]);
    // After "  1 Part: " the digits begin in column 11, so a continuation has exactly ten blanks
    // and then a hex digit; after "  B Share: " it has eleven.
    if (continues) {
        auto more = text::decodeGroupedHex(line.substr(openColumn_ - 1), openColumn_);
        ThresholdValue& last = values_.back();
        if (!more) return std::unexpected(nameOf(last.custodian, last.number) + ": " + more.error());
        SecretBytes joined(last.value.size() + more->size());  // sized once: growing would leave copies behind
        std::copy(more->begin(), more->end(), std::copy(last.value.begin(), last.value.end(), joined.begin()));
        // The value stays open with the same column, so a third line can follow in the same way.
        last.value = std::move(joined);
        return std::expected<void, std::string>();
    }
    // Any line that is not a continuation closes the value, even a blank or unknown one, so digits
    // further down are never joined to it.
    open_ = false;

    if (line.starts_with(kReportScheme)) return takeScheme(line.substr(kReportScheme.size()), where);
    const auto header = layout::readHeaderLine(line);
    if (header && header->name == layout::kScheme) return takeScheme(header->value, where);
    if ((header && header->name == layout::kShareKcv) || line.starts_with(kReportShareKcv)) {
        const std::string_view said = header ? header->value : trimmed(line.substr(kReportShareKcv.size()));
        if (said != kShareKcvSha256) return std::unexpected(std::string("a Share KCV line that does not say SHA-256"));
        shareKcv_ = ShareKcv::sha256;
        return std::expected<void, std::string>();
    }
    // What the split checked says nothing the shares do not say again.
    if (threshold_ && line.starts_with(kReportChecked)) return std::expected<void, std::string>();
    if (header && header->name == layout::kCustodian) {
        // "B, components 1 and 3": a letter alone or before a comma. Any other text (a name
        // written in by hand) is a line this format does not define, and is passed over as
        // every such "#" line is.
        const std::string_view said = header->value;
        const auto custodian = said.empty() ? std::nullopt : letterIndex(said[0]);
        // "B" and "B, components 1 and 3" select custodian 1, but "Bob" does not, as its second
        // character is no comma. The choice holds for the component lines that follow, until
        // another such line replaces it.
        if (custodian && (said.size() == 1 || said[1] == ',')) custodian_ = custodian;
        return std::expected<void, std::string>();
    }

    // "  B Share: <hex>"
    if (line.size() > kShareLabelWidth && line.starts_with("  ") && letterIndex(line[2]) &&
        line.substr(3, 8) == " Share: ") {
        if (!threshold_) return std::unexpected(std::string("a Share line, but no Scheme line before it"));
        if (threshold_->scheme != Scheme::shamir)
            return std::unexpected(std::string("a Share line, but the scheme is xor"));
        const std::size_t custodian = *letterIndex(line[2]);
        if (custodian >= threshold_->n)
            return std::unexpected(std::string("share ") + line[2] + " is beyond the " + std::to_string(threshold_->n) +
                                   " custodians");
        // A Shamir share is numbered by its letter, counted from 1: B is custodian 1 and share 2.
        return takeValue(custodian, custodian + 1, line.substr(kShareLabelWidth), kShareLabelWidth + 1, where);
    }
    if (line.size() < kLabelWidth) return std::nullopt;
    const std::string_view suffix = line.substr(4, kLabelWidth - 4);
    const std::string_view value = line.substr(kLabelWidth);

    // "  B KCV : <hex>" of a Shamir share; an ordinary split's KCV line otherwise.
    if (threshold_ && threshold_->scheme == Scheme::shamir && line.starts_with("  ") && letterIndex(line[2]) &&
        line[3] == ' ' && suffix == "KCV : ") {
        // No check against N is needed here: a letter beyond it can have no value, so takeKcv
        // refuses the line.
        const std::size_t custodian = *letterIndex(line[2]);
        return takeKcv(custodian, custodian + 1, value, kLabelWidth + 1);
    }

    // "  1 Part: ", "  1 Held: ", "  1 KCV : "
    const auto number = numberLabel(line.substr(0, 4));
    if (!number || (suffix != "Part: " && suffix != "Held: " && suffix != "KCV : ")) return std::nullopt;
    if (!threshold_) return std::unexpected(std::string("a numbered Part line, but no Scheme line before it"));
    if (threshold_->scheme != Scheme::xorSets)
        return std::unexpected(std::string("a numbered Part line, but the scheme is shamir"));
    // Zero is refused before the subtraction below, which would wrap round and index far outside
    // holders_.
    if (*number == 0 || *number > holders_.size())
        return std::unexpected("component " + std::to_string(*number) + " is not one of the " +
                               std::to_string(holders_.size()) + " of any " + std::to_string(threshold_->k) + " of " +
                               std::to_string(threshold_->n));
    const std::uint16_t holders = holders_[*number - 1];
    if (suffix == "Held: ") {
        const std::string_view given = trimmed(value);
        if (given != commaList(holders)) {
            // Quoted only when it is a list of letters ("A, B"): a line that holds anything
            // else may hold a component typed in the wrong place, which no message repeats.
            bool letters = !given.empty() && given.size() % 3 == 1;
            // "A, B" has length 4, which leaves 1 when divided by 3: letters sit at 0 and 3, the
            // comma at 1, the blank at 2.
            for (std::size_t i = 0; letters && i < given.size(); ++i)
                letters = i % 3 == 0 ? given[i] >= 'A' && given[i] <= 'I' : given[i] == (i % 3 == 1 ? ',' : ' ');
            return std::unexpected("component " + std::to_string(*number) + " is held by " + holderText(holders) +
                                   ", not by " + (letters ? std::string(given) : std::string("what the line says")));
        }
        return std::expected<void, std::string>();
    }
    // On a custodian's form, the components are that custodian's; in the report, each is
    // taken as its first holder's.
    std::size_t custodian = 0;
    // Without a custodian line the lowest set bit is taken, so 0b110 gives B. The loop relies on
    // each mask having at least one bit set. A component's value and KCV lines arrive at the same
    // holder, and a repeated component is found as a duplicate.
    if (custodian_) {
        custodian = *custodian_;
        if (((static_cast<unsigned>(holders) >> custodian) & 1u) == 0)
            return std::unexpected("component " + std::to_string(*number) + " is not " + componentLetter(custodian) +
                                   "'s: it is held by " + holderText(holders));
    } else {
        while (((static_cast<unsigned>(holders) >> custodian) & 1u) == 0) ++custodian;
    }
    if (suffix == "KCV : ") return takeKcv(custodian, *number, value, kLabelWidth + 1);
    return takeValue(custodian, *number, value, kLabelWidth + 1, where);
}

// Values are only taken once a Scheme line was read, so a non-empty list means threshold_ is set.
// Whether there are K of them is not judged here. The values are moved out, so the object is spent
// afterwards.
std::expected<ThresholdInput, std::string> ThresholdLines::finish() && {
    if (values_.empty()) return std::unexpected(std::string("no share read"));
    return ThresholdInput{*threshold_, std::move(values_), shareKcv_};
}

}  // namespace keysplit::combine
