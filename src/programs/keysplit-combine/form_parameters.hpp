// The parameters that check values are made with, as the options and the forms' headers say
// them, each with the place that said it: a form carries everything its own check values
// are checked with, and two places that disagree can both be named.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keysplit/check_value.hpp"
#include "keysplit/combine.hpp"
#include "keysplit/secret_bytes.hpp"

namespace keysplit::combine {

// A value and where it was said: an option ("-block-mode") or a form's line
// ("forms/A.txt line 8").
template <class T>
struct Said {
    T value;
    std::string where;
};

struct CheckParameters {
    std::optional<Said<KeyType>> keyType;
    std::optional<Said<std::size_t>> keyLength;  // bytes; said by forms only
    std::optional<Said<KcvMethod>> kcvMethod;
    std::optional<Said<std::string>> outputRange;
    std::optional<Said<BlockMode>> blockMode;
    std::optional<Said<SecretBytes>> iv;  // no secret, but the option's bytes come so
    std::optional<Said<bool>> zeroSecret;
    // Said by forms only: how many components the split made ("# Component:   B of 3"), and
    // the key's ECB KCV on the forms of an AES key whose KCV method is CMAC, which is what
    // tokens and HSM consoles show.
    std::optional<Said<std::size_t>> components;
    // Said by forms whose parts have odd parity ("# Parity:      odd"): the key is formed so.
    std::optional<Said<bool>> oddParity;
    std::optional<Said<Kcv>> ecbKcv;

    // A copy, the IV's bytes copied on purpose: SecretBytes copies only when asked to.
    CheckParameters clone() const;
};

// What one form stated, to be compared with the other forms: a check parameter that one
// form states and another leaves out is a contradiction between them, as much as two values
// are. Otherwise a form edited to add a line (a MAC range, say) would meet nothing to
// contradict it on the genuine forms.
struct FormStatements {
    std::string form;  // how messages name the form: its file, or "the form on line 12"
    // Each parameter stated, named as messages name it ("MAC range"), with the place and the
    // value as stated; in the order stated.
    struct Statement {
        std::string_view what;
        std::string where;
        std::string value;
    };
    std::vector<Statement> said;

    const Statement* find(std::string_view what) const;
};

// Takes a form's "#" line. A line that names a check parameter, as keysplit writes them,
//   # Key type:    AES, 32 bytes        # MAC range:   4
//   # KCV method:  CMAC                 # MAC mode:    CBC
//   # Zero secret: no                   # MAC IV:      000102030405060708090A0B0C0D0E0F
//   # Component:   B of 3               # ECB KCV:     9F1E2D
//   # Parity:      odd
// sets it in `params`, said at `where`; any other "#" line is a comment and changes nothing.
// Errors, without the place of the line (the caller puts it first):
//   a Key type line that is not "AES|DES, N bytes"     (likewise for each name, with its form)
//   MAC mode ECB, but forms/A.txt line 8 says CBC      another form said otherwise
//   MAC mode ECB, but -block-mode says CBC             an option said otherwise
//   zero secret yes on a form, which keysplit never writes: its MACs would give the key away
// Values in messages are the parameters' own (none is secret), quoted when unprintable.
// A parameter the line stated is added to `form`; a comment line adds nothing.
std::expected<void, std::string> takeFormLine(std::string_view line, const std::string& where, CheckParameters& params,
                                              FormStatements& form);

// Compares what `later` stated with what `first` stated, the first form that stated
// anything; the first parameter that one states and the other leaves out, in the order of
// `first` and then of `later`, is the error:
//   forms/B.txt: no MAC range, but forms/A.txt line 6 says 1,15
//   forms/B.txt line 6: MAC range 1,15, but forms/A.txt says none
std::expected<void, std::string> compareForms(const FormStatements& first, const FormStatements& later);

// How a run's check values are made from what was said: the KCV method by the key type when
// unsaid; MACs only with a range, in ECB, with no IV and the data as its own key unless said
// otherwise. The result refers to `params`, which must outlive it. Errors:
//   key type (-key-type) not specified
//   MAC options (-block-mode, -iv, -zero-secret) need -output-range
//   forms/A.txt line 8: a MAC parameter without a MAC range
std::expected<CheckSpec, std::string> checkSpecOf(const CheckParameters& params);

// The parity rule: odd when the option or a form says so.
ParityRule parityOf(ParityRule option, const CheckParameters& params);

}  // namespace keysplit::combine
