/*
 * Loads the formed key into a PKCS#11 token and describes the result in a "Key HSM" line.
 * readTokenOptions checks the options without opening the module; prepareToken then has to put the
 * opened loader and the PIN into the same TokenOutput before loadIntoToken can use them.
 * TokenDestination offers this as a Destination: deliver loads the key and keeps the result, on
 * which undo, keep and end act afterwards. tokenList is a path of its own that opens the module
 * only to describe its slots.
 */
#include "pkcs11_output.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "custody/key_file.hpp"
#include "text/hex.hpp"
#include "text/quote.hpp"
#include "tool/descriptor.hpp"
#include "tool/secret_input.hpp"
#include "tool/system_calls.hpp"

namespace keysplit::combine {
namespace {

// A token label is 32 bytes in CK_TOKEN_INFO.
constexpr std::size_t kMaxTokenLabel = 32;

// Asks with the echo off, at the given input if that is a terminal and otherwise at /dev/tty, so
// that a PIN is not taken from piped components. No line and an empty line fail alike.
std::expected<SecretBytes, std::string> askPin(tool::Input& terminal, std::string_view token) {
    const std::string prompt = "PIN of token " + text::quote(token) + ": ";
    const auto ask = [&](tool::Input& at) -> std::expected<SecretBytes, std::string> {
        tool::LineReader reader(at);
        auto answer = tool::ask(at, reader, prompt, tool::Echo::off);
        if (!answer) return std::unexpected("PIN: terminal: " + answer.error());
        if (!*answer || (*answer)->empty()) return std::unexpected(std::string("PIN: nothing entered"));
        return std::move(**answer);
    };
    // Components typed at the terminal: the PIN is asked there too. Piped in: at the
    // process's controlling terminal, as a passphrase is.
    if (terminal.isTerminal()) return ask(terminal);
    // Declared before the FdInput that uses its descriptor, so that it outlives it. O_NOCTTY keeps
    // the open from giving the process a controlling terminal, and O_CLOEXEC keeps the descriptor
    // out of programs it executes.
    const tool::Descriptor tty(tool::sys::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (tty.get() < 0)
        return std::unexpected(std::string("PIN: no terminal to ask for it (/dev/tty: ") + std::strerror(errno) +
                               "); give -pkcs11-pin-file");
    tool::FdInput at(tty.get());
    return ask(at);
}

}  // namespace

// A nullopt result is a success that means no token was asked for; callers must tell it from an
// error.
std::expected<std::optional<TokenOutput>, std::string> readTokenOptions(const TokenOptions& o) {
    if (o.module.empty()) {
        if (o.anyGiven)
            return std::unexpected(std::string(
                "PKCS#11 options (-pkcs11-token, -pkcs11-pin-file, -pkcs11-label, -pkcs11-id, -pkcs11-usage, "
                "-pkcs11-by-value) need -pkcs11-module"));
        return std::nullopt;
    }
    if (o.token.empty()) return std::unexpected(std::string("token label (-pkcs11-token) not specified"));
    // Counts bytes, not characters: a label of 20 two-byte UTF-8 characters has 40 bytes and is
    // refused, while exactly 32 bytes pass.
    if (o.token.size() > kMaxTokenLabel)
        return std::unexpected("token label (-pkcs11-token) is longer than " + std::to_string(kMaxTokenLabel) +
                               " bytes");
    if (o.label.empty()) return std::unexpected(std::string("key label (-pkcs11-label) not specified"));
    if (auto label = custody::checkKeyLabel(o.label); !label)
        return std::unexpected("key label (-pkcs11-label) " + label.error());
    TokenOutput output{.module = o.module, .pinFile = o.pinFile, .target = {}, .loader = std::nullopt, .pin = {}};
    output.target.tokenLabel = o.token;
    output.target.keyLabel = o.label;
    // Without -pkcs11-id the target's ID is left empty.
    if (!o.id.empty()) {
        const auto id = text::decodeGroupedHex(o.id);
        if (!id) return std::unexpected("key ID (-pkcs11-id): " + id.error());
        output.target.id.assign(id->begin(), id->end());
    }
    const auto usage = custody::parseKeyUsage(o.usage);
    if (!usage) return std::unexpected("key usage (-pkcs11-usage): " + usage.error());
    output.target.usage = *usage;
    output.target.byValue = o.byValue;
    return output;
}

// Fills the given output in place and must succeed before a key is loaded, since loadIntoToken
// dereferences the loader without testing it.
std::expected<void, std::string> prepareToken(std::optional<TokenOutput>& output, tool::Input& terminal) {
    if (!output) return {};
    // The module first: a path that is no module is said before anyone types a PIN.
    auto loader = custody::TokenLoader::open(output->module);
    if (!loader) return std::unexpected(std::move(loader.error()));
    output->loader.emplace(std::move(*loader));
    if (!output->pinFile.empty()) {
        auto pin = custody::readSecretLine(output->pinFile);
        if (!pin) return std::unexpected("PIN file (-pkcs11-pin-file): " + pin.error());
        output->pin = std::move(*pin);
    } else {
        auto pin = askPin(terminal, output->target.tokenLabel);
        if (!pin) return std::unexpected(std::move(pin.error()));
        output->pin = std::move(*pin);
    }
    // The loader and the PIN stay in the output after this check, because loadIntoToken uses both
    // again.
    return output->loader->check(output->target, output->pin);
}

std::expected<void, std::string> checkTokenKeyFits(const std::optional<TokenOutput>& output, KeyType keyType,
                                                   std::size_t keyLength) {
    // Only an 8-byte DES key is refused; 16- and 24-byte DES keys and AES keys of any length pass
    // this check.
    if (!output || keyType != KeyType::des || keyLength != 8) return {};
    return std::unexpected(
        std::string("token key (-pkcs11-module): a single-length DES key is not loaded into a "
                    "token (it is too weak); use a double- or triple-length key"));
}

std::expected<TokenLoaded, std::string> loadIntoToken(const std::optional<TokenOutput>& output, const SecretBytes& key,
                                                      KeyType keyType, KcvMethod reportMethod) {
    if (!output) return TokenLoaded{};
    // Repeated here so that the rule holds even for a caller that did not ask checkTokenKeyFits
    // first.
    if (auto fits = checkTokenKeyFits(output, keyType, key.size()); !fits) return std::unexpected(fits.error());
    // Computed in ECB whatever method the report uses. For a report in CMAC the line therefore
    // marks the value "(ECB)", as it would otherwise seem to contradict the KCV printed there.
    const auto kcv = computeKcv(key, keyType, KcvMethod::ecb);
    if (!kcv) return std::unexpected("key: " + kcv.error());
    auto loaded = output->loader->load(output->target, output->pin, key, keyType, *kcv);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    // Refers into `loaded`, so everything needed from it has to be read before `loaded` is moved
    // into the result below.
    const custody::LoadedKey& made = loaded->key();
    std::string line =
        "Key HSM : " + std::string(output->target.tokenLabel) + "/" + std::string(output->target.keyLabel);
    if (made.kcv)
        line += "  KCV " + text::hexUpper(*made.kcv) + (reportMethod == KcvMethod::ecb ? "" : " (ECB)") + " ok";
    else
        line += "  KCV not confirmed (usage without encrypt)";
    line += made.entry == custody::KeyEntry::unwrapping ? "  by unwrapping" : "  by value";
    if (made.modifiable) line += "  modifiable (the token would not make it unmodifiable)";
    line += "\n";
    TokenLoaded result{.line = std::move(line),
                       .confirmed = made.kcv.has_value(),
                       .kcv = made.kcv,
                       .modifiable = made.modifiable,
                       .byValue = made.entry == custody::KeyEntry::value,
                       .object = std::nullopt};
    result.object.emplace(std::move(*loaded));
    return result;
}

std::expected<std::string, std::string> tokenList(std::string_view module) {
    const auto loader = custody::TokenLoader::open(module);
    if (!loader) return std::unexpected(loader.error());
    const auto slots = loader->slots();
    if (!slots) return std::unexpected(slots.error());
    // A module without slots is an answer, not an error.
    if (slots->empty()) return "PKCS#11 module " + text::quote(module) + " shows no slot\n";
    std::string list;
    for (const custody::TokenSlot& slot : *slots) {
        list += "Slot " + std::to_string(slot.slot) + " : ";
        if (!slot.present) {
            list += "no token\n";
            continue;
        }
        // A token that is present but not initialised has no label to show, yet its manufacturer,
        // model and serial are still listed.
        list += slot.initialised ? text::quote(slot.label) : std::string("not initialised");
        list += "  manufacturer " + text::quote(slot.manufacturer) + "  model " + text::quote(slot.model) +
                "  serial " + text::quote(slot.serial) + "\n";
    }
    return list;
}

namespace {

class TokenDestination final : public Destination {
public:
    explicit TokenDestination(const std::optional<TokenOutput>& output) : output_(output) {}

    std::expected<void, std::string> checkFits(KeyType keyType, std::size_t keyLength) const override {
        return checkTokenKeyFits(output_, keyType, keyLength);
    }
    // Needs an output that holds a value. The token and key labels go into the record before the
    // load, so they are there even when it fails; the other fields are set only after it succeeds.
    std::expected<SecretBytes, std::string> deliver(const SecretBytes& key, KeyType keyType,
                                                    Delivery& delivery) override {
        delivery.record.hsmToken = output_->target.tokenLabel;
        delivery.record.hsmKeyLabel = output_->target.keyLabel;
        auto token = loadIntoToken(output_, key, keyType, delivery.kcvMethod);
        if (!token) return std::unexpected(std::move(token.error()));
        delivery.record.hsmKcvConfirmed = token->confirmed;
        delivery.record.hsmKcv = token->kcv;
        delivery.record.hsmModifiable = token->modifiable;
        delivery.record.hsmEntry = token->byValue ? "value" : "unwrap";
        loaded_.emplace(std::move(*token));
        return SecretBytes(loaded_->line.begin(), loaded_->line.end());
    }
    // Before a successful deliver there is nothing to take back, and the reason is returned
    // unchanged.
    std::string undo(std::string why) override { return loaded_ ? loaded_->undo(std::move(why)) : why; }
    void keep() noexcept override {
        if (loaded_) loaded_->keep();
    }
    void end() noexcept override {
        if (loaded_) loaded_->end();
    }

private:
    // A reference, not a copy: the output must outlive this object, and the loader and PIN are
    // used where prepareToken put them.
    const std::optional<TokenOutput>& output_;
    std::optional<TokenLoaded> loaded_;  // the key on the token, until the run ends
};

}  // namespace

std::unique_ptr<Destination> tokenDestination(const std::optional<TokenOutput>& output) {
    return std::make_unique<TokenDestination>(output);
}

}  // namespace keysplit::combine
