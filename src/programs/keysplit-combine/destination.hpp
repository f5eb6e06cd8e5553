// The places the formed key goes besides the check-value lines: printed (-print-key), a
// TR-31 key block (-tr31), a PKCS#11 token (-pkcs11-module), a file wrapped for a cloud KMS
// or payment HSM service (-wrap-for). Each one is a Destination, and a run walks them as one
// list:
//   checkFits  as soon as the key's type and length are known, before the components that
//              follow are read (from the options, the forms or the first component);
//   checkKey   once the key is formed, before anything is delivered;
//   deliver    once every check passed, in list order: the line it prints and its record
//              fields.
// What a destination reads before any component (a KBPK, a token's PIN, a wrapping key) is
// read when the run starts, by the destination's own options code.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "custody/record.hpp"
#include "keysplit/check_value.hpp"
#include "keysplit/secret_bytes.hpp"

namespace keysplit::combine {

struct Settings;

// What deliver may use besides the key.
struct Delivery {
    custody::RunRecord& record;  // its fields, filled in by each destination
    KcvMethod kcvMethod;         // the KCV method of the report's lines
    // Writes the record (once: later calls do nothing). The session calls it after the last
    // destination; a destination whose product is a file calls it first, as the last step
    // of writing that file, so that a record that cannot be written removes the file.
    std::function<std::expected<void, std::string>()> commit;
};

class Destination {
public:
    virtual ~Destination() = default;
    // Whether a key of `keyType` and `keyLength` bytes can go here. Error: one line.
    virtual std::expected<void, std::string> checkFits(KeyType keyType, std::size_t keyLength) const;
    // Whether the formed key itself can go here. Error: one line.
    virtual std::expected<void, std::string> checkKey(const SecretBytes& key) const;
    // Delivers `key`: returns the line to print, whole with its line feed, or empty (it may
    // hold the key itself, so it lives in wiped memory). Error: one line.
    virtual std::expected<SecretBytes, std::string> deliver(const SecretBytes& key, KeyType keyType,
                                                            Delivery& delivery) = 0;

    // What was delivered stays undelivered until the run ends well, where it can be taken
    // back (a key on a token, a wrap file); nothing to do for the others.
    // Takes back what deliver delivered, for the reason `why`: the line to say (`why`, or
    // more). Nothing to do when nothing was delivered.
    virtual std::string undo(std::string why) { return why; }
    // The delivery stands: the run ended well.
    virtual void keep() noexcept {}
    // After undo, the delivery's session ends (a held signal is taken).
    virtual void end() noexcept {}
};

using Destinations = std::vector<std::unique_ptr<Destination>>;

// The destinations `settings` ask for, in the order their lines are printed.
Destinations destinationsOf(const Settings& settings);

// Runs checkFits of each destination; the first failure.
std::expected<void, std::string> checkFits(const Destinations& destinations, KeyType keyType, std::size_t keyLength);
// Runs checkKey of each destination; the first failure.
std::expected<void, std::string> checkKey(const Destinations& destinations, const SecretBytes& key);

}  // namespace keysplit::combine
