// The program's options, and the settings of a run read from them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "key_block_output.hpp"
#include "keysplit/check_value.hpp"
#include "keysplit/combine.hpp"
#include "keysplit/secret_bytes.hpp"
#include "tool/option_set.hpp"
#include "tool/output.hpp"

namespace keysplit::combine {

// What the command line asked for, as written. Texts are views into the arguments.
struct Request {
    std::int64_t parts;
    bool partsGiven;
    bool zeroSecret;
    bool printKey;
    std::string_view keyType;
    std::string_view kcvMethod;
    std::string_view blockMode;
    std::string_view iv;
    std::string_view outputRange;
    std::string_view parity;
    std::vector<std::string_view> files;  // the operands: paths to read, "-" for standard input
    std::string_view tr31;      // the key block header
    std::string_view kbpkFile;  // the file of the key block protection key
    std::vector<std::string_view> tr31Blocks;  // every -tr31-block value, in order
};

const tool::OptionSet& combineOptions();

// Reads the arguments after the program path against combineOptions().
std::expected<Request, tool::OptionFailure> readRequest(std::span<const char* const> args);

// A run's settings, every option value checked.
struct Settings {
    KeyType keyType;
    KcvMethod kcvMethod;
    std::optional<std::size_t> parts;  // as given; nullopt when not
    ParityRule parity;
    bool printKey;
    bool macs;  // the report's MACs are made and checked (-output-range was given)
    bool zeroSecret;
    BlockMode blockMode;
    SecretBytes iv;
    std::string_view outputRange;
    std::vector<std::string_view> files;  // where the components come from; empty: standard input
    // With -tr31 and -kbpk-file: the key goes out as a key block too. readSettings checks the
    // header; run reads the KBPK (loadKeyBlockKey) before any component is read.
    std::optional<KeyBlockOutput> keyBlock;

    // How the check values of this run are made. It refers to `iv` and `outputRange`, so the
    // settings must outlive it.
    CheckSpec checkSpec() const;
};

// Checks the values of `request`. An IV that is not hexadecimal is used as its own bytes
// after the two warning lines of keysplit, written to `warnings`. A value that can't be used
// fails as an option error, with one of these messages:
//   key type (-key-type) not specified
//   key type (-key-type) not supported (should be AES or DES)
//   number of components (-parts) must be 2 to 9
//   KCV method (-kcv-method) not supported (should be ECB or CMAC)
//   parity (-parity) not supported (should be odd)
//   parity (-parity) odd is for DES keys only
//   block mode (-block-mode) not supported (should be ECB or CBC)
//   MAC options (-block-mode, -iv, -zero-secret) need -output-range
//   MAC options: <the cipher's or the range's error>
//   key block options (-tr31, -kbpk-file) must be given together
//   TR-31 header (-tr31): <checkKeyBlockHeader's error>
//   optional block (-tr31-block) needs -tr31 and -kbpk-file
//   <readOptionalBlockRequests' errors>
// The last is an IV of the wrong length or an output range that no key of the type allows.
std::expected<Settings, tool::OptionFailure> readSettings(const Request& request, tool::Lines& warnings);

}  // namespace keysplit::combine
