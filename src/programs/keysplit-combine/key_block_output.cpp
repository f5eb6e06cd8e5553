/*
 * Builds a TR-31 key block line from a formed key, in steps that share one optional
 * `KeyBlockOutput`. The option values are first parsed into the header's optional blocks;
 * `loadKeyBlockKey` then reads the KBPK, fills in the computed blocks and pads them. The later
 * checks and `keyBlockLine` use that KBPK and padded header, so loading has to come before them.
 * `KeyBlockDestination` offers the same checks and the wrapping through the `Destination`
 * interface. When no output was asked for, the load and the checks succeed without doing anything,
 * and the line is empty.
 */
#include "key_block_output.hpp"

#include <optional>

#include <algorithm>

#include "custody/key_file.hpp"

namespace keysplit::combine {
namespace {

// Any algorithm letter but 'A' counts as one for DES keys. The two sides must agree: 'A' with a
// DES key and another letter with an AES key are both refused.
std::expected<void, std::string> checkAlgorithm(const KeyBlockOutput& output, KeyType keyType) {
    const bool aesHeader = output.header.algorithm == 'A';
    if (aesHeader != (keyType == KeyType::aes))
        return std::unexpected(std::string("TR-31 header (-tr31): algorithm ") + output.header.algorithm +
                               (aesHeader ? " is for AES keys, not DES" : " is for DES keys, not AES"));
    return {};
}

constexpr std::string_view kOption = "optional block (-tr31-block) ";

// The IDs given without data: `loadKeyBlockKey` fills KP and TS, while KC has to wait for the key
// itself.
bool computed(std::string_view id) {
    return id == "KC" || id == "KP" || id == "TS";
}

// Written out as ranges so that neither the locale nor a negative `char` matters, as they would
// with `std::isalnum`.
bool isAlnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The number of upper-case hex digits value[at, at + n) give, or nothing.
std::optional<std::size_t> hexNumber(std::string_view value, std::size_t at, std::size_t n) {
    // Without this test `substr` would quietly shorten a cut-off field, and its remaining digits
    // would pass as a number.
    if (value.size() < at + n) return std::nullopt;
    std::size_t number = 0;
    for (const char c : value.substr(at, n)) {
        if (c >= '0' && c <= '9')
            number = 16 * number + static_cast<std::size_t>(c - '0');
        else if (c >= 'A' && c <= 'F')
            number = 16 * number + static_cast<std::size_t>(c - 'A' + 10);
        else
            return std::nullopt;
    }
    return number;
}

// How many characters after the ID give the block's own length, when the value is a whole
// optional block as TR-31 writes it (the ID, the length of the whole block in two hex digits
// or, after "00", in the number of digits two more give, then the data): 0 when it is not.
std::size_t lengthFieldSize(std::string_view value) {
    // "LB0Ahello!" has 10 characters and 0A is 10, so the result is 2. In the long form,
    // "LB00020Ehello!" has 14 characters: 00, then 02 digits, then 0E, which is 14, so the result
    // is 4 + 2 = 6.
    const auto length = hexNumber(value, 2, 2);
    if (!length) return 0;
    if (*length == value.size()) return 2;
    if (*length != 0) return 0;
    const auto digits = hexNumber(value, 4, 2);
    if (!digits || *digits == 0 || *digits > 4) return 0;
    const auto extended = hexNumber(value, 6, *digits);
    return extended && *extended == value.size() ? 4 + *digits : 0;
}

std::expected<void, std::string> readOne(std::string_view value, KeyBlockHeader& header) {
    const std::string_view id = value.substr(0, 2);
    if (id.size() < 2 || !std::all_of(id.begin(), id.end(), isAlnum))
        return std::unexpected(std::string(kOption) + "\"" + std::string(value.substr(0, 2)) +
                               "\": its ID is not two letters or digits");
    // Must follow the ID check: `substr(2)` throws on a value shorter than two characters.
    const std::string_view data = value.substr(2);
    const std::string named = std::string(kOption) + std::string(id);
    if (id == "PB") return std::unexpected(named + " is added when the blocks need padding: don't give it");
    // Each accepted block is appended before the next value is read, so a repeat within one
    // command line is found here.
    if (header.find(id) != nullptr) return std::unexpected(named + " is given twice");
    if (computed(id)) {
        if (!data.empty()) return std::unexpected(named + " is computed: give it without data");
    } else {
        if (data.empty()) return std::unexpected(named + " has no data (only KC, KP and TS are computed)");
        // Positions are reported within the whole value, counting from 1: data[0] is character 3,
        // hence i + 3. Bytes above 0x7E are refused whether `char` is signed (negative, so below
        // 0x20) or not.
        for (std::size_t i = 0; i < data.size(); ++i)
            if (data[i] < 0x20 || data[i] > 0x7E)
                return std::unexpected(named + ": character " + std::to_string(i + 3) + " is not printable ASCII");
        if (data.front() == ' ' || data.back() == ' ')
            return std::unexpected(named + ": its data begins or ends with a blank");
        // Other tools take the block with its length, which here would pass as data.
        if (const std::size_t field = lengthFieldSize(value); field != 0 && field < data.size())
            return std::unexpected(std::string(kOption) + std::string(value) + " holds its length (" +
                                   std::string(data.substr(0, field)) + "), which is filled in: give it as " +
                                   "-tr31-block " + std::string(id) + std::string(data.substr(field)));
    }
    // Computed blocks go in with empty data, which holds their place in the order given. A value
    // that is nothing but a length, such as "LB04", also gets here, with "04" as its data: with
    // the length taken off, there would be no data left to suggest.
    header.optionalBlocks.push_back({std::string(id), std::string(data)});
    return {};
}

}  // namespace

// Stops at the first fault; blocks accepted before it stay in `header`.
std::expected<void, std::string> readOptionalBlockRequests(std::span<const std::string_view> values,
                                                           KeyBlockHeader& header) {
    // Counts `values` only, not blocks that `header` may already hold.
    if (values.size() > kMaxOptionalBlocks - 1)
        return std::unexpected(std::string("optional blocks (-tr31-block): at most 98 (a PB block may be added)"));
    for (const auto value : values)
        if (auto ok = readOne(value, header); !ok) return ok;
    return {};
}

// Changes `output` in place, and a failure part way leaves the changes made so far. With `keyType`
// not yet known, the algorithm check is left to `checkKeyBlockFits`.
std::expected<void, std::string> loadKeyBlockKey(std::optional<KeyBlockOutput>& output, std::optional<KeyType> keyType,
                                                 std::time_t now, const RandomSource& random) {
    if (!output) return {};
    KeyBlockHeader& header = output->header;
    if (keyType)
        if (auto fits = checkAlgorithm(*output, *keyType); !fits) return fits;
    auto kbpk = custody::readKeyFile(output->kbpkFile);
    if (!kbpk) return std::unexpected("KBPK file (-kbpk-file): " + kbpk.error());
    if (auto fits = checkKeyBlockProtectionKey(header, *kbpk); !fits)
        return std::unexpected("KBPK (-kbpk-file): " + fits.error());
    // Moved in only after the check above, so a KBPK that does not suit the header is never
    // stored.
    output->kbpk = std::move(*kbpk);

    // Every optional block but KC has its data now, and KC's length is the key type's.
    for (auto& block : header.optionalBlocks) {
        // KP describes the KBPK, so its type follows the header's version; KC describes the
        // wrapped key, so its type follows the algorithm. With version 'D' and algorithm 'T', KP
        // is computed as for AES and KC as for DES.
        if (block.id == "KP") {
            auto value = keyBlockCheckValue(output->kbpk, header.version == 'B' ? KeyType::des : KeyType::aes);
            if (!value) return std::unexpected("KBPK (-kbpk-file): " + value.error());
            block.data = std::move(*value);
        } else if (block.id == "TS") {
            // The time is that of loading, so each block made from this output carries the same
            // stamp.
            block.data = keyBlockTimeStamp(now);
        } else if (block.id == "KC") {
            // The algorithm's key type: a key of another is refused when it is known.
            block.data.assign(keyBlockCheckValueLength(header.algorithm == 'A' ? KeyType::aes : KeyType::des), '0');
        }
    }
    // Padding depends on the length of every block, so it comes after the loop. KC holds zeros of
    // its final length by now, which lets the real value replace them later without upsetting the
    // padding.
    if (auto padded = padOptionalBlocks(header, random); !padded)
        return std::unexpected("key block: padding: " + padded.error());
    // The key field is padded as for the longest key of the algorithm: every key that fits
    // makes a block of this length.
    if (const std::size_t length = keyBlockLength(header, 0); length > 9999)
        return std::unexpected("key block: the key block would be " + std::to_string(length) +
                               " characters; at most 9999 fit its header");
    return {};
}

// Needs only the key's length, so it can run before the key is formed. The algorithm is checked
// again because loading may not have known the key type.
std::expected<void, std::string> checkKeyBlockFits(const std::optional<KeyBlockOutput>& output, KeyType keyType,
                                                   std::size_t keyLength) {
    if (!output) return {};
    if (auto fits = checkAlgorithm(*output, keyType); !fits) return fits;
    if (auto fits = checkKeyBlockKey(output->header, output->kbpk.size(), keyLength); !fits)
        return std::unexpected("key block: " + fits.error());
    return {};
}

// Needs the key's bytes, since it refuses a key that is the KBPK itself.
std::expected<void, std::string> checkKeyBlockFormedKey(const std::optional<KeyBlockOutput>& output,
                                                        const SecretBytes& key) {
    if (!output) return {};
    if (auto differs = checkKeyIsNotKbpk(output->header, output->kbpk, key); !differs)
        return std::unexpected("key block: " + differs.error());
    return {};
}

std::expected<std::string, std::string> keyBlockLine(const std::optional<KeyBlockOutput>& output,
                                                     const SecretBytes& key, const RandomSource& random) {
    if (!output) return std::string();
    // A copy takes the real KC, so `output` keeps its zeros and can serve another call.
    KeyBlockHeader header = output->header;
    for (auto& block : header.optionalBlocks) {
        if (block.id != "KC") continue;
        auto value = keyBlockCheckValue(key, header.algorithm == 'A' ? KeyType::aes : KeyType::des);
        if (!value) return std::unexpected("key block: " + value.error());
        block.data = std::move(*value);
    }
    // The length is taken from the header with its KC filled in and from this key's size; the
    // bytes are drawn anew on each call.
    SecretBytes padding(keyBlockPaddingLength(header, key.size()));
    if (auto drawn = random(padding); !drawn) return std::unexpected("key block: padding: " + drawn.error());
    auto block = wrapKeyBlock(header, output->kbpk, key, padding);
    if (!block) return std::unexpected("key block: " + block.error());
    // `deliver` skips this label by its 10 characters, so a change to one needs a change to the
    // other.
    return "Key TR31: " + *block + "\n";
}

namespace {

// `checkFits` and `checkKey` pass when there is no output, but `deliver` needs one: `substr(10,
// 16)` throws on the empty line it would get, and the header is read through `output_`.
class KeyBlockDestination final : public Destination {
public:
    explicit KeyBlockDestination(const std::optional<KeyBlockOutput>& output) : output_(output) {}

    std::expected<void, std::string> checkFits(KeyType keyType, std::size_t keyLength) const override {
        return checkKeyBlockFits(output_, keyType, keyLength);
    }
    std::expected<void, std::string> checkKey(const SecretBytes& key) const override {
        return checkKeyBlockFormedKey(output_, key);
    }
    std::expected<SecretBytes, std::string> deliver(const SecretBytes& key, KeyType, Delivery& delivery) override {
        const auto block = keyBlockLine(output_, key);
        if (!block) return std::unexpected(block.error());
        // The block's header as written ("Key TR31: " and 16 characters), and its KC.
        delivery.record.tr31Header = block->substr(10, 16);
        // Computed a second time because `keyBlockLine` put the value only in its own copy of the
        // header; `output_` still has the zeros.
        if (output_->header.find("KC") != nullptr)
            if (auto kc = keyBlockCheckValue(key, output_->header.algorithm == 'A' ? KeyType::aes : KeyType::des))
                delivery.record.tr31Kc = *kc;
        return SecretBytes(block->begin(), block->end());
    }

private:
    // A reference, not a copy: what `loadKeyBlockKey` changes after construction is seen here, and
    // the caller's object must outlive this one.
    const std::optional<KeyBlockOutput>& output_;
};

}  // namespace

std::unique_ptr<Destination> keyBlockDestination(const std::optional<KeyBlockOutput>& output) {
    return std::make_unique<KeyBlockDestination>(output);
}

}  // namespace keysplit::combine
