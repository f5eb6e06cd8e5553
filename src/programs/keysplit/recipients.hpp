// Forms sealed to their custodians' OpenPGP keys: "-recipient B=bob.asc" makes form B leave
// as B.txt.asc, an armoured OpenPGP message only Bob's private key opens, in place of
// B.txt. Custodians without a recipient get their form in clear.
#pragma once

#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "custody/form_files.hpp"
#include "custody/openpgp.hpp"
#include "custody/record.hpp"
#include "keysplit/secret_bytes.hpp"
#include "tool/output.hpp"

namespace keysplit::split {

// One -recipient value, read: the part letter and the key file.
struct RecipientFile {
    char letter;
    std::string_view file;
};

// Reads every -recipient value of a run into `parts` parts whose forms go to a directory
// (`forms`). Fails with the failure line for standard output when one is not LETTER=FILE,
// names no part of the run, names a part already named, or when the run writes no forms.
// `letters` are those a run's parts can have: A to C, or A to I under threshold custody.
std::expected<std::vector<RecipientFile>, std::string> readRecipients(std::span<const std::string_view> values,
                                                                      std::int64_t parts, bool forms,
                                                                      std::string_view letters = "ABC");

// A custodian's key, loaded and checked.
struct Recipient {
    char letter;
    custody::OpenPgpRecipient key;
};

// Loads and checks every key file, opening the OpenPGP library only when there is one.
// Fails with one line for standard error (without the program's name): the library's absence,
// or the first file that cannot serve, as "recipient (-recipient) B=bob.asc: <reason>"; a key
// already named for another form cannot serve, since its holder would see two components.
std::expected<std::vector<Recipient>, std::string> loadRecipients(std::span<const RecipientFile> files);

// Seals the form of every recipient's part: its content becomes the armoured message
// and ".asc" is added to its name. The clear forms are sealed in a process of their own
// (custody::sealApart), so that none of the OpenPGP library's working copies outlives the
// sealing; here the clear content is wiped as soon as that process has its copy. `forms`
// are in part order, as buildForms makes them. Fails with one line for standard error; the
// forms to seal are then left empty.
std::expected<void, std::string> sealForms(std::vector<custody::FormFile>& forms,
                                           std::span<const Recipient> recipients);

// With a record: each form of the set (its letter, its path as written, the SHA-256 of its
// content, the fingerprint of the key it is sealed to) and the run's ending, written before
// the set is final. Fails with the record's line. Without a record: nothing.
std::expected<void, std::string> recordForms(custody::RunRecorder& recorder, std::span<const custody::FormFile> forms,
                                             std::span<const std::string> paths, std::span<const Recipient> recipients);

// How a split with forms failed: a line for standard output (as the split's own failures
// are) or for standard error; or the report could not be written, which `lines` holds and
// says at the end of the run (`line` is then not shown).
struct SplitFailure {
    std::string line;
    bool onStandardError = false;
    bool reportUnwritten = false;
};

// Writes a split's `forms` (as buildForms or buildThresholdForms made them) into `folder`,
// all or none: sealed first for the recipients, then written unnamed; the record's ending
// (recordForms), the report `report(paths)` and the record's line are written inside the
// same step, so that forms without them, or them without the forms, never remain. Warnings
// of the folder go to `err` as "keysplit: warning: ...". A run stopped (tool::RunHold) before
// the report is out keeps no form. Fails with one line for standard error, or with
// `reportUnwritten` when the report could not be written (which `lines` holds).
std::expected<void, SplitFailure> writeFormSet(std::string_view folder, std::vector<custody::FormFile> forms,
                                               std::span<const Recipient> recipients, custody::RunRecorder& recorder,
                                               tool::Lines& lines, tool::Output& err,
                                               const std::function<SecretBytes(std::span<const std::string>)>& report);

}  // namespace keysplit::split
