// The formed key out as a key block (-tr31, -kbpk-file, -tr31-block), so that it never has
// to leave in clear: the header and the optional blocks asked for checked when the options
// are read, the KBPK read from its file before any component is, the key's length checked as
// soon as the first component gives it, the key checked against the KBPK once formed, and
// the block made and printed only when every check passed.
#pragma once

#include <cstddef>
#include <ctime>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "destination.hpp"
#include "keysplit/check_value.hpp"
#include "keysplit/key_block.hpp"
#include "keysplit/part_code.hpp"
#include "keysplit/secret_bytes.hpp"

namespace keysplit::combine {

struct KeyBlockOutput {
    // Checked; its optional blocks in the order asked for, those computed (KC, KP, TS)
    // without data until loadKeyBlockKey and keyBlockLine give it them.
    KeyBlockHeader header;
    std::string_view kbpkFile;  // as given
    SecretBytes kbpk;           // empty until loadKeyBlockKey has read it
};

// Reads the -tr31-block values into the header's optional blocks: "KC" (the key's check
// value), "KP" (the KBPK's) and "TS" (the time of the run) alone, computed; any other
// two letters or digits with data (printable ASCII, no blank at its ends), passed as given.
// Errors, each an option error of one line:
//   optional block (-tr31-block) "K": its ID is not two letters or digits
//   optional block (-tr31-block) KC is computed: give it without data     (KP, TS alike)
//   optional block (-tr31-block) PB is added when the blocks need padding: don't give it
//   optional block (-tr31-block) KS is given twice
//   optional block (-tr31-block) KS has no data (only KC, KP and TS are computed)
//   optional block (-tr31-block) KS: character 5 is not printable ASCII
//   optional block (-tr31-block) KS: its data begins or ends with a blank
//   optional block (-tr31-block) KS18FFFF00A0200001E00000 holds its length (18), which is
//     filled in: give it as -tr31-block KSFFFF00A0200001E00000      (one line; "00" and a
//     length of the length, as TR-31 extends it, alike)
//   optional blocks (-tr31-block): at most 98 (a PB block may be added)
std::expected<void, std::string> readOptionalBlockRequests(std::span<const std::string_view> values,
                                                           KeyBlockHeader& header);

// Reads the KBPK from its file and checks the header against the KBPK and against the key
// type when the options give it (the forms may give it instead: checkKeyBlockFits checks it
// then), then computes the optional blocks that do not depend on the key (KP, TS at `now`),
// pads them (PB) and checks that the block fits its header's length field; nothing to do
// without -tr31. Errors, each one line:
//   TR-31 header (-tr31): algorithm A is for AES keys, not DES   (T and D: for DES keys, not AES)
//   KBPK file (-kbpk-file): <custody::readKeyFile's error>
//   KBPK (-kbpk-file): <checkKeyBlockProtectionKey's error>
//   key block: the key block would be N characters; at most 9999 fit its header
std::expected<void, std::string> loadKeyBlockKey(std::optional<KeyBlockOutput>& output, std::optional<KeyType> keyType,
                                                 std::time_t now, const RandomSource& random = systemRandom);

// Checks that a key of `keyType` and `keyLength` bytes can leave in the block: nothing to
// check without -tr31. Errors: the algorithm's, as loadKeyBlockKey words it (for a key type
// that forms said), and "key block: <checkKeyBlockKey's error>".
std::expected<void, std::string> checkKeyBlockFits(const std::optional<KeyBlockOutput>& output, KeyType keyType,
                                                   std::size_t keyLength);

// Checks the formed key against the KBPK: a key can't protect itself. Nothing to check
// without -tr31. Error: "key block: the key is the KBPK itself: a key can't protect itself".
std::expected<void, std::string> checkKeyBlockFormedKey(const std::optional<KeyBlockOutput>& output,
                                                        const SecretBytes& key);

// "Key TR31: <block>\n" for `key`, with its KC block (if asked for) and its padding drawn
// from `random`; empty without -tr31.
// Errors: "key block: <wrapKeyBlock's error>", "key block: padding: <random's error>".
std::expected<std::string, std::string> keyBlockLine(const std::optional<KeyBlockOutput>& output,
                                                     const SecretBytes& key, const RandomSource& random = systemRandom);

// The key block as a destination: checkFits is checkKeyBlockFits, checkKey
// checkKeyBlockFormedKey, deliver keyBlockLine with the record's tr31_header and tr31_kc.
// `output` (given) outlives it.
std::unique_ptr<Destination> keyBlockDestination(const std::optional<KeyBlockOutput>& output);
std::unique_ptr<Destination> keyBlockDestination(const std::optional<KeyBlockOutput>&& output) = delete;

}  // namespace keysplit::combine
