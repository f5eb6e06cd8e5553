// The program's options, and the settings of a run read from them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "form_parameters.hpp"
#include "key_block_output.hpp"
#include "pkcs11_output.hpp"
#include "wrap_output.hpp"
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
    bool receipt;
    std::string_view keyType;
    std::string_view kcvMethod;
    std::string_view blockMode;
    bool blockModeGiven;  // not its default
    std::string_view iv;
    std::string_view outputRange;
    std::string_view parity;
    std::vector<std::string_view> files;  // the operands: paths to read, "-" for standard input
    std::int64_t threshold = 0;  // -threshold: Shamir shares typed at a terminal; 0: none
    std::string_view tr31;      // the key block header
    std::string_view kbpkFile;  // the file of the key block protection key
    std::vector<std::string_view> tr31Blocks;  // every -tr31-block value, in order
    TokenOptions token;         // -pkcs11-module and the options with it
    bool pkcs11List;       // list the module's slots and tokens instead of combining
    bool pkcs11ListAlone;  // nothing but -pkcs11-list and -pkcs11-module, no operand
    WrapOptions wrap;           // -wrap-for and the options with it
    std::optional<std::string_view> record;       // the ceremony record to append to (-record)
    std::optional<std::string_view> recordPlan;   // the SHA-256 of the ceremony plan (-record-plan)
    std::optional<std::string_view> checkRecord;  // the record to check instead of combining
    std::optional<std::string_view> recordHead;   // the SHA-256 of a line it must hold
    bool checkRecordAlone;                        // nothing but -check-record and -record-head, no operand
};

const tool::OptionSet& combineOptions();

// Reads the arguments after the program path against combineOptions().
std::expected<Request, tool::OptionFailure> readRequest(std::span<const char* const> args);

// A run's settings, every option value checked.
struct Settings {
    // What the options say of the check values, each named by its option; the forms read
    // may say the rest (form_parameters.hpp).
    CheckParameters given;
    std::optional<std::size_t> parts;  // as given; nullopt when not
    ParityRule parity;
    bool printKey;
    bool receipt;                         // check one component against its own lines; no key
    std::vector<std::string_view> files;  // where the components come from; empty: standard input
    // With -tr31 and -kbpk-file: the key goes out as a key block too. readSettings checks the
    // header; run reads the KBPK (loadKeyBlockKey) before any component is read.
    std::optional<KeyBlockOutput> keyBlock;
    // With -pkcs11-module: the key is loaded into a token too. readSettings checks the
    // options; run opens the module and checks the token (prepareToken) before any component
    // is read.
    std::optional<TokenOutput> token;
    // With -wrap-for: the key is wrapped for a cloud service too, into a file. readSettings
    // checks the options; run reads the wrapping key and checks the file (prepareWrap)
    // before any component is read.
    std::optional<WrapOutput> wrap;
    // With -threshold (and -parts N): any K of N custodians' Shamir shares, typed at a
    // terminal; a pipe's or the forms' shares must say the same K.
    std::optional<std::size_t> threshold = std::nullopt;
};

// Checks the values of `request`. An IV that is not hexadecimal is used as its own bytes
// after the two warning lines of keysplit, written to `warnings`. The key type and the MAC
// options may come from the forms instead; checkSpecOf judges whether they came at all. A
// value that can't be used fails as an option error, with one of these messages:
//   key type (-key-type) not supported (should be AES or DES)
//   number of components (-parts) must be 2 to 9
//   KCV method (-kcv-method) not supported (should be ECB or CMAC)
//   parity (-parity) not supported (should be odd)
//   parity (-parity) odd is for DES keys only
//   block mode (-block-mode) not supported (should be ECB or CBC)
//   MAC options: <the cipher's or the range's error>
//   key block options (-tr31, -kbpk-file) must be given together
//   TR-31 header (-tr31): <checkKeyBlockHeader's error>
//   optional block (-tr31-block) needs -tr31 and -kbpk-file
//   <readOptionalBlockRequests' errors>
//   <readTokenOptions's errors>
//   receipt (-receipt) checks one component: give one file at most
//   receipt (-receipt) forms no key: -parts, -print-key, -tr31 and -pkcs11-module do not go with it
//   record head (-record-head) goes with -check-record
//   record plan (-record-plan) must be the plan's SHA-256: 64 hexadecimal digits
//   record plan (-record-plan) goes with -record
//   <readWrapOptions's errors>
//   receipt (-receipt) forms no key: -wrap-for does not go with it
// "MAC options: " is an IV of the wrong length or an output range that no key of the type
// allows, judged when -key-type and -output-range are given.
std::expected<Settings, tool::OptionFailure> readSettings(const Request& request, tool::Lines& warnings);

}  // namespace keysplit::combine
