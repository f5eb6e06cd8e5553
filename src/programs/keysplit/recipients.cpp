#include "recipients.hpp"

#include <utility>

#include "text/quote.hpp"

namespace keysplit::split {
namespace {

constexpr std::string_view kLetters = "ABC";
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
                                                                      std::int64_t parts, bool forms) {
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
        for (const Recipient& earlier : recipients)
            if (earlier.key.fingerprint() == key->fingerprint())
                return std::unexpected(describe(file) + ": the key " + key->fingerprint() + " is " + earlier.letter +
                                       "'s too; each form needs a custodian's key of its own");
        recipients.push_back(Recipient{.letter = file.letter, .key = std::move(*key)});
    }
    return recipients;
}

std::expected<void, std::string> sealForms(std::vector<custody::FormFile>& forms, std::span<const Recipient> recipients) {
    std::vector<std::pair<std::size_t, std::string>> sealed;
    for (const Recipient& recipient : recipients) {
        const std::size_t part = kLetters.find(recipient.letter);
        if (part >= forms.size())
            return std::unexpected(std::string(kOption) + recipient.letter + ": no form " + recipient.letter);
        auto message = recipient.key.seal(forms[part].content);
        if (!message)
            return std::unexpected("cannot seal form " + forms[part].name + " to the key " +
                                   recipient.key.fingerprint() + ": " + message.error());
        sealed.emplace_back(part, std::move(*message));
    }
    for (auto& [part, message] : sealed) {
        forms[part].name += ".asc";
        forms[part].content = SecretBytes(message.begin(), message.end());  // the clear form is wiped
    }
    return {};
}

}  // namespace keysplit::split
