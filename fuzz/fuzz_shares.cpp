// Threshold shares as keysplit-combine reads them: the lines of keysplit's report of a
// threshold split, or of a custodian's share form, taken line by line by the threshold
// reader, then formed into a key.
//
// Input layout: the first byte picks the source the lines are named after (bit 0: a form,
// "forms/A.txt line N"; else standard input, "line N"); the rest is the lines.
// Checks: every fault is one line of printable text that names what it is about, and never
// shows a run of a value read; what is read holds only values of custodians and numbers the
// Scheme line allows, each once, and forms a key or says why not.
// A violation aborts, which is what libFuzzer (and the replay driver) catch.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "keysplit/threshold.hpp"
#include "programs/keysplit-combine/threshold_input.hpp"

namespace {

// The shortest run of a value's hex digits that a message must never show.
constexpr std::size_t kSecretRun = 16;

[[noreturn]] void fault(std::string_view what, std::string_view input, std::string_view detail) {
    std::fprintf(stderr, "fuzz_shares: %.*s\n--- lines:\n%.*s\n--- %.*s\n", static_cast<int>(what.size()), what.data(),
                 static_cast<int>(input.size()), input.data(), static_cast<int>(detail.size()), detail.data());
    std::abort();
}

bool printable(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x20 && c != 0x7f; });
}

// Upper case, spaces dropped: so that no grouping or case of a message hides a value.
std::string flattened(std::string_view text) {
    std::string flat;
    for (const char c : text)
        if (c != ' ') flat += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return flat;
}

// The runs of hex digits (single spaces between groups dropped) in `text`.
void hexRuns(std::string_view text, std::vector<std::string>& runs) {
    std::string run;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        const char c = i < text.size() ? text[i] : '\0';
        if (std::isxdigit(static_cast<unsigned char>(c)) != 0) {
            run += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            continue;
        }
        if (c == ' ' && i > 0 && i + 1 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i - 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 1])))
            continue;
        if (run.size() >= kSecretRun) runs.push_back(run);
        run.clear();
    }
}

// The runs of the values read: of Share and Part lines and the lines that continue them. A
// run that another line holds too is left out: a message may quote that line (a Held or
// Scheme line, say), and a fuzzer can copy a value into it.
std::vector<std::string> valueRuns(std::string_view input) {
    std::vector<std::string> values;
    std::string others;
    while (!input.empty()) {
        const auto feed = input.find('\n');
        const std::string_view line = input.substr(0, feed);
        input = feed == std::string_view::npos ? std::string_view() : input.substr(feed + 1);
        // "  B Share: ", "  2 Part: " or " 12 Part: ", or a line indented to the digits.
        const bool label = line.size() > 10 && line[0] == ' ' &&
                           (line[1] == ' ' || std::isdigit(static_cast<unsigned char>(line[1])) != 0) &&
                           std::isalnum(static_cast<unsigned char>(line[2])) != 0;
        const bool value =
            (label && (line.substr(3).starts_with(" Share: ") || line.substr(3).starts_with(" Part: "))) ||
            line.starts_with("          ");
        if (value)
            hexRuns(line, values);
        else
            others += flattened(line) + '\n';
    }
    std::vector<std::string> runs;
    for (const auto& run : values) {
        bool quoted = false;
        for (std::size_t i = 0; !quoted && i + kSecretRun <= run.size(); ++i)
            quoted = others.find(std::string_view(run).substr(i, kSecretRun)) != std::string::npos;
        if (!quoted) runs.push_back(run);
    }
    return runs;
}

void checkMessage(std::string_view message, std::string_view input) {
    if (message.empty() || !printable(message)) fault("a fault that is not one line of printable text", input, message);
    const std::string flat = flattened(message);
    for (const auto& run : valueRuns(input))
        for (std::size_t i = 0; i + kSecretRun <= run.size(); ++i)
            if (flat.find(std::string_view(run).substr(i, kSecretRun)) != std::string::npos)
                fault("a fault shows a value read", input, message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool form = (data[0] & 1) != 0;
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::string_view input = rest;
    keysplit::combine::ThresholdLines reader;
    for (std::size_t number = 1; !rest.empty(); ++number) {
        const auto feed = rest.find('\n');
        std::string_view line = rest.substr(0, feed);
        rest = feed == std::string_view::npos ? std::string_view() : rest.substr(feed + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        const std::string where = (form ? "forms/A.txt line " : "line ") + std::to_string(number);
        if (!reader.mayTake(line)) continue;
        const auto taken = reader.take(line, where);
        if (!taken) continue;
        if (!*taken) {
            checkMessage(taken->error(), input);
            return 0;
        }
    }
    const bool active = reader.active();
    auto read = std::move(reader).finish();
    if (!read) {
        checkMessage(read.error(), input);
        return 0;
    }
    if (!active) fault("shares read without a Scheme line", input, "");
    const keysplit::Threshold& t = read->threshold;
    if (!keysplit::checkThreshold(t)) fault("shares read under a threshold that can't be made", input, "");
    if (read->values.empty()) fault("shares read, but none of them", input, "");
    for (const auto& v : read->values) {
        if (v.custodian >= t.n) fault("a value of a custodian beyond the Scheme line's", input, v.where);
        if (v.value.empty()) fault("an empty value read", input, v.where);
        if (t.scheme == keysplit::Scheme::shamir && v.number != v.custodian + 1)
            fault("a Shamir share at another x than its custodian's", input, v.where);
        if (!v.where.starts_with(form ? "forms/A.txt line " : "line "))
            fault("a value read from nowhere", input, v.where);
    }
    for (std::size_t i = 0; i < read->values.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (read->values[i].custodian == read->values[j].custodian &&
                read->values[i].number == read->values[j].number)
                fault("the same value read twice", input, read->values[i].where);
    // Formed as the session forms them: gathered by custodian, in the order read.
    std::vector<keysplit::CustodianShare> given;
    for (const auto& v : read->values) {
        auto holder = std::find_if(given.begin(), given.end(),
                                   [&](const keysplit::CustodianShare& c) { return c.custodian == v.custodian; });
        if (holder == given.end()) holder = given.insert(given.end(), keysplit::CustodianShare{v.custodian, {}});
        holder->values.push_back({v.number, v.value.clone()});
    }
    const auto formed = keysplit::formThreshold(t, given);
    if (!formed) {
        checkMessage(formed.error(), input);
        return 0;
    }
    if (formed->formedBy.size() < (t.scheme == keysplit::Scheme::shamir ? t.k : 1))
        fault("a key formed by fewer custodians than the threshold", input, "");
    const std::size_t length = read->values.front().value.size();
    if (formed->key.size() != length) fault("a key of another length than the shares", input, "");
    return 0;
}
