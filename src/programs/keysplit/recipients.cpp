#include "recipients.hpp"

#include <utility>

#include "custody/sealing_process.hpp"
#include "text/as_text.hpp"
#include "text/quote.hpp"
#include "tool/exit_status.hpp"
#include "tool/held_signals.hpp"

namespace keysplit::split {
namespace {

constexpr std::string_view kOption = "recipient (-recipient) ";

// The option as a message names it: the file as given, quoted if it holds a control
// character, so that the message stays one line.
std::string describe(const RecipientFile& r) {
    const std::string value = std::string(1, r.letter) + "=" + std::string(r.file);
    for (const char c : r.file)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::string(kOption) + text::quote(value);
    return std::string(kOption) + value;
}

}  // namespace

std::expected<std::vector<RecipientFile>, std::string> readRecipients(std::span<const std::string_view> values,
                                                                      std::int64_t parts, bool forms,
                                                                      std::string_view kLetters) {
    if (values.empty()) return std::vector<RecipientFile>();
    if (!forms) return std::unexpected(std::string(kOption) + "seals forms only (-forms)");
    // Parts beyond the letters are refused by the split itself, with its own line.
    const std::size_t letters = parts >= 1 && static_cast<std::size_t>(parts) < kLetters.size()
                                    ? static_cast<std::size_t>(parts)
                                    : kLetters.size();
    std::vector<RecipientFile> files;
    for (const std::string_view value : values) {
        if (value.size() < 3 || value[1] != '=' || value[0] < 'A' || value[0] > 'Z')
            return std::unexpected(std::string(kOption) + text::quote(value) +
                                   " is not a part letter and a key file, as B=custodian.asc");
        const RecipientFile file{.letter = value[0], .file = value.substr(2)};
        if (kLetters.find(file.letter) >= letters)
            return std::unexpected(describe(file) + ": no part " + file.letter +
                                   (letters == static_cast<std::size_t>(parts)
                                        ? " in " + std::to_string(parts) + " parts"
                                        : std::string(": the parts are A, B and C at most")));
        for (const RecipientFile& earlier : files)
            if (earlier.letter == file.letter)
                return std::unexpected(std::string(kOption) + file.letter + " given twice");
        files.push_back(file);
    }
    return files;
}

std::expected<std::vector<Recipient>, std::string> loadRecipients(std::span<const RecipientFile> files) {
    std::vector<Recipient> recipients;
    if (files.empty()) return recipients;
    // The library's absence is said once, not for every file.
    if (auto available = custody::openPgpAvailable(); !available) return std::unexpected(std::move(available.error()));
    for (const RecipientFile& file : files) {
        auto key = custody::OpenPgpRecipient::load(std::string(file.file));
        if (!key) return std::unexpected(describe(file) + ": " + key.error());
        // Whoever opens two forms holds two components: split knowledge needs a key per form.
        // What opens a form is the key encrypted to, which may be the same key material under
        // two primary keys: it is compared by its fingerprint and by its keygrip too.
        for (const Recipient& earlier : recipients) {
            const auto theirs = [&](const std::string& what) {
                return std::unexpected(describe(file) + ": " + what + " is " + earlier.letter +
                                       "'s too; each form needs a custodian's key of its own");
            };
            if (earlier.key.fingerprint() == key->fingerprint()) return theirs("the key " + key->fingerprint());
            const auto same = [](const std::string& a, const std::string& b) { return !a.empty() && a == b; };
            if (same(earlier.key.encryptionKeyFingerprint(), key->encryptionKeyFingerprint()) ||
                same(earlier.key.encryptionKeygrip(), key->encryptionKeygrip()))
                return theirs("the encryption key " + key->encryptionKeyFingerprint() + " of the key " +
                              key->fingerprint());
        }
        recipients.push_back(Recipient{.letter = file.letter, .key = std::move(*key)});
    }
    return recipients;
}

std::expected<void, std::string> sealForms(std::vector<custody::FormFile>& forms,
                                           std::span<const Recipient> recipients) {
    std::vector<custody::SealJob> jobs;
    std::vector<std::size_t> parts;
    for (const Recipient& recipient : recipients) {
        const auto part = static_cast<std::size_t>(recipient.letter - 'A');  // forms are in letter order
        if (part >= forms.size())
            return std::unexpected(std::string(kOption) + recipient.letter + ": no form " + recipient.letter);
        jobs.push_back({.plaintext = &forms[part].content, .recipient = &recipient.key});
        parts.push_back(part);
    }
    auto messages = custody::sealApart(jobs);
    if (!messages) {
        const custody::SealFailure& failure = messages.error();
        if (failure.job >= parts.size()) return std::unexpected("cannot seal the forms: " + failure.reason);
        const custody::FormFile& form = forms[parts[failure.job]];
        return std::unexpected("cannot seal form " + form.name + " to the key " +
                               recipients[failure.job].key.fingerprint() + ": " + failure.reason);
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
        custody::FormFile& form = forms[parts[i]];
        form.name += ".asc";
        form.content = SecretBytes((*messages)[i].begin(), (*messages)[i].end());
    }
    return {};
}

std::expected<void, std::string> recordForms(custody::RunRecorder& recorder, std::span<const custody::FormFile> forms,
                                             std::span<const std::string> paths,
                                             std::span<const Recipient> recipients) {
    if (!recorder.active()) return {};
    for (std::size_t i = 0; i < forms.size() && i < paths.size(); ++i) {
        const char letter = forms[i].name.front();
        std::string recipient;
        for (const Recipient& rec : recipients)
            if (rec.letter == letter) recipient = rec.key.fingerprint();
        recorder.record().forms.push_back({letter, paths[i], custody::sha256Hex(forms[i].content), recipient});
    }
    return recorder.write(tool::kExitSuccess);
}

std::expected<void, SplitFailure> writeFormSet(std::string_view folder, std::vector<custody::FormFile> forms,
                                               std::span<const Recipient> recipients, custody::RunRecorder& recorder,
                                               tool::Lines& lines, tool::Output& err,
                                               const std::function<SecretBytes(std::span<const std::string>)>& report) {
    // Every form is made; this is the one place where a form's name and content may still be
    // replaced before they are written: sealed for its custodian, the clear form is gone.
    if (auto sealed = sealForms(forms, recipients); !sealed)
        return std::unexpected(SplitFailure{std::move(sealed.error()), true});
    // The record and the report are part of the set: forms without them, or them without the
    // forms, are no ceremony.
    bool reportUnwritten = false;
    const auto finish = [&](std::span<const std::string> paths) -> std::expected<void, std::string> {
        if (auto recorded = recordForms(recorder, forms, paths, recipients); !recorded) return recorded;
        // The last moment the forms can be taken back before the report names them.
        if (const auto stop = tool::RunHold::stopped()) return std::unexpected(stop->line() + "; no form was kept");
        lines.print(text::asText(report(paths)));
        if (auto line = recorder.takeReportLine()) lines.print(*line);
        reportUnwritten = lines.failure().has_value();
        if (reportUnwritten) return std::unexpected(std::string("the report could not be written"));
        return {};
    };
    const auto notice = [&](std::string_view line) {
        static_cast<void>(err.write("keysplit: warning: " + std::string(line) + "\n"));
    };
    auto written = custody::writeFormFiles(folder, forms, {.write = {}, .finish = finish, .notice = notice});
    if (!written) return std::unexpected(SplitFailure{std::move(written.error()), true, reportUnwritten});
    return {};
}

}  // namespace keysplit::split
