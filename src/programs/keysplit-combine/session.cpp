#include "session.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "destination.hpp"
#include "input_reader.hpp"
#include "report.hpp"
#include "text/as_text.hpp"
#include "text/hex.hpp"
#include "text/quote.hpp"
#include "threshold_session.hpp"
#include "tool/exit_status.hpp"
#include "tool/held_signals.hpp"

namespace keysplit::combine {
namespace {

using tool::kExitFailure;
using tool::kExitSuccess;

// How many times a custodian may try one entry: a component that cannot be used, a
// component whose KCV does not match the form, the number of components, an expected value.
constexpr int kTries = 3;

// "token \"T\", key \"L\"", for messages about the key on the token.
std::string tokenKey(const Settings& settings) {
    return "token " + text::quote(settings.token->target.tokenLabel) + ", key " +
           text::quote(settings.token->target.keyLabel);
}

// Takes back what the destinations delivered (a key on a token), for the reason `why`, and
// returns the line that says so.
std::string undoAll(const Destinations& destinations, std::string why) {
    for (const auto& destination : destinations) why = destination->undo(std::move(why));
    return why;
}

// Ends a run that delivered while something stopped it (a signal held, memory run out):
// what was delivered taken back, the way out said and noted for the record, which the run's
// end writes with the status returned (128 + the signal's number, or 1).
[[gnu::cold]] int stopped(const std::string& what, const Destinations& destinations, const tool::RunStop& stop,
                          Streams streams) {
    const std::string message = undoAll(destinations, what + stop.line());
    streams.recorder.record().failure = message;
    static_cast<void>(streams.err.write("keysplit-combine: " + message + "\n"));
    return stop.status();
}

// Who did not match, for the closing line: "B, D, key".
class Mismatches {
public:
    // The key may mismatch by two values (its KCV, its ECB KCV): it is named once.
    void note(std::optional<std::size_t> index) {
        if (!index && keyNoted_) return;
        keyNoted_ = keyNoted_ || !index;
        if (!names_.empty()) names_ += ", ";
        names_ += index ? std::string(1, componentLetter(*index)) : std::string("key");
    }
    // A list of names noted elsewhere ("B, component 3, key").
    void noteNames(std::string_view names) {
        if (names.empty()) return;
        if (!names_.empty()) names_ += ", ";
        names_ += names;
    }
    bool any() const { return !names_.empty(); }

    // Ends a run whose checks are done: the mismatch line and status 1, or the key delivered
    // to each destination in turn, the record written, and their lines printed.
    int finish(const Settings& settings, const Destinations& destinations, KeyType keyType, KcvMethod kcvMethod,
               const SecretBytes& key, Streams streams) const {
        if (any())
            return fail(streams,
                        "check values do not match: " + names_ + (settings.printKey ? "; the key is not printed" : ""));
        // The key goes into a token or a file only once everything else is ready, and is
        // printed only once it is there; the record says where it went before anything is
        // printed: a key that cannot be recorded is not shown. From the first delivery to
        // the run's end, signals are held and memory is set aside: until the report is out,
        // a signal, memory running out, a record or a report that fails takes back what
        // went out, and the way out says so.
        // A report already cut short (a closed pipe, a full disk) would only take it back.
        if (!destinations.empty() && streams.lines.failure()) return kExitFailure;
        if (!destinations.empty() || streams.recorder.active()) tool::RunHold::begin();
        const std::string what = settings.token ? tokenKey(settings) + ": " : std::string();
        Delivery delivery{streams.recorder.record(), kcvMethod, [&] { return streams.recorder.write(kExitSuccess); }};
        std::vector<SecretBytes> lines;
        lines.reserve(destinations.size());
        for (const auto& destination : destinations) {
            auto line = destination->deliver(key, keyType, delivery);
            if (!line) {
                const std::string why = undoAll(destinations, line.error());
                const auto stop = tool::RunHold::stopped();
                return fail(streams, why, stop ? stop->status() : kExitFailure);
            }
            lines.push_back(std::move(*line));
        }
        if (const auto stop = tool::RunHold::stopped()) return stopped(what, destinations, *stop, streams);
        // Recorded before the key is shown: a key that cannot be recorded is not.
        if (auto recorded = delivery.commit(); !recorded) return fail(streams, undoAll(destinations, recorded.error()));
        // The last moment anything can be taken back before the report says it is done.
        if (const auto stop = tool::RunHold::stopped()) return stopped(what, destinations, *stop, streams);
        for (const auto& line : lines) streams.lines.print(text::asText(line));
        if (streams.recorder.active())
            if (auto line = streams.recorder.takeReportLine()) streams.lines.print(*line);
        if ((settings.token || settings.wrap) && streams.lines.failure())
            return fail(streams, undoAll(destinations, what + "the report could not be written"));
        for (const auto& destination : destinations) destination->keep();
        return kExitSuccess;
    }

private:
    std::string names_;
    bool keyNoted_ = false;
};

// The record's KCV of component `index`, or of the key.
void noteKcv(custody::RunRecord& record, std::optional<std::size_t> index, const Kcv& kcv) {
    if (index)
        record.componentKcvs.push_back(kcv);
    else
        record.keyKcv = kcv;
}

// Whether a MAC may be shown: one under a zero key is the value encrypted under a key
// everybody knows. Even a range short of a whole block leaves a few bytes to guess, which
// the KCV then confirms; only -print-key, which shows the key anyway, lets it out.
MacShown macShown(const Settings& settings, const CheckSpec& params) {
    const bool hidden = params.mac && params.mac->zeroSecret && !settings.printKey;
    return hidden ? MacShown::no : MacShown::yes;
}

// The lines of one component (or of the key), with the mismatches noted; or the fault.
std::expected<std::string, std::string> checkOne(const Settings& settings, std::span<const std::uint8_t> value,
                                                 std::optional<std::size_t> index, const CheckSpec& params,
                                                 const ExpectedValues& expected, Mismatches& mismatches,
                                                 custody::RunRecord& record, std::string_view kcvMethod = {}) {
    const auto checked = checkValues(value, params, expected);
    if (!checked) return std::unexpected(componentName(index) + ": " + checked.error());
    noteKcv(record, index, checked->kcv);
    if (checked->mismatched()) mismatches.note(index);
    return checkLines(index, *checked, expected, macShown(settings, params), kcvMethod);
}

// Reads an expected check value typed at the terminal: nullopt for Enter (skipped), or the
// fault in it.
std::expected<std::optional<SecretBytes>, std::string> expectedValue(std::string_view typed, bool mac,
                                                                     const std::string& what) {
    if (typed.find_first_not_of(" \t") == std::string_view::npos) return std::nullopt;
    auto value = text::decodeGroupedHex(typed);
    if (!value) return std::unexpected("expected " + what + ": " + value.error());
    if (!mac && value->size() != kKcvLength) return std::unexpected("expected " + what + " is not 6 hex digits");
    return std::optional<SecretBytes>(std::move(*value));
}

// Asks for the check values a form gives for a component or the key; Enter skips each. A
// value that cannot be used is said on the terminal and asked for again.
// A MAC that is not shown is typed with the echo off too: it would show what it covers.
std::expected<ExpectedValues, std::string> askExpected(tool::Input& terminal, tool::LineReader& reader,
                                                       std::optional<std::size_t> index, bool macs, MacShown macShown) {
    ExpectedValues expected;
    for (const bool mac : {true, false}) {
        if (mac && !macs) continue;
        const std::string what = std::string(mac ? "MAC" : "KCV") + " of " + componentName(index);
        const tool::Echo echo = mac && macShown == MacShown::no ? tool::Echo::off : tool::Echo::on;
        for (int attempt = 1;; ++attempt) {
            auto answer = tool::ask(terminal, reader, "Expected " + what + " (Enter to skip): ", echo);
            if (!answer) return std::unexpected("terminal: " + answer.error());
            if (!*answer) break;  // the input ended: nothing expected; the next question says so
            auto value = expectedValue(text::asText(**answer), mac, what);
            if (!value) {
                if (attempt == kTries) return std::unexpected(value.error());
                if (auto shown = terminal.showOnTerminal(value.error() + "; enter it again\n"); !shown)
                    return std::unexpected("terminal: " + shown.error());
                continue;
            }
            if (!*value) break;
            if (mac) {
                expected.mac = std::move(**value);
            } else {
                expected.kcv.emplace();
                std::copy((*value)->begin(), (*value)->end(), expected.kcv->begin());
            }
            break;
        }
    }
    return expected;
}

// What a component or the key gave at the terminal: the lines to print, and whether a
// value expected for it did not match.
struct Confirmed {
    std::string lines;
    bool mismatched;
    std::string_view mismatchedValue;  // "KCV" or "MAC", when mismatched
    Kcv kcv;
};

// Shows the check values of a component or the key on the terminal, asks for the expected
// ones, and returns the lines to print.
std::expected<Confirmed, std::string> confirm(const Settings& settings, std::span<const std::uint8_t> value,
                                              std::optional<std::size_t> index, const CheckSpec& params,
                                              tool::Input& terminal, tool::LineReader& reader) {
    const auto shown = checkValues(value, params, {});
    if (!shown) return std::unexpected(componentName(index) + ": " + shown.error());
    const MacShown mac = macShown(settings, params);
    if (auto ok = terminal.showOnTerminal(terminalLines(index, *shown, mac)); !ok)
        return std::unexpected("terminal: " + ok.error());
    const auto expected = askExpected(terminal, reader, index, params.mac.has_value(), mac);
    if (!expected) return std::unexpected(expected.error());
    // Computed again, now against what the form says: a few block encryptions.
    const auto checked = checkValues(value, params, *expected);
    if (!checked) return std::unexpected(componentName(index) + ": " + checked.error());
    return Confirmed{checkLines(index, *checked, *expected, mac), checked->mismatched(),
                     checked->kcvVerdict == Verdict::mismatch ? "KCV" : "MAC", checked->kcv};
}

// Says `text` on the terminal, a line of its own.
std::expected<void, std::string> say(tool::Input& terminal, const std::string& text) {
    if (auto shown = terminal.showOnTerminal(text + "\n"); !shown) return std::unexpected("terminal: " + shown.error());
    return {};
}

// Asks how many components the custodians bring, as an HSM console does: 2 to 9.
std::expected<std::size_t, std::string> askParts(tool::Input& terminal, tool::LineReader& reader) {
    for (int attempt = 1;; ++attempt) {
        auto answer = tool::ask(terminal, reader, "Number of components (2 to 9): ", tool::Echo::on);
        if (!answer) return std::unexpected("terminal: " + answer.error());
        if (!*answer) return std::unexpected(std::string("input ended before the number of components"));
        std::string_view typed = text::asText(**answer);
        const auto first = typed.find_first_not_of(" \t");
        typed = first == std::string_view::npos ? std::string_view() : typed.substr(first);
        typed = typed.substr(0, typed.find_last_not_of(" \t") + 1);
        if (typed.size() == 1 && typed[0] >= '0' + static_cast<int>(kMinComponents) &&
            typed[0] <= '0' + static_cast<int>(kMaxComponents))
            return static_cast<std::size_t>(typed[0] - '0');
        const std::string fault = "the number of components must be 2 to 9";
        if (attempt == kTries) return std::unexpected(fault);
        if (auto said = say(terminal, fault + "; enter it again"); !said) return std::unexpected(said.error());
    }
}

// Asks for component `index` until an entry can be used: one that decodes, has a key's
// length (A's, for the others) and, under -parity odd, odd parity. Each entry refused is
// said on the terminal by its fault, never its text; the third ends the run.
std::expected<SecretBytes, std::string> askComponent(const Settings& settings, KeyType keyType, tool::Input& terminal,
                                                     tool::LineReader& reader, std::size_t index,
                                                     const std::vector<SecretBytes>& earlier) {
    const std::string name = componentName(index);
    for (int attempt = 1;; ++attempt) {
        auto entered = tool::ask(terminal, reader, "Enter " + name + ": ", tool::Echo::off);
        if (!entered) return std::unexpected("terminal: " + entered.error());
        if (!*entered) return std::unexpected("input ended before " + name);
        auto value = text::decodeGroupedHex(text::asText(**entered));
        std::string fault;
        if (!value) {
            fault = name + ": " + value.error();
        } else {
            const std::size_t lengthOfA = earlier.empty() ? value->size() : earlier[0].size();
            auto usable = checkComponent(*value, index, lengthOfA, keyType, settings.parity);
            if (usable) return std::move(*value);
            fault = std::move(usable.error());
        }
        if (attempt == kTries) return std::unexpected(fault + "; " + std::to_string(kTries) + " entries refused");
        if (auto said = say(terminal, fault + "; enter " + name + " again"); !said)
            return std::unexpected(said.error());
    }
}

// Asks whether the custodian will enter component `index` again after its KCV did not match.
std::expected<bool, std::string> offerAgain(tool::Input& terminal, tool::LineReader& reader, std::size_t index) {
    auto answer = tool::ask(terminal, reader, "Enter " + componentName(index) + " again? [y/N]: ", tool::Echo::on);
    if (!answer) return std::unexpected("terminal: " + answer.error());
    if (!*answer) return false;
    const std::string_view typed = text::asText(**answer);
    return typed == "y" || typed == "Y" || typed == "yes" || typed == "Yes" || typed == "YES";
}

// Takes the next component at the terminal and adds it to `components`: asked for until an
// entry can be used, refused at once when it equals one before it (the custodians still to
// come need not type theirs in vain), and, while its check values do not match the form,
// taken again if the custodian wishes, up to kTries entries in all.
std::expected<Confirmed, std::string> takeComponent(const Settings& settings, const CheckSpec& params,
                                                    tool::Input& terminal, tool::LineReader& reader,
                                                    std::vector<SecretBytes>& components) {
    const std::size_t index = components.size();
    for (int entry = 1;; ++entry) {
        auto value = askComponent(settings, params.keyType, terminal, reader, index, components);
        if (!value) return std::unexpected(std::move(value.error()));
        components.push_back(std::move(*value));
        if (auto distinct = checkDistinct(components, params.keyType); !distinct)
            return std::unexpected(std::move(distinct.error()));
        auto confirmed = confirm(settings, components.back(), index, params, terminal, reader);
        if (!confirmed || !confirmed->mismatched || entry == kTries) return confirmed;
        const std::string said = "The " + std::string(confirmed->mismatchedValue) + " of " + componentName(index) +
                                 " does not match the form.";
        if (auto shown = say(terminal, said); !shown) return std::unexpected(std::move(shown.error()));
        const auto again = offerAgain(terminal, reader, index);
        if (!again) return std::unexpected(again.error());
        if (!*again) return confirmed;
        components.pop_back();
    }
}

// Forms the key from what was read, checks every value, prints every line, and the key if
// asked and every check passed. Everything is checked before anything is printed: a fault
// leaves no partial output.
int formAndReport(const Settings& settings, std::expected<PipedInput, std::string> input, Streams streams) {
    if (!input) return fail(streams, input.error());
    if (input->threshold) return formFromShares(settings, *input, streams);
    const auto params = checkSpecOf(input->parameters);
    if (!params) return fail(streams, params.error());
    const Destinations destinations = destinationsOf(settings);
    if (auto fits = checkFits(destinations, params->keyType, input->components[0].value.size()); !fits)
        return fail(streams, fits.error());

    std::vector<SecretBytes> components;
    components.reserve(input->components.size());
    for (auto& c : input->components) components.push_back(std::move(c.value));
    streams.recorder.record().components = components.size();
    streams.recorder.record().keyLength = components[0].size();
    streams.recorder.record().keyType = params->keyType;
    streams.recorder.record().kcvMethod = params->kcvMethod;
    const auto key = formKey(components, params->keyType, parityOf(settings.parity, input->parameters));
    if (!key) return fail(streams, key.error());
    if (auto fits = checkKey(destinations, *key); !fits) return fail(streams, fits.error());

    Mismatches mismatches;
    std::string out;
    for (std::size_t i = 0; i < components.size(); ++i) {
        const auto lines = checkOne(settings, components[i], i, *params, input->components[i].expected, mismatches,
                                    streams.recorder.record());
        if (!lines) return fail(streams, lines.error());
        out += *lines;
    }
    // Beside the ECB KCV the forms give, or a token's (ECB), a KCV by CMAC says its method.
    const std::optional<Kcv>& ecbSaid =
        input->parameters.ecbKcv ? std::optional<Kcv>(input->parameters.ecbKcv->value) : std::nullopt;
    const bool besideEcb = params->kcvMethod == KcvMethod::cmac && (ecbSaid || settings.token);
    const auto keyLines = checkOne(settings, *key, std::nullopt, *params, input->key, mismatches,
                                   streams.recorder.record(), besideEcb ? "CMAC" : "");
    if (!keyLines) return fail(streams, keyLines.error());
    out += *keyLines;
    if (ecbSaid) {
        const auto ecb = computeKcv(*key, params->keyType, KcvMethod::ecb);
        if (!ecb) return fail(streams, "the key: " + ecb.error());
        if (*ecb != *ecbSaid) mismatches.note(std::nullopt);
        out += ecbKcvLine(*ecb, *ecbSaid);
    }
    streams.lines.print(out);
    return mismatches.finish(settings, destinations, params->keyType, params->kcvMethod, *key, streams);
}

ReadRules readRules(const Settings& settings) {
    return {settings.given, settings.parity, settings.parts, settings.receipt};
}

// Checks the one component read against the values its lines give, and prints the verdict.
int checkReceipt(const ComponentInput& component, std::size_t index, const CheckSpec& params, Streams streams) {
    if (!component.expected.kcv && !component.expected.mac)
        return fail(streams, "nothing to confirm: no KCV or MAC line for " + componentName(index));
    const auto checked = checkValues(component.value, params, component.expected);
    if (!checked) return fail(streams, componentName(index) + ": " + checked.error());
    const bool macShown = !params.mac || !params.mac->zeroSecret;
    streams.lines.print(receiptLines(index, *checked, component.expected, macShown));
    if (checked->mismatched())
        return fail(streams, std::string("check values do not match: ") + componentLetter(index));
    return kExitSuccess;
}

// Asks which component the custodian holds: a letter A to I.
std::expected<std::size_t, std::string> askLetter(tool::Input& terminal, tool::LineReader& reader) {
    for (int attempt = 1;; ++attempt) {
        auto answer = tool::ask(terminal, reader, "Which component is it (A to I): ", tool::Echo::on);
        if (!answer) return std::unexpected("terminal: " + answer.error());
        if (!*answer) return std::unexpected(std::string("input ended before the component's letter"));
        const std::string_view typed = text::asText(**answer);
        const char letter = typed.size() == 1 && typed[0] >= 'a' && typed[0] <= 'z'
                                ? static_cast<char>(typed[0] - 'a' + 'A')
                            : typed.size() == 1 ? typed[0]
                                                : '\0';
        if (letter >= 'A' && letter < 'A' + static_cast<int>(kMaxComponents))
            return static_cast<std::size_t>(letter - 'A');
        const std::string fault = "a component is named by a letter A to I";
        if (attempt == kTries) return std::unexpected(fault);
        if (auto said = say(terminal, fault + "; enter it again"); !said) return std::unexpected(said.error());
    }
}

}  // namespace

int fail(Streams streams, std::string_view message, int status) {
    streams.recorder.record().failure = message;
    // Nothing is left to tell if standard error fails too.
    static_cast<void>(streams.err.write("keysplit-combine: " + std::string(message) + "\n"));
    return status;
}

int finishFormed(const Settings& settings, const Destinations& destinations, KeyType keyType, KcvMethod kcvMethod,
                 const SecretBytes& key, std::string_view mismatched, Streams streams) {
    Mismatches mismatches;
    mismatches.noteNames(mismatched);
    return mismatches.finish(settings, destinations, keyType, kcvMethod, key, streams);
}

int combinePiped(const Settings& settings, tool::LineReader& reader, Streams streams) {
    return formAndReport(settings, readPiped(reader, readRules(settings)), streams);
}

int combineFiles(const Settings& settings, tool::Input& standardInput, Streams streams) {
    return formAndReport(settings, readFiles(settings.files, standardInput, readRules(settings)), streams);
}

int receiptPiped(const Settings& settings, tool::Input& in, Streams streams) {
    tool::LineReader reader(in);
    const auto input = settings.files.empty() ? readPiped(reader, readRules(settings))
                                              : readFiles(settings.files, in, readRules(settings));
    if (!input) return fail(streams, input.error());
    if (input->threshold) return checkShareReceipt(*input, streams);
    const auto params = checkSpecOf(input->parameters);
    if (!params) return fail(streams, params.error());
    return checkReceipt(input->components[0], input->first, *params, streams);
}

int receiptAtTerminal(const Settings& settings, tool::Input& terminal, tool::LineReader& reader, Streams streams) {
    const auto params = checkSpecOf(settings.given);
    if (!params) return fail(streams, params.error());
    const auto index = askLetter(terminal, reader);
    if (!index) return fail(streams, index.error());
    auto value = askComponent(settings, params->keyType, terminal, reader, *index, {});
    if (!value) return fail(streams, value.error());
    auto expected = askExpected(terminal, reader, *index, params->mac.has_value(), macShown(settings, *params));
    if (!expected) return fail(streams, expected.error());
    return checkReceipt(ComponentInput{std::move(*value), std::move(*expected)}, *index, *params, streams);
}

int combineAtTerminal(const Settings& settings, tool::Input& terminal, tool::LineReader& reader, Streams streams) {
    if (settings.threshold) return combineSharesAtTerminal(settings, terminal, reader, streams);
    std::size_t parts = 0;
    if (settings.parts) {
        parts = *settings.parts;
    } else {
        const auto asked = askParts(terminal, reader);
        if (!asked) return fail(streams, asked.error());
        parts = *asked;
    }
    const auto checks = checkSpecOf(settings.given);
    if (!checks) return fail(streams, checks.error());
    const CheckSpec& params = *checks;
    const Destinations destinations = destinationsOf(settings);
    Mismatches mismatches;
    std::vector<SecretBytes> components;
    components.reserve(parts);
    for (std::size_t i = 0; i < parts; ++i) {
        const auto confirmed = takeComponent(settings, params, terminal, reader, components);
        if (!confirmed) return fail(streams, confirmed.error());
        if (auto fits = checkFits(destinations, params.keyType, components.back().size()); !fits)
            return fail(streams, fits.error());
        if (confirmed->mismatched) mismatches.note(i);
        noteKcv(streams.recorder.record(), i, confirmed->kcv);
        streams.lines.print(confirmed->lines);
    }

    streams.recorder.record().components = components.size();
    streams.recorder.record().keyLength = components.empty() ? 0 : components[0].size();
    streams.recorder.record().keyType = params.keyType;
    streams.recorder.record().kcvMethod = params.kcvMethod;
    const auto key = formKey(components, params.keyType, settings.parity);
    if (!key) return fail(streams, key.error());
    if (auto fits = checkKey(destinations, *key); !fits) return fail(streams, fits.error());
    const auto confirmed = confirm(settings, *key, std::nullopt, params, terminal, reader);
    if (!confirmed) return fail(streams, confirmed.error());
    if (confirmed->mismatched) mismatches.note(std::nullopt);
    noteKcv(streams.recorder.record(), std::nullopt, confirmed->kcv);
    streams.lines.print(confirmed->lines);
    return mismatches.finish(settings, destinations, params.keyType, params.kcvMethod, *key, streams);
}

}  // namespace keysplit::combine
