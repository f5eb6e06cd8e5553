/*
 * Builds the list of places a formed key goes to and runs the checks over that list. The list
 * order is set once, in destinationsOf, and both free check functions follow it, stopping at the
 * first refusal.
 */
#include "destination.hpp"

#include "key_block_output.hpp"
#include "options.hpp"
#include "pkcs11_output.hpp"
#include "report.hpp"
#include "wrap_output.hpp"

namespace keysplit::combine {
namespace {

// -print-key: the key in clear on standard output, with the check values.
class PrintedKey final : public Destination {
public:
    // Leaves the delivery alone: nothing is added to the record and commit is not called.
    std::expected<SecretBytes, std::string> deliver(const SecretBytes& key, KeyType, Delivery&) override {
        return keyLine(key);
    }
};

}  // namespace

// The base checks accept everything, so a destination overrides only those it has a reason to
// fail.
std::expected<void, std::string> Destination::checkFits(KeyType, std::size_t) const {
    return {};
}

std::expected<void, std::string> Destination::checkKey(const SecretBytes&) const {
    return {};
}

// Settings that ask for no destination give an empty list, which passes both checks.
Destinations destinationsOf(const Settings& settings) {
    Destinations list;
    if (settings.printKey) list.push_back(std::make_unique<PrintedKey>());
    if (settings.keyBlock) list.push_back(keyBlockDestination(settings.keyBlock));
    if (settings.token) list.push_back(tokenDestination(settings.token));
    // Last: its file is written with the record, once the others have delivered.
    if (settings.wrap) list.push_back(wrapDestination(settings.wrap));
    return list;
}

std::expected<void, std::string> checkFits(const Destinations& destinations, KeyType keyType, std::size_t keyLength) {
    for (const auto& destination : destinations)
        if (auto fits = destination->checkFits(keyType, keyLength); !fits) return fits;
    return {};
}

std::expected<void, std::string> checkKey(const Destinations& destinations, const SecretBytes& key) {
    for (const auto& destination : destinations)
        if (auto fits = destination->checkKey(key); !fits) return fits;
    return {};
}

}  // namespace keysplit::combine
