// The program's options.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "tool/option_set.hpp"

namespace keysplit::split {

// Arguments after the end of options, which the program ignores.
struct IgnoredArguments {
    std::size_t count;
    std::size_t afterWord;  // the last word read as an option or value; word 1 is the first argument
};

// What the command line asked for. Texts are views into the arguments.
struct Request {
    std::int64_t parts;
    bool zeroSecret;
    std::string_view input;
    std::string_view keyType;
    std::string_view blockMode;
    std::string_view iv;
    std::string_view outputRange;
    bool kcv;
    std::string_view kcvMethod;
    std::string_view parity;
    std::vector<std::string_view> keyTexts;  // every -input value given, to be overwritten
    // Set when an argument after the end of options begins with a dash, so that an option the
    // user meant has no effect; not when a "--" ended the options, as the user asked.
    std::optional<IgnoredArguments> ignoredOptions;
    std::int64_t generate;                   // bytes of a key to draw instead of -input; 0: none
    std::string_view forms;                  // directory of the forms; empty: parts on standard output
    std::string_view label;                  // the key's name on its forms
    // Every -recipient value given, LETTER=FILE: the forms sealed to custodians' keys.
    std::vector<std::string_view> recipients;
    std::string_view inputTr31;  // file of a key block to take the key from ("-": standard input)
    std::string_view kbpkFile;   // file of the key block's protection key
    // The ceremony record to append this run's entry to (-record), when given.
    std::optional<std::string_view> record;
    // The SHA-256 of the ceremony plan the run is part of (-record-plan), when given.
    std::optional<std::string_view> recordPlan;
    std::size_t optionWords;  // the arguments read as options and their values, from the first
    // Set when any option beyond the original seven (-block-mode, -input, -iv, -key-type,
    // -output-range, -parts, -zero-secret) was given: such a run takes no -input that is not
    // hexadecimal as its own bytes.
    bool laterOptions;
    // Threshold custody: any `threshold` of the `parts` custodians form the key; 0: none.
    std::int64_t threshold = 0;
    std::string_view scheme;  // "shamir" or "xor" in any case; empty: shamir
    bool macOptions = false;  // -block-mode, -iv, -output-range or -zero-secret given
};

// The -input value that means "read the key from standard input".
inline constexpr std::string_view kFromStandardInput = "-";

const tool::OptionSet& keysplitOptions();

// Reads the arguments after the program path against keysplitOptions().
std::expected<Request, tool::OptionFailure> readRequest(std::span<const char* const> args);

}  // namespace keysplit::split
