// The ceremony record: evidence of every run, kept by the user in a file of their own. Each
// run appends one JSON object on one line (JSON Lines): who ran which program when, with
// which arguments, on which key by its check values, which forms it wrote and to whose
// OpenPGP keys it sealed them, and how it ended. Never a key, a component, a KBPK, a PIN or
// a MAC (a MAC under a zero key would give its component away; none is recorded).
//
// Each line ends with "prev", the SHA-256 of the line before it (its bytes without the line
// feed), or of nothing for the first line, so that a line edited, removed or put in shows:
// checkRecordChain finds the first line whose "prev" does not match.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "keysplit/check_value.hpp"
#include "text/json.hpp"
#include "tool/option_set.hpp"

namespace keysplit::custody {

// 64 lower-case hex digits: the SHA-256 of `bytes`, as sha256sum prints it.
std::string sha256Hex(std::span<const std::uint8_t> bytes);
std::string sha256Hex(std::string_view bytes);

// A form a run wrote: its path as the report shows it, the SHA-256 of the file as written
// (sealed or clear), and the fingerprint of the OpenPGP key it is sealed to (empty: clear).
struct RecordedForm {
    char letter;
    std::string path;
    std::string sha256;
    std::string recipient;
};

// A key kept by any K of N custodians: "threshold": {"scheme": "shamir", "k": 3, "n": 5,
// "formed_by": "ABD"}, the letters only when a key was formed.
struct RecordedThreshold {
    std::string_view scheme;  // "shamir" or "xor"
    std::size_t k = 0;
    std::size_t n = 0;
    std::string formedBy;  // the custodians whose shares formed the key, in the order given
};

// What one run tells the record. The run fills in what it comes to know; what is left
// unset is left out of the entry. Adding a field is a member here and a line in
// recordEntry; the manual pages list the names.
struct RunRecord {
    std::string_view program;             // "program": "keysplit" or "keysplit-combine"
    std::vector<std::string> arguments;   // "arguments": as tool::argumentsShown gives them
    std::string label;                    // "label": the key's name on its forms
    std::optional<KeyType> keyType;       // "key_type": "AES" or "DES"
    std::size_t keyLength = 0;            // "key_length": bytes; 0: not known
    std::size_t components = 0;           // "components": their number; 0: not known
    std::optional<KcvMethod> kcvMethod;   // "kcv_method": "ECB" or "CMAC"
    std::optional<Kcv> keyKcv;            // "key_kcv": 6 hex digits
    std::vector<Kcv> componentKcvs;       // "component_kcvs": [{"letter": "A", "kcv": ...}, ...]
    std::vector<RecordedForm> forms;      // "forms": [{"letter", "path", "sha256", "recipient"}]
    // "threshold": the scheme, K and N of threshold custody (RecordedThreshold)
    std::optional<RecordedThreshold> threshold;
    std::string tr31Header;               // "tr31_header": the key block's 16-character header
    std::string tr31Kc;                   // "tr31_kc": the check value of its KC optional block
    std::string hsmToken;                 // "hsm_token": the PKCS#11 token the key went to
    std::string hsmKeyLabel;              // "hsm_key_label": the key's label on the token
    std::optional<bool> hsmKcvConfirmed;  // "hsm_kcv_confirmed": whether the token confirmed the KCV
    int status = 0;                       // "status": the exit status
    std::string failure;                  // "failure": the failure line, without the program's name
};

// The entry of `record` as a JSON object, after "time" (`now` in UTC, ISO 8601),
// "program", "version", "user" (the name of the effective user, or its number when it has
// none) and "host" (the node name).
text::JsonObject recordEntry(const RunRecord& record, std::time_t now);

// A record file, open for appending.
class RecordFile {
public:
    // Opens the record at `path`, creating it (mode 0600) when there is none, and judges it
    // as a private file (key_file.hpp: a regular file of the user's own, no permission bit
    // for its group or others); a symbolic link is never followed. Errors name the file
    // (quoted):
    //   "record (-record) "r.jsonl" is a symbolic link; give the file itself"
    //   "record (-record) "r.jsonl": <strerror>"
    //   "record (-record) <checkPrivateFile's message>"
    static std::expected<RecordFile, std::string> open(std::string_view path);

    RecordFile(RecordFile&& other) noexcept;
    RecordFile& operator=(RecordFile&& other) noexcept;
    RecordFile(const RecordFile&) = delete;
    ~RecordFile();

    // Appends `entry` with "prev" as its last field, as one line in one write, then syncs
    // the file. The file is locked (flock) from reading its last line to the sync, so that
    // runs appending at once keep one chain. A line that could not be written whole is cut
    // off again. Errors, one line each:
    //   "cannot write the record "r.jsonl": <strerror>"
    //   "cannot write the record "r.jsonl": its last line has no line feed (cut short?)"
    //   "cannot write the record "r.jsonl": its last line is longer than 1048576 bytes"
    std::expected<void, std::string> append(const text::JsonObject& entry);

private:
    RecordFile(int fd, std::string name) noexcept : fd_(fd), name_(std::move(name)) {}
    int fd_;
    std::string name_;  // quoted
};

// The record of one run (-record): opened as the run starts, so that a record that cannot
// be written stops the run before any key is read or drawn; filled in as the run goes;
// written once, when the run's outcome is known and before its product (forms, report, key
// block) counts as delivered.
class RunRecorder {
public:
    // No record: record() is still there to fill in, and nothing is ever written.
    RunRecorder() = default;
    // Opens the record at `path` (RecordFile::open) for a run of `program`.
    static std::expected<RunRecorder, std::string> open(std::string_view path, std::string_view program,
                                                        std::vector<std::string> arguments);

    bool active() const noexcept { return file_.has_value(); }
    // True once write was called, whatever came of it.
    bool written() const noexcept { return written_; }
    RunRecord& record() noexcept { return record_; }

    // Appends the entry, its "status" set to `status`; once only, and not without a record
    // (both succeed doing nothing). Fails with RecordFile::append's line.
    std::expected<void, std::string> write(int status);

private:
    std::optional<RecordFile> file_;
    RunRecord record_;
    bool written_ = false;
};

// Records a run whose options could not be read: status 2 (a usage error) and the option
// error as its failure line, when -record was read before reading stopped (a help or
// version request is no ceremony and is not recorded). The arguments read are shown with
// the values of `secretOptions` left out, and every word from the one where reading stopped
// on as "<not read>". Fails with the record's line.
std::expected<void, std::string> recordOptionFailure(std::string_view program, std::span<const char* const> args,
                                                     const tool::OptionFailure& failure,
                                                     std::span<const std::string_view> secretOptions);

// The longest line the record's reader takes: far more than any entry.
inline constexpr std::size_t kMaxRecordLine = 1 << 20;

// Reads the record at `path` and checks its chain: each line's "prev" (its last field) is
// the SHA-256 of the line before, or of nothing for the first. Returns the number of lines
// (entries), or the first fault, naming the file (quoted) and line:
//   "r.jsonl line 3: prev does not match line 2"
//   "r.jsonl line 1: prev is not that of the first line (the SHA-256 of nothing)"
//   "r.jsonl line 3: no prev at the end of the line"
//   "r.jsonl line 3: no line feed at the end"
//   "r.jsonl: <strerror>", "r.jsonl is not a regular file"
// A record cut short by whole lines at its end still checks: compare the count with the one
// kept elsewhere (a ceremony's minutes).
std::expected<std::size_t, std::string> checkRecordChain(std::string_view path);

}  // namespace keysplit::custody
