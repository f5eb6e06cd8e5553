/*
 * Turns the lines of a record into RecordEntry values while custody::checkRecord walks the chain.
 * readCeremonyRecord passes a callback that hands each reported line to entryOf, which picks its
 * fields by name through the four small readers above it. These readers never fail: a field that
 * is absent or of another form comes out empty or unset, so one odd field does not stop the
 * reading.
 */
#include "ceremony/record_reading.hpp"

#include "text/json.hpp"

namespace keysplit::ceremony {
namespace {

// An absent field, a value jsonText cannot turn into text and an empty string all give the same
// empty result; callers cannot tell them apart.
std::string textField(std::string_view line, std::string_view name) {
    const auto field = text::jsonFieldText(line, name);
    if (!field) return {};
    return text::jsonText(*field).value_or(std::string());
}

// Compares the raw JSON text, so a quoted "true" is no boolean and stays unset, as does an absent
// field.
std::optional<bool> booleanField(std::string_view line, std::string_view name) {
    const auto field = text::jsonFieldText(line, name);
    if (field == "true") return true;
    if (field == "false") return false;
    return std::nullopt;
}

// Takes whole decimal numbers only: "-12" gives -12, while "1.5", "1e3" and a lone "-" give
// nullopt.
std::optional<long long> numberField(std::string_view line, std::string_view name) {
    const auto field = text::jsonFieldText(line, name);
    if (!field || field->empty()) return std::nullopt;
    long long value = 0;
    bool negative = false;
    std::size_t i = 0;
    if ((*field)[0] == '-') {
        negative = true;
        i = 1;
    }
    // The limit of 18 characters, sign included, keeps the value at or below 999999999999999999,
    // so the sum below cannot overflow a long long.
    if (i == field->size() || field->size() > 18) return std::nullopt;
    for (; i < field->size(); ++i) {
        const char c = (*field)[i];
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return negative ? -value : value;
}

// The items are views, not copies: use them while the line's text lives. entryOf copies what it
// needs into strings before it returns.
std::vector<std::string_view> arrayField(std::string_view line, std::string_view name) {
    const auto field = text::jsonFieldText(line, name);
    if (!field) return {};
    return text::jsonArrayItems(*field).value_or(std::vector<std::string_view>());
}

RecordEntry entryOf(std::size_t number, std::string_view line, std::string_view sha256) {
    RecordEntry e;
    e.line = number;
    e.sha256 = sha256;
    e.time = textField(line, "time");
    e.program = textField(line, "program");
    e.event = textField(line, "event");
    if (e.event.empty()) e.event = "ended";  // lines written before runs were started
    e.plan = textField(line, "plan");
    for (std::string_view item : arrayField(line, "arguments"))
        e.arguments.push_back(text::jsonText(item).value_or("?"));
    e.started = textField(line, "started");
    e.undoes = textField(line, "undoes");
    e.status = numberField(line, "status");
    e.failure = textField(line, "failure");
    e.keyKcv = textField(line, "key_kcv");
    // Each item is itself a JSON object, so textField reads it just as it reads a whole line.
    for (std::string_view item : arrayField(line, "component_kcvs"))
        e.componentKcvs.emplace_back(textField(item, "letter"), textField(item, "kcv"));
    for (std::string_view item : arrayField(line, "forms"))
        e.forms.push_back({textField(item, "letter"), textField(item, "path"), textField(item, "sha256"),
                           textField(item, "recipient")});
    e.tr31Header = textField(line, "tr31_header");
    e.tr31Kc = textField(line, "tr31_kc");
    e.hsmToken = textField(line, "hsm_token");
    e.hsmKeyLabel = textField(line, "hsm_key_label");
    e.hsmKcv = textField(line, "hsm_kcv");
    e.hsmKcvConfirmed = booleanField(line, "hsm_kcv_confirmed");
    e.wrapService = textField(line, "wrap_service");
    e.wrapFile = textField(line, "wrap_file");
    e.wrapFileSha256 = textField(line, "wrap_file_sha256");
    // Zero stands for a line without a step number; the test also keeps a negative number from
    // becoming a huge size_t.
    if (const auto step = numberField(line, "step"); step && *step > 0) e.step = static_cast<std::size_t>(*step);
    e.run = textField(line, "run");
    e.actor = textField(line, "actor");
    e.what = textField(line, "what");
    e.outcome = textField(line, "outcome");
    e.bag = textField(line, "bag");
    e.letter = textField(line, "letter");
    e.witness = textField(line, "witness");
    e.network = textField(line, "network");
    e.imageManifest = textField(line, "image_manifest");
    e.note = textField(line, "note");
    e.receipt = booleanField(line, "receipt");
    return e;
}

}  // namespace

CeremonyRecord readCeremonyRecord(const std::string& resolvedPath, const std::string& shownPath) {
    CeremonyRecord record;
    record.path = shownPath;
    // Entries are added during the check, so those reported before a fault stay in the record.
    // Afterwards either check or fault is filled in, never both.
    auto check = custody::checkRecord(resolvedPath, std::nullopt,
                                      [&](std::size_t number, std::string_view line, std::string_view sha256) {
                                          record.entries.push_back(entryOf(number, line, sha256));
                                      });
    if (check)
        record.check = std::move(*check);
    else
        record.fault = check.error();
    return record;
}

}  // namespace keysplit::ceremony
