/*
 * Builds and opens key blocks: a printable header, optional blocks, then an encrypted key field
 * and a MAC in hex. The version character picks the cipher, block size and MAC length, B for TDES
 * and D for AES. Wrapping checks KBPK, key and optional blocks, computes a MAC over header and
 * clear field, then encrypts the field in CBC mode with that MAC as starting value. Unwrapping
 * runs it backwards, so it must decrypt before it can verify, and it reads the length and key only
 * after the MAC matches. Optional blocks must fill whole cipher blocks before wrapping.
 */
#include "keysplit/key_block.hpp"

#include <nettle/cbc.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "block_cipher.hpp"
#include "cmac.hpp"
#include "keysplit/key_strength.hpp"
#include "text/hex.hpp"
#include "text/utc_time.hpp"

namespace keysplit {
namespace {

constexpr std::size_t kMaxBlockLength = 9999;  // 4 decimal digits in the header
constexpr std::size_t kLengthBytes = 2;        // the key's length in bits, before the key
constexpr std::size_t kShortBlockMax = 0xFF;   // the longest optional block with a 2-digit length
constexpr std::size_t kExtendedDigits = 4;     // the extended length written: "00", "04", 4 hex digits
constexpr std::size_t kLegacyKcvBytes = 3;
constexpr std::size_t kCmacKcvBytes = 5;

constexpr std::string_view kUseVersion = "; use B (TDES KBPK) or D (AES KBPK)";

std::string number(std::size_t n) {
    return std::to_string(n);
}

bool isDigit(char c) noexcept {
    return c >= '0' && c <= '9';
}
bool isUpper(char c) noexcept {
    return c >= 'A' && c <= 'Z';
}
bool isAlnum(char c) noexcept {
    return isDigit(c) || isUpper(c) || (c >= 'a' && c <= 'z');
}
bool isPrintable(char c) noexcept {
    return c >= 0x20 && c <= 0x7E;
}
bool allOf(std::string_view s, bool (*test)(char) noexcept) {
    return std::all_of(s.begin(), s.end(), test);
}
bool isHex(char c) noexcept {
    return text::isHexDigit(c);
}

// Expects hex digits only, in either case, and an empty string gives 0. The | 0x20 folds a letter
// to lower case: 'A' (0x41) becomes 'a' (0x61), which gives 10. Nothing stops overflow here;
// readOptionalBlocks passes two digits, or at most four after it drops leading zeros.
std::size_t hexValue(std::string_view digits) noexcept {
    std::size_t value = 0;
    for (const char c : digits)
        value = value * 16 + static_cast<std::size_t>(isDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
    return value;
}

std::size_t decimalValue(std::string_view digits) noexcept {
    std::size_t value = 0;
    for (const char c : digits) value = value * 10 + static_cast<std::size_t>(c - '0');
    return value;
}

// Writes from the last digit back, so `count` fixes the width: 262 in four digits is "0106". A
// value too large for the width loses its high digits, so the caller must know that it fits.
std::string hexDigits(std::size_t value, std::size_t count) {
    static constexpr std::string_view kDigits = "0123456789ABCDEF";
    std::string out(count, '0');
    for (std::size_t i = count; i-- > 0; value /= 16) out[i] = kDigits[value % 16];
    return out;
}

// Pads with zeros on the left but, unlike hexDigits, never cuts: 144 in four digits is "0144",
// 12345 stays five characters. std::min keeps the unsigned subtraction from wrapping in that case.
// wrapKeyBlock refuses totals above 9999 first, so the header keeps its fixed columns.
std::string decimalDigits(std::size_t value, std::size_t count) {
    std::string digits = number(value);
    return std::string(count - std::min(count, digits.size()), '0') + digits;
}

// "a 2-key TDES", "an AES-128".
std::string withArticle(std::string_view name) {
    return (name.starts_with('A') ? "an " : "a ") + std::string(name);
}

// What the header's version makes of the KBPK: the cipher of derivation, MAC and encryption.
KeyType cipherOf(const KeyBlockHeader& header) noexcept {
    return header.version == 'B' ? KeyType::des : KeyType::aes;
}

std::size_t cipherBlock(const KeyBlockHeader& header) noexcept {
    return header.version == 'B' ? 8 : 16;
}

// The wrapped key's type by the header's algorithm: T and D are DES keys, A AES.
KeyType keyTypeOf(const KeyBlockHeader& header) noexcept {
    return header.algorithm == 'A' ? KeyType::aes : KeyType::des;
}

// The derivation's name for the KBPK's algorithm: 2- or 3-key TDES, AES-128/192/256.
std::uint16_t derivationAlgorithm(KeyType cipher, std::size_t kbpkLength) noexcept {
    // Lengths are not checked here: any DES length but 16 counts as 3-key, any AES length but 16
    // and 24 as AES-256. checkKeyBlockProtectionKey must have run before.
    if (cipher == KeyType::des) return kbpkLength == 16 ? 0x0000 : 0x0001;
    return static_cast<std::uint16_t>(kbpkLength == 16 ? 0x0002 : kbpkLength == 24 ? 0x0003 : 0x0004);
}

enum class KeyUsage : std::uint8_t { encryption = 0, mac = 1 };

// The key of `usage`, as long as the KBPK: CMACs of the derivation data under the KBPK for
// counters 1, 2, ..., concatenated and cut to length.
SecretBytes deriveKey(KeyType cipher, std::span<const std::uint8_t> kbpk, KeyUsage usage) {
    const std::uint16_t algorithm = derivationAlgorithm(cipher, kbpk.size());
    const auto bits = static_cast<std::uint16_t>(kbpk.size() * 8);
    SecretBytes derived(kbpk.size());
    std::size_t filled = 0;
    // Each round gives one cipher block of key. A 24-byte TDES KBPK takes three rounds of 8 bytes;
    // a 24-byte AES KBPK takes two of 16, with only 8 bytes of the second used.
    for (std::uint8_t counter = 1; filled < derived.size(); ++counter) {
        // For the MAC key under a 32-byte AES KBPK the first round's data is 01 00 01 00 00 04 01
        // 00: counter, a zero, usage, a zero, algorithm 0x0004 and 256 bits, both high byte first.
        const std::array<std::uint8_t, 8> data{counter,
                                               0,
                                               static_cast<std::uint8_t>(usage),
                                               0,
                                               static_cast<std::uint8_t>(algorithm >> 8),
                                               static_cast<std::uint8_t>(algorithm),
                                               static_cast<std::uint8_t>(bits >> 8),
                                               static_cast<std::uint8_t>(bits)};
        detail::CmacTag tag;
        WipeOnExit wipeTag(&tag, sizeof tag);
        // Not met: the KBPK's length was checked before; an empty key fails later.
        if (!detail::cmac(kbpk, cipher, data, tag)) return {};
        const std::size_t take = std::min(tag.size, derived.size() - filled);
        std::copy_n(tag.bytes.begin(), take, derived.begin() + static_cast<std::ptrdiff_t>(filled));
        filled += take;
    }
    return derived;
}

// Compares two keys in time that depends on their lengths only. With `keyBitsOnly` bit 0 of
// each byte (a DES parity bit) is left out.
bool sameKey(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, bool keyBitsOnly) noexcept {
    if (a.size() != b.size()) return false;
    const std::uint8_t mask = keyBitsOnly ? 0xFE : 0xFF;
    std::uint8_t differ = 0;
    // Differences are gathered with OR and no early exit, so the time does not tell where the
    // first unequal byte is. With the mask 0xFE, 0x10 and 0x11 count as equal: they differ in the
    // parity bit only.
    for (std::size_t i = 0; i < a.size(); ++i) differ |= static_cast<std::uint8_t>((a[i] ^ b[i]) & mask);
    return differ == 0;
}

// Why a received block's header can't be read, by the positions of the field at fault and
// never its characters: a file given as the block by mistake (the KBPK's, say) would
// otherwise show some of its own in the message, and in the record.
std::expected<KeyBlockHeader, std::string> readReceivedHeader(std::string_view header) {
    const auto fault = [](std::string_view what) { return std::unexpected(std::string(what)); };
    const char version = header[0];
    if (version != 'B' && version != 'D')
        return fault(
            "character 1 (the version) is not B or D: blocks of version A or C (variant binding) are "
            "deprecated and not read; ask for version B or D");
    if (!allOf(header.substr(1, 4), isDigit))
        return fault("characters 2-5 (the block's length) are not 4 decimal digits");
    if (!allOf(header.substr(5, 2), isAlnum)) return fault("characters 6-7 (key usage) are not two letters or digits");
    if (std::string_view("TDA").find(header[7]) == std::string_view::npos)
        return fault("character 8 (algorithm) is not T (TDES), D (DES) or A (AES)");
    if (!isDigit(header[8]) && std::string_view("BCDEGNSTVXY").find(header[8]) == std::string_view::npos)
        return fault("character 9 (mode of use) is not one of B, C, D, E, G, N, S, T, V, X, Y or a digit");
    if (!allOf(header.substr(9, 2), isAlnum))
        return fault("characters 10-11 (key version) are not two letters or digits");
    if (std::string_view("ENS").find(header[11]) == std::string_view::npos)
        return fault("character 12 (exportability) is not E, N or S");
    if (!allOf(header.substr(12, 2), isDigit))
        return fault("characters 13-14 (optional-block count) are not 2 decimal digits");
    if (version == 'B' && header.substr(14, 2) != "00")
        return fault("characters 15-16 (reserved) of a version B header are not 00");
    if (version == 'D' && (header[14] < '0' || header[14] > '2'))
        return fault("character 15 (key context) is not 0, 1 or 2");
    if (version == 'D' && header[15] != '0') return fault("character 16 (reserved) of a version D header is not 0");
    // An empty header stands for success. The caller looks only at whether there was an error and
    // then parses the fields itself.
    return {};
}

// The 16-character header's fields, checked in the order of the characters. `reading`
// words the faults of a block received rather than one to make (readReceivedHeader).
std::expected<KeyBlockHeader, std::string> readHeaderFields(std::string_view header, bool reading) {
    if (header.size() != kKeyBlockHeaderLength)
        return std::unexpected("a key block header is 16 characters, not " + number(header.size()));
    for (std::size_t i = 0; i < header.size(); ++i)
        if (!isPrintable(header[i]))
            return std::unexpected("character " + number(i + 1) + " of the header is not printable ASCII");
    // For a received block this pass covers the same field rules as the code below, so the
    // messages there that quote characters are reached only for a header to be made. A rule added
    // below has to be added to readReceivedHeader too, or a received block would be answered with
    // its own characters.
    if (reading)
        if (auto received = readReceivedHeader(header); !received) return received;
    KeyBlockHeader h;
    h.version = header[0];
    if (h.version == 'A' || h.version == 'C')
        return std::unexpected(std::string("version ") + h.version + " is deprecated" + std::string(kUseVersion));
    if (h.version != 'B' && h.version != 'D')
        return std::unexpected(std::string("version ") + h.version + " is not supported" + std::string(kUseVersion));
    // The length is checked for digits and then dropped: encodeKeyBlockHeader writes the real one,
    // and unwrapKeyBlock reads it from the block again.
    if (!allOf(header.substr(1, 4), isDigit))
        return std::unexpected(std::string("characters 2-5 (the block's length) are not 4 decimal digits"));
    h.usage = header.substr(5, 2);
    if (!allOf(h.usage, isAlnum))
        return std::unexpected("key usage " + h.usage + " (characters 6-7) is not two letters or digits");
    h.algorithm = header[7];
    if (h.algorithm != 'T' && h.algorithm != 'D' && h.algorithm != 'A')
        return std::unexpected(std::string("algorithm ") + h.algorithm +
                               " (character 8) is not supported; use T (TDES), D (DES) or A (AES)");
    h.modeOfUse = header[8];
    if (!isDigit(h.modeOfUse) && std::string_view("BCDEGNSTVXY").find(h.modeOfUse) == std::string_view::npos)
        return std::unexpected(std::string("mode of use ") + h.modeOfUse +
                               " (character 9) is not one of B, C, D, E, G, N, S, T, V, X, Y or a digit");
    h.keyVersion = header.substr(9, 2);
    if (!allOf(h.keyVersion, isAlnum))
        return std::unexpected("key version " + h.keyVersion + " (characters 10-11) is not two letters or digits");
    h.exportability = header[11];
    if (h.exportability != 'E' && h.exportability != 'N' && h.exportability != 'S')
        return std::unexpected(std::string("exportability ") + h.exportability + " (character 12) is not E, N or S");
    // The count is not kept either. optionalBlocks stays empty here; readOptionalBlocks fills it
    // for a received block, and a count in a header text given for wrapping is written anew from
    // the list's size.
    if (!allOf(header.substr(12, 2), isDigit))
        return std::unexpected("optional-block count " + std::string(header.substr(12, 2)) +
                               " (characters 13-14) is not 2 decimal digits");
    h.reserved = header.substr(14, 2);
    if (h.version == 'B' && h.reserved != "00")
        return std::unexpected("characters 15-16 (reserved) of a version B header must be 00, not " + h.reserved);
    if (h.version == 'D') {
        if (h.reserved[0] < '0' || h.reserved[0] > '2')
            return std::unexpected(std::string("key context ") + h.reserved[0] + " (character 15) is not 0, 1 or 2");
        if (h.reserved[1] != '0')
            return std::unexpected(std::string("character 16 (reserved) of a version D header must be 0, not ") +
                                   h.reserved[1]);
    }
    // This fault follows from two fields together, so it can only be found after both are read. It
    // quotes nothing, and readReceivedHeader leaves it to this line.
    if (h.version == 'B' && h.algorithm == 'A')
        return std::unexpected(
            std::string("a TDES KBPK (version B) can't protect an AES key (algorithm A): use version D"));
    return h;
}

// The length counts the whole block, its ID and length digits included. 251 characters of data
// give 255, the last that fits two hex digits; 252 need the extended form, 2 for the ID, 2 for
// "00", 2 for "04" and 4 for the length, so 262 in all.
std::size_t encodedLength(const KeyBlockOptionalBlock& block) noexcept {
    const std::size_t shortForm = 4 + block.data.size();
    return shortForm <= kShortBlockMax ? shortForm : 6 + kExtendedDigits + block.data.size();
}

std::size_t optionalBlocksLength(const KeyBlockHeader& header) noexcept {
    std::size_t total = 0;
    for (const auto& block : header.optionalBlocks) total += encodedLength(block);
    return total;
}

std::size_t keyFieldLength(const KeyBlockHeader& header, std::size_t keyLength) noexcept {
    return kLengthBytes + keyLength + keyBlockPaddingLength(header, keyLength);
}

// Run before wrapping, for lists the caller may have built by hand. The ID is checked before the
// data, because the data's message quotes the ID. An empty list passes, as 0 is a whole number of
// blocks.
std::expected<void, std::string> checkOptionalBlocks(const KeyBlockHeader& header) {
    if (header.optionalBlocks.size() > kMaxOptionalBlocks)
        return std::unexpected(std::string("more than 99 optional blocks"));
    for (std::size_t i = 0; i < header.optionalBlocks.size(); ++i) {
        const auto& block = header.optionalBlocks[i];
        if (block.id.size() != 2 || !allOf(block.id, isAlnum))
            return std::unexpected("optional block " + number(i + 1) + ": ID \"" + block.id +
                                   "\" is not two letters or digits");
        for (std::size_t j = 0; j < block.data.size(); ++j)
            if (!isPrintable(block.data[j]))
                return std::unexpected("optional block " + block.id + ": character " + number(j + 1) +
                                       " of its data is not printable ASCII");
    }
    const std::size_t total = optionalBlocksLength(header);
    if (total % cipherBlock(header) != 0)
        return std::unexpected("the optional blocks are " + number(total) +
                               " characters, not a whole number of cipher blocks (" + number(cipherBlock(header)) +
                               "): pad them with PB");
    return {};
}

// A KCV in hex: the CMAC KCV (5 bytes, X9.24-1 for AES keys) or the legacy one (3 bytes).
std::expected<std::string, std::string> kcvHex(std::span<const std::uint8_t> key, KeyType keyType, bool cmacForm) {
    std::array<std::uint8_t, detail::kMaxBlockSize> value{};
    std::size_t length = kLegacyKcvBytes;
    if (cmacForm) {
        static constexpr std::array<std::uint8_t, detail::kMaxBlockSize> kZeroBlock{};
        const std::size_t block = keyType == KeyType::aes ? AES_BLOCK_SIZE : DES3_BLOCK_SIZE;
        detail::CmacTag tag;
        WipeOnExit wipeTag(&tag, sizeof tag);
        // The CMAC of one zero block, 16 bytes for AES and 8 for DES, is cut to its first 5 bytes.
        // The whole tag is wiped on exit, since only those bytes go out.
        if (auto done = detail::cmac(key, keyType, std::span(kZeroBlock).first(block), tag); !done)
            return std::unexpected(std::move(done.error()));
        length = kCmacKcvBytes;
        std::copy_n(tag.bytes.begin(), length, value.begin());
    } else {
        const auto kcv = computeKcv(key, keyType, KcvMethod::ecb);
        if (!kcv) return std::unexpected(kcv.error());
        std::copy(kcv->begin(), kcv->end(), value.begin());
    }
    std::string hex(2 * length, '0');
    text::encodeHexUpper(std::span(value).first(length), hex.data());
    return hex;
}

// Checks a KC or KP block's data against `key` (`whose` check value it is): by the method
// the block names, the value it gives.
std::expected<void, std::string> checkCheckValueBlock(std::string_view data, std::span<const std::uint8_t> key,
                                                      KeyType keyType, const std::string& where,
                                                      std::string_view whose) {
    // The first two digits name the method and fix the length: 8 characters for 00, 12 for 01.
    // Both must agree, so "01" with 6 hex digits is refused before any value is computed.
    const bool legacy = data.size() == 2 + 2 * kLegacyKcvBytes && data.substr(0, 2) == "00";
    const bool cmacForm = data.size() == 2 + 2 * kCmacKcvBytes && data.substr(0, 2) == "01";
    if ((!legacy && !cmacForm) || !allOf(data.substr(2), isHex))
        return std::unexpected(where + ": not 00 and 6 hex digits, nor 01 and 10 hex digits");
    const auto hex = kcvHex(key, keyType, cmacForm);
    if (!hex) return std::unexpected(where + ": " + hex.error());
    std::string given(data.substr(2));
    // kcvHex writes upper case, while a received block may hold lower case; without this
    // "00a1b2c3" would not match A1B2C3.
    std::transform(given.begin(), given.end(), given.begin(), [](char c) { return c >= 'a' && c <= 'f' ? c - 32 : c; });
    if (given != *hex) return std::unexpected(where + " does not match the " + std::string(whose) + " check value");
    return {};
}

// A parse position in a block, for messages: "optional block 2 (character 41)". Named by
// its number, never its ID: the block is not yet known to be one (its MAC is checked last).
std::string blockAt(std::size_t index, std::size_t at) {
    return "optional block " + number(index + 1) + " (character " + number(at + 1) + ")";
}

// Reads the optional blocks of `block` from `at`, none of which may reach `limit`; returns
// the position after the last.
std::expected<std::size_t, std::string> readOptionalBlocks(std::string_view block, std::size_t count, std::size_t limit,
                                                           KeyBlockHeader& header, std::vector<std::size_t>& starts) {
    std::size_t at = kKeyBlockHeaderLength;
    for (std::size_t i = 0; i < count; ++i) {
        // `at` never passes the end of the block: it starts at 16, the least size unwrapKeyBlock
        // lets through, and then stays within `limit`. So substr can't throw here, even before the
        // limit check below.
        const std::string_view id = block.substr(at, std::min<std::size_t>(2, block.size() - at));
        const std::string where = blockAt(i, at);
        if (at + 4 > limit) return std::unexpected(where + " runs past the header");
        if (!allOf(id, isAlnum)) return std::unexpected(where + ": its ID is not two letters or digits");
        const std::string_view lengthText = block.substr(at + 2, 2);
        if (!allOf(lengthText, isHex))
            return std::unexpected(where + ": its length (characters " + number(at + 3) + "-" + number(at + 4) +
                                   ") is not 2 hex digits");
        std::size_t length = hexValue(lengthText);
        std::size_t dataStart = at + 4;
        // A length of 00 can't be a short block, which counts at least its own 4 characters, so it
        // marks the long form. "00", "04", "0106" reads as a length of 262 with the data starting
        // 10 characters after the start of the ID.
        if (length == 0) {  // the extended form: a count of digits, then the length in that many
            if (at + 6 > limit) return std::unexpected(where + " runs past the header");
            const std::string_view countText = block.substr(at + 4, 2);
            if (!allOf(countText, isHex))
                return std::unexpected(where + ": its extended length count (characters " + number(at + 5) + "-" +
                                       number(at + 6) + ") is not 2 hex digits");
            const std::size_t digits = hexValue(countText);
            if (digits == 0 || at + 6 + digits > limit)
                return std::unexpected(where + ": its extended length runs past the header");
            const std::string_view extended = block.substr(at + 6, digits);
            if (!allOf(extended, isHex))
                return std::unexpected(where + ": its extended length (characters " + number(at + 7) + "-" +
                                       number(at + 6 + digits) + ") is not hex digits");
            // Leading zeros are allowed, so "00000106" is 262 too. For all zeros find_first_not_of
            // gives npos, which std::min turns into the string's end; the length is then 0 and the
            // check below refuses it.
            const std::string_view significant =
                extended.substr(std::min(extended.find_first_not_of('0'), extended.size()));
            // Five significant digits mean at least 65536 characters, more than the 9999 a block
            // can have. Stopping here also keeps hexValue from overflowing.
            if (significant.size() > 4) return std::unexpected(where + ": extended length runs past the header");
            length = hexValue(significant);
            dataStart = at + 6 + digits;
        }
        // Without this the subtraction that sizes the data would wrap for a length such as 03, and
        // the next block would start inside this one's own length digits.
        if (length < dataStart - at) return std::unexpected(where + ": its length is shorter than its ID and length");
        if (at + length > limit) return std::unexpected(where + ": its length runs past the header");
        for (std::size_t j = dataStart; j < at + length; ++j)
            if (!isPrintable(block[j]))
                return std::unexpected(where + ": character " + number(j + 1) + " is not printable ASCII");
        header.optionalBlocks.push_back(
            {std::string(id), std::string(block.substr(dataStart, at + length - dataStart))});
        starts.push_back(at);
        at += length;
    }
    return at;
}

}  // namespace

// Gives the first block with this ID; later ones with the same ID stay hidden. The pointer leads
// into optionalBlocks and is void once that vector grows or the header goes.
const KeyBlockOptionalBlock* KeyBlockHeader::find(std::string_view id) const noexcept {
    for (const auto& block : optionalBlocks)
        if (block.id == id) return &block;
    return nullptr;
}

std::expected<KeyBlockHeader, std::string> checkKeyBlockHeader(std::string_view header) {
    return readHeaderFields(header, false);
}

// `blockLength` must be the length of the finished block, at most 9999, since the MAC covers it.
// wrapKeyBlock computes it before calling this. The characters are not checked here.
std::string encodeKeyBlockHeader(const KeyBlockHeader& header, std::size_t blockLength) {
    std::string out;
    out.reserve(kKeyBlockHeaderLength + optionalBlocksLength(header));
    out += header.version;
    out += decimalDigits(blockLength, 4);
    out += header.usage;
    out += header.algorithm;
    out += header.modeOfUse;
    out += header.keyVersion;
    out += header.exportability;
    out += decimalDigits(header.optionalBlocks.size(), 2);
    out += header.reserved;
    for (const auto& block : header.optionalBlocks) {
        out += block.id;
        const std::size_t length = encodedLength(block);
        if (length <= kShortBlockMax)
            out += hexDigits(length, 2);
        else
            out += "00" + hexDigits(kExtendedDigits, 2) + hexDigits(length, kExtendedDigits);
        out += block.data;
    }
    return out;
}

// Both wrapping and unwrapping call this before any derivation, because deriveKey and
// derivationAlgorithm take the KBPK's length as given.
std::expected<void, std::string> checkKeyBlockProtectionKey(const KeyBlockHeader& header,
                                                            std::span<const std::uint8_t> kbpk) {
    const std::size_t n = kbpk.size();
    const bool tdes = header.version == 'B';
    if (tdes && n != 16 && n != 24)
        return std::unexpected("version B needs a 16- or 24-byte TDES KBPK, not " + number(n) + " bytes");
    if (!tdes && n != 16 && n != 24 && n != 32)
        return std::unexpected("version D needs a 16-, 24- or 32-byte AES KBPK, not " + number(n) + " bytes");
    // DES ignores bit 0 of each byte, so a TDES KBPK of 0x01 bytes counts as all zero, while for
    // AES every bit is part of the key.
    const std::uint8_t mask = tdes ? 0xFE : 0xFF;
    if (std::all_of(kbpk.begin(), kbpk.end(), [mask](std::uint8_t b) { return (b & mask) == 0; }))
        return std::unexpected(std::string("the KBPK is all zero"));
    if (tdes) {
        const auto part = [&](std::size_t i) { return kbpk.subspan(8 * i, 8); };
        // TDES encrypts, decrypts and encrypts again with successive thirds. When two neighbours
        // are equal their steps cancel and one DES step is left, so both pairs are compared, again
        // without parity bits. A 16-byte KBPK uses its first half a third time, so one pair is
        // enough.
        if (sameKey(part(0), part(1), true))
            return std::unexpected(std::string(n == 16
                                                   ? "the KBPK's two halves are equal: it is single DES"
                                                   : "the KBPK's first and second thirds are equal: it is single DES"));
        if (n == 24 && sameKey(part(1), part(2), true))
            return std::unexpected(std::string("the KBPK's second and third thirds are equal: it is single DES"));
    }
    return {};
}

std::expected<void, std::string> checkKeyBlockKey(const KeyBlockHeader& header, std::size_t kbpkLength,
                                                  std::size_t keyLength) {
    const char algorithm = header.algorithm;
    const bool fits = algorithm == 'T'   ? keyLength == 16 || keyLength == 24
                      : algorithm == 'D' ? keyLength == 8
                                         : keyLength == 16 || keyLength == 24 || keyLength == 32;
    if (!fits) {
        const std::string_view lengths = algorithm == 'T'   ? "a 16- or 24-byte key"
                                         : algorithm == 'D' ? "an 8-byte key"
                                                            : "a 16-, 24- or 32-byte key";
        return std::unexpected(std::string("algorithm ") + algorithm + " (character 8 of the header) is for " +
                               std::string(lengths) + ", not " + number(keyLength) + " bytes");
    }
    // Strength is compared in bits as keyStrength rates them, not in bytes, because the KBPK and
    // key can be of different ciphers: version D carries TDES keys under AES. Equal strength
    // passes.
    const auto kbpk = keyStrength(cipherOf(header), kbpkLength);
    const auto key = keyStrength(keyTypeOf(header), keyLength);
    if (!kbpk || !key) return {};  // lengths the checks before refuse
    if (kbpk->bits < key->bits)
        return std::unexpected(withArticle(kbpk->name) + " KBPK (" + number(kbpk->bits) + " bits) can't protect " +
                               withArticle(key->name) + " key (" + number(key->bits) +
                               " bits): the KBPK must be at least as strong");
    return {};
}

std::expected<void, std::string> checkKeyIsNotKbpk(const KeyBlockHeader& header, std::span<const std::uint8_t> kbpk,
                                                   std::span<const std::uint8_t> key) {
    // If either side is DES, parity bits are left out of the comparison, so a TDES key that equals
    // the KBPK but for parity is still caught. Unequal lengths never match.
    const bool desBits = cipherOf(header) == KeyType::des || keyTypeOf(header) == KeyType::des;
    if (sameKey(kbpk, key, desBits))
        return std::unexpected(std::string("the key is the KBPK itself: a key can't protect itself"));
    return {};
}

std::size_t keyBlockPaddingLength(const KeyBlockHeader& header, std::size_t keyLength) noexcept {
    const char algorithm = header.algorithm;
    const std::size_t longest = algorithm == 'T' ? 24 : algorithm == 'D' ? 8 : 32;
    const std::size_t block = cipherBlock(header);
    // The field is sized for the algorithm's longest key, so the block's length does not show how
    // long the key is. With version D a 16-byte AES key gives (2 + 32 + 15) / 16 * 16 = 48, so 30
    // bytes of padding; a 32-byte one gives 48 and 14. With version B a 16-byte TDES key gives 32
    // and 14.
    const std::size_t field = (kLengthBytes + std::max(longest, keyLength) + block - 1) / block * block;
    return field - kLengthBytes - keyLength;
}

// The key field and MAC are counted twice because each byte becomes two hex digits. Version D with
// a 16-byte AES key and no optional blocks: 16 + 96 + 32 = 144. It agrees with wrapKeyBlock only
// if the padding has the length keyBlockPaddingLength gives.
std::size_t keyBlockLength(const KeyBlockHeader& header, std::size_t keyLength) noexcept {
    return kKeyBlockHeaderLength + optionalBlocksLength(header) + 2 * keyFieldLength(header, keyLength) +
           2 * cipherBlock(header);
}

std::expected<std::string, std::string> keyBlockCheckValue(std::span<const std::uint8_t> key, KeyType keyType) {
    const bool aes = keyType == KeyType::aes;
    auto hex = kcvHex(key, keyType, aes);
    if (!hex) return hex;
    return (aes ? "01" : "00") + *hex;
}

std::size_t keyBlockCheckValueLength(KeyType keyType) noexcept {
    return 2 + 2 * (keyType == KeyType::aes ? kCmacKcvBytes : kLegacyKcvBytes);
}

std::string keyBlockTimeStamp(std::time_t t) {
    return text::compactTimestamp(text::utcTime(t));
}

std::expected<void, std::string> padOptionalBlocks(KeyBlockHeader& header, const RandomSource& random) {
    const std::size_t block = cipherBlock(header);
    std::size_t gap = (block - optionalBlocksLength(header) % block) % block;
    if (gap == 0) return {};
    // A PB block takes at least 4 characters. With version B and 14 characters so far the gap is
    // 2, so it grows to 10: PB, its length 0A and 6 characters of data, 24 in all.
    if (gap < 4) gap += block;  // PB04, the shortest, holds no data
    static constexpr std::string_view kAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::string data;
    data.reserve(gap - 4);
    std::array<std::uint8_t, 32> drawn{};
    // Bytes of 248 and more are thrown away, so 32 drawn bytes may give fewer characters than
    // needed and the loop draws again. For a gap of 4 it draws nothing. If the source fails, the
    // header is left as it was.
    while (data.size() < gap - 4) {
        if (auto ok = random(drawn); !ok) return std::unexpected(std::move(ok.error()));
        for (const std::uint8_t b : drawn) {
            // 248 = 4 * 62: a byte below it picks each character equally often.
            if (b < 248 && data.size() < gap - 4) data += kAlphabet[b % kAlphabet.size()];
        }
    }
    header.optionalBlocks.push_back({"PB", std::move(data)});
    return {};
}

std::expected<std::string, std::string> wrapKeyBlock(const KeyBlockHeader& header, std::span<const std::uint8_t> kbpk,
                                                     std::span<const std::uint8_t> key,
                                                     std::span<const std::uint8_t> padding) {
    // checkKeyBlockKey lets KBPK lengths it has no strength for pass, so the KBPK has to be
    // checked before it.
    if (auto ok = checkKeyBlockProtectionKey(header, kbpk); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = checkKeyBlockKey(header, kbpk.size(), key.size()); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = checkKeyIsNotKbpk(header, kbpk, key); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = checkOptionalBlocks(header); !ok) return std::unexpected(std::move(ok.error()));
    const std::size_t block = cipherBlock(header);
    // The padding comes from the caller and is checked for alignment only. keyBlockPaddingLength
    // gives the length that hides the key's; a shorter one passes too if it fits, such as 6 bytes
    // for a 16-byte key in version B (2 + 16 + 6 = 24).
    const std::size_t fieldLength = kLengthBytes + key.size() + padding.size();
    if (fieldLength % block != 0)
        return std::unexpected("padding of " + number(padding.size()) +
                               " bytes leaves the key field short of a whole cipher block (" + number(block) +
                               " bytes)");
    const std::size_t macLength = block;
    const std::size_t headerLength = kKeyBlockHeaderLength + optionalBlocksLength(header);
    const std::size_t total = headerLength + 2 * fieldLength + 2 * macLength;
    if (total > kMaxBlockLength)
        return std::unexpected("the key block would be " + number(total) + " characters; at most 9999 fit its header");

    std::string out = encodeKeyBlockHeader(header, total);

    // What the MAC covers: the header as sent, then the clear key field.
    SecretBytes macInput(headerLength + fieldLength);  // sized once: growing would leave copies behind
    auto at = std::copy(out.begin(), out.end(), macInput.begin());
    const std::size_t bits = key.size() * 8;
    *at++ = static_cast<std::uint8_t>(bits >> 8);
    *at++ = static_cast<std::uint8_t>(bits);
    at = std::copy(key.begin(), key.end(), at);
    std::copy(padding.begin(), padding.end(), at);
    const std::span<const std::uint8_t> field = std::span(macInput).subspan(headerLength);

    const KeyType cipherType = cipherOf(header);
    const SecretBytes macKey = deriveKey(cipherType, kbpk, KeyUsage::mac);
    const SecretBytes encryptionKey = deriveKey(cipherType, kbpk, KeyUsage::encryption);
    detail::CmacTag mac;  // public once the block is made: it goes out in it
    // The MAC is taken over the clear field, before encryption, because it is also the starting
    // value of the encryption.
    if (auto made = detail::cmac(macKey, cipherType, macInput, mac); !made)
        return std::unexpected(std::move(made.error()));

    detail::BlockCipher cipher;
    WipeOnExit wipeCipher(&cipher.ctx, sizeof cipher.ctx);
    if (auto keyed = detail::keyBlockCipher(cipher, encryptionKey, cipherType); !keyed)
        return std::unexpected(std::move(keyed.error()));
    // cbc_encrypt carries the chaining value in this buffer, so it is a copy of the MAC.
    std::array<std::uint8_t, detail::kMaxBlockSize> chain{};
    WipeOnExit wipeChain(chain.data(), chain.size());
    std::copy_n(mac.bytes.begin(), block, chain.begin());
    std::vector<std::uint8_t> encrypted(fieldLength);
    cbc_encrypt(&cipher.ctx, cipher.encrypt, block, chain.data(), fieldLength, encrypted.data(), field.data());

    out.resize(total);
    char* hex = text::encodeHexUpper(encrypted, out.data() + headerLength);
    text::encodeHexUpper(mac.view(), hex);
    return out;
}

std::expected<std::string, std::string> wrapKeyBlock(std::string_view headerText, std::span<const std::uint8_t> kbpk,
                                                     std::span<const std::uint8_t> key,
                                                     std::span<const std::uint8_t> padding) {
    // The parsed header has no optional blocks, whatever count the text gives. A caller who wants
    // some must fill a KeyBlockHeader and use the other overload.
    auto header = checkKeyBlockHeader(headerText);
    if (!header) return std::unexpected(std::move(header.error()));
    return wrapKeyBlock(*header, kbpk, key, padding);
}

std::expected<UnwrappedKeyBlock, std::string> unwrapKeyBlock(std::string_view block,
                                                             std::span<const std::uint8_t> kbpk) {
    if (block.size() < kKeyBlockHeaderLength)
        return std::unexpected("a key block is at least 16 characters, not " + number(block.size()));
    auto parsed = readHeaderFields(block.substr(0, kKeyBlockHeaderLength), true);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    KeyBlockHeader header = std::move(*parsed);
    // The four digits were checked by readHeaderFields. Requiring an exact match also caps the
    // block at 9999 characters and refuses a trailing newline.
    const std::size_t declared = decimalValue(block.substr(1, 4));
    if (declared != block.size())
        return std::unexpected("the block's length (characters 2-5) is not its size, " + number(block.size()) +
                               " characters");

    // After the optional blocks come at least one cipher block of key field and the MAC, in hex.
    const std::size_t cipherSize = cipherBlock(header);
    const std::size_t macHex = 2 * cipherSize;
    const std::size_t tailMin = 2 * cipherSize + macHex;
    // The unsigned subtraction would wrap for a short block. A limit of 0 makes the checks below
    // refuse it, since a key field can't start before character 17.
    const std::size_t limit = block.size() >= tailMin ? block.size() - tailMin : 0;
    const std::size_t count = decimalValue(block.substr(12, 2));
    std::vector<std::size_t> starts;  // where each optional block begins, for messages
    const auto fieldStart = readOptionalBlocks(block, count, limit, header, starts);
    if (!fieldStart) return std::unexpected(std::move(fieldStart.error()));
    // Still needed after readOptionalBlocks: with a count of 00 nothing there compares with
    // `limit`. Past this point `tail` is at least `tailMin`, so the subtractions below can't wrap.
    if (*fieldStart < kKeyBlockHeaderLength || *fieldStart > limit)
        return std::unexpected("key field and MAC (characters " + number(kKeyBlockHeaderLength + 1) + "-" +
                               number(block.size()) + "): shorter than one " + number(cipherSize) +
                               "-byte cipher block and a MAC of " + number(cipherSize) + " bytes");
    for (std::size_t j = *fieldStart; j < block.size(); ++j)
        if (!isHex(block[j])) return std::unexpected("key field: character " + number(j + 1) + " is not a hex digit");
    const std::size_t tail = block.size() - *fieldStart;
    // For a version D block of 144 characters `tail` is 128; less the MAC's 32 digits that leaves
    // 96, three cipher blocks of 32 digits.
    if ((tail - macHex) % (2 * cipherSize) != 0)
        return std::unexpected("key field and MAC (characters " + number(*fieldStart + 1) + "-" + number(block.size()) +
                               "): not a whole number of " + number(cipherSize) + "-byte cipher blocks and a MAC of " +
                               number(cipherSize) + " bytes");
    if (auto ok = checkKeyBlockProtectionKey(header, kbpk); !ok) return std::unexpected(std::move(ok.error()));

    const std::size_t headerLength = *fieldStart;
    const std::size_t fieldLength = (tail - macHex) / 2;
    const auto encrypted = text::decodeHex(block.substr(headerLength, 2 * fieldLength));
    const auto macGiven = text::decodeHex(block.substr(headerLength + 2 * fieldLength));
    if (!encrypted || !macGiven) return std::unexpected(std::string("key field: not hexadecimal"));  // checked above

    const KeyType cipherType = cipherOf(header);
    const SecretBytes macKey = deriveKey(cipherType, kbpk, KeyUsage::mac);
    const SecretBytes encryptionKey = deriveKey(cipherType, kbpk, KeyUsage::encryption);

    // The header as received, then the clear key field: what the MAC covers.
    SecretBytes macInput(headerLength + fieldLength);
    // The received characters are used, not a new encoding: lower-case lengths or a longer
    // extended form would come out differently and the MAC would fail.
    std::copy_n(block.begin(), headerLength, macInput.begin());
    {
        // The inner scope ends the cipher state and chaining buffer, and so wipes them, as soon as
        // the field is decrypted.
        detail::BlockCipher cipher;
        WipeOnExit wipeCipher(&cipher.ctx, sizeof cipher.ctx);
        if (auto keyed = detail::keyBlockDecipher(cipher, encryptionKey, cipherType); !keyed)
            return std::unexpected(std::move(keyed.error()));
        std::array<std::uint8_t, detail::kMaxBlockSize> chain{};
        WipeOnExit wipeChain(chain.data(), chain.size());
        std::copy_n(macGiven->begin(), cipherSize, chain.begin());
        cbc_decrypt(&cipher.ctx, cipher.decrypt, cipherSize, chain.data(), fieldLength, macInput.data() + headerLength,
                    encrypted->data());
    }
    detail::CmacTag mac;
    WipeOnExit wipeMac(&mac, sizeof mac);
    if (auto made = detail::cmac(macKey, cipherType, macInput, mac); !made)
        return std::unexpected(std::move(made.error()));
    // Until this passes the decrypted bytes are unproven, so nothing before it reads a length or
    // key from them. All bits are compared, hence `false`: a MAC has no parity bits.
    if (!sameKey(mac.view(), *macGiven, false))
        return std::unexpected(std::string("MAC does not verify (wrong KBPK or damaged block)"));

    const std::span<const std::uint8_t> field = std::span(macInput).subspan(headerLength);
    // High byte first: 0x00 0x80 is 128 bits, a 16-byte key. Even a verified field is checked, so
    // that the copy below can't run past its end.
    const std::size_t bits = static_cast<std::size_t>(field[0]) << 8 | field[1];
    if (bits % 8 != 0 || kLengthBytes + bits / 8 > fieldLength)
        return std::unexpected("key field: a key of " + number(bits) + " bits does not fit a key field of " +
                               number(fieldLength) + " bytes");
    UnwrappedKeyBlock out{std::move(header),
                          SecretBytes(field.begin() + kLengthBytes,
                                      field.begin() + static_cast<std::ptrdiff_t>(kLengthBytes + bits / 8))};
    // A block that verifies still has to meet the rules wrapKeyBlock applies, as another sender
    // may not have kept them.
    if (auto ok = checkKeyBlockKey(out.header, kbpk.size(), out.key.size()); !ok)
        return std::unexpected(std::move(ok.error()));
    if (auto ok = checkKeyIsNotKbpk(out.header, kbpk, out.key); !ok) return std::unexpected(std::move(ok.error()));

    // KC and KP are checked last because KC needs the unwrapped key. Other IDs are handed to the
    // caller without a check of their content. The message may now show the ID, since the MAC has
    // covered it.
    for (std::size_t i = 0; i < out.header.optionalBlocks.size(); ++i) {
        const auto& optional = out.header.optionalBlocks[i];
        const std::string where = "optional block " + optional.id + " (character " + number(starts[i] + 1) + ")";
        if (optional.id == "KC") {
            if (auto ok = checkCheckValueBlock(optional.data, out.key, keyTypeOf(out.header), where, "key's"); !ok)
                return std::unexpected(std::move(ok.error()));
        } else if (optional.id == "KP") {
            if (auto ok = checkCheckValueBlock(optional.data, kbpk, cipherType, where, "KBPK's"); !ok)
                return std::unexpected(std::move(ok.error()));
        }
    }
    return out;
}

}  // namespace keysplit
