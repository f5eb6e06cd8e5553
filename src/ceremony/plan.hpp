// A ceremony's plan: the reviewed TOML file that says who is present, what key is made or
// formed again, how it is split and where it is delivered. It holds no secret, only the
// names of files that do. It is read once into a typed Plan; every value keeps the line it
// was written on, so that any later fault (a file missing at -check, a key that does not
// match its fingerprint) names the plan's line.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace keysplit::ceremony {

// A value and the plan's line it was written on (1-based).
template <class T>
struct At {
    T value{};
    int line = 0;
};

enum class Mode { practice, production };
enum class Paper { a4, letter };
enum class Role { administrator, witness, custodian };

struct Person {
    At<std::string> name;
    At<Role> role;
    std::optional<At<char>> letter;              // custodians only: 'A' to 'I'
    std::optional<At<std::string>> openpgp;      // file of the public key the form is sealed to
    std::optional<At<std::string>> fingerprint;  // upper-case hex, no spaces, as written
    int line = 0;                                // the line of its [[people]] header
};

enum class KeySource { generate, tr31 };

struct KeyPart {
    At<std::string> label;
    At<std::string> type;  // "AES" or "DES" (upper case)
    At<std::int64_t> length;
    At<KeySource> source;
    std::optional<At<std::string>> block;  // source tr31: the key block's file
    std::optional<At<std::string>> kbpk;   // source tr31: the KBPK's file
    int line = 0;
};

enum class Scheme { xorAll, shamir, xorSets };

struct CustodyPart {
    At<Scheme> scheme;
    At<std::int64_t> threshold;  // K; for xorAll it is N (every custodian)
    At<std::string> forms;       // the forms' folder
    At<bool> bags;               // a tamper-evident bag number asked for each form
    int line = 0;
};

enum class LoadInput { sealedForms, terminal };
enum class DeliverTo { pkcs11, tr31, wrap };

struct Delivery {
    DeliverTo to = DeliverTo::pkcs11;
    int line = 0;  // the line of its [[load.deliver]] header
    // pkcs11
    At<std::string> module;
    At<std::string> token;
    At<std::string> label;
    At<std::string> pinFile;
    std::optional<At<std::string>> usage;  // as keysplit-combine -pkcs11-usage takes it
    std::optional<At<std::string>> id;     // hex
    // tr31
    At<std::string> header;
    At<std::string> kbpk;
    std::vector<At<std::string>> blocks;
    // wrap
    At<std::string> service;  // aws-kms, gcp-kms, azure-mhsm, aws-payment-cryptography
    At<std::string> key;      // the wrapping public key's (or certificate's) file
    At<std::string> out;
    std::optional<At<std::string>> wrapScheme;  // "scheme" in the plan
    std::optional<At<std::string>> keyId;       // "key-id" (azure-mhsm)
    std::optional<At<std::string>> ca;          // "ca" (aws-payment-cryptography)
};

struct LoadPart {
    At<std::vector<char>> present;  // the custodians' letters, in the plan's order
    At<LoadInput> input;
    std::vector<Delivery> deliver;
    int line = 0;
};

struct Plan {
    std::string path;       // as given on the command line
    std::string directory;  // the plan's folder: relative paths in it are relative to it
    std::string sha256;     // of the plan file's bytes, lower-case hex
    At<std::string> ceremony;
    At<Mode> mode;
    At<std::string> date;  // YYYY-MM-DD
    At<std::string> place;
    At<std::string> record;
    At<Paper> paper;
    std::optional<At<std::string>> image;  // SHA-256 of the ceremony image (ISO), lower-case hex
    std::vector<Person> people;
    std::optional<KeyPart> key;  // the split part has [key] and [custody]
    std::optional<CustodyPart> custody;
    std::optional<LoadPart> load;  // the load part has [custody] (where the forms are) and [load]

    bool hasSplit() const { return key.has_value(); }
    bool hasLoad() const { return load.has_value(); }
    // The custodians in the plan's order.
    std::vector<const Person*> custodians() const;
    const Person* custodian(char letter) const;
    const Person* administrator() const;
    std::vector<const Person*> witnesses() const;
    // A path as the plan names it, resolved against the plan's folder (unchanged if absolute).
    std::string resolve(std::string_view path) const;
};

// What is wrong with a plan, and where: `text()` is "PLAN:LINE: key: reason" (LINE is left
// out when the fault has no line, such as an unreadable file).
struct PlanError {
    std::string path;
    int line = 0;
    std::string key;  // dotted, e.g. "people[2].letter" or "load.deliver[1].pin-file"
    std::string reason;
    std::string text() const;
};

// Reads and checks the plan at `path`. The checks are those that need no file but the plan:
// keys known, types right, every required key there, letters unique, K and N fit the scheme,
// [load] names custodians the plan has, no secret given where a file is asked for, and every
// file the plan names exists. A plan that passes is whole: nothing later has to check it again.
std::expected<Plan, PlanError> readPlan(std::string_view path);

// The same on the plan's text (`path` names it in errors; files are looked up relative to
// `directory`). For tests.
std::expected<Plan, PlanError> parsePlan(std::string_view text, std::string_view path, std::string_view directory);

std::string_view nameOf(Role role);
std::string_view nameOf(Mode mode);
std::string_view nameOf(Scheme scheme);  // as the plan writes it: xor, shamir, xor-sets
std::string_view nameOf(DeliverTo to);

}  // namespace keysplit::ceremony
