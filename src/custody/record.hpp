// The ceremony record: evidence of every run, kept by the user in a file of their own, as
// JSON Lines: who ran which program when, with which arguments, on which key by its check
// values, which forms it wrote and to whose OpenPGP keys it sealed them, and how it ended.
// Never a key, a component, a KBPK, a PIN or a MAC (a MAC under a zero key would give its
// component away; none is recorded).
//
// A run appends a short "started" line before it reads or draws any key, and a line that
// says how it ended, whose "started" is the SHA-256 of its started line: a run killed on
// the way (SIGKILL, a power cut, a crash) leaves a started line that no line ends, which
// checkRecord reports. A run refused at its options reads nothing and appends its ending
// alone. A run whose report or output failed after its ending was written appends a line
// that "undoes" it (the ending's SHA-256), with the status and failure it came to.
//
// Each line ends with "prev", the SHA-256 of the line before it (its bytes without the line
// feed), or of nothing for the first line, so that a line edited, removed or put in before
// the last shows: checkRecord finds the first line whose "prev" does not match. The last
// line is vouched for by nothing in the file: its SHA-256, which each run prints, is to be
// kept elsewhere (a ceremony's minutes) and checked with checkRecord's `head`.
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
#include "tool/output.hpp"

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
    // "checked_sets": how many sets of K formed the key again at the split, before any form
    // was written; 0 (left out) where no such check was made
    std::size_t checkedSets = 0;
};

// What one run tells the record. The run fills in what it comes to know; what is left
// unset is left out of the entry. Adding a field is a member here and a line in
// recordEntry; the manual pages list the names.
struct RunRecord {
    std::string_view program;             // "program": "keysplit" or "keysplit-combine"
    std::string plan;                     // "plan": the SHA-256 of the ceremony plan the run is part of
    std::string started;                  // "started": the SHA-256 of the run's started line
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
    std::optional<Kcv> hsmKcv;            // "hsm_kcv": the token's own KCV of the key (ECB), when it showed one
    std::optional<bool> hsmModifiable;    // "hsm_modifiable": whether the token kept the key modifiable
    std::string_view hsmEntry;            // "hsm_entry": how the key entered the token, "unwrap" or "value"
    std::string wrapService;              // "wrap_service": the service a key was wrapped for (-wrap-for)
    std::string wrapScheme;               // "wrap_scheme": the service's name of the wrapping scheme
    std::string wrapKeySha256;            // "wrap_key_sha256": of the wrapping key's SubjectPublicKeyInfo
    std::string wrapCertificateSubject;   // "wrap_certificate_subject": of its certificate, if one
    std::string wrapCertificateSerial;    // "wrap_certificate_serial": of its certificate, hex
    std::string wrapFile;                 // "wrap_file": the file written, as the report shows it
    std::string wrapFileSha256;           // "wrap_file_sha256": of the file as written
    int status = 0;                       // "status": the exit status
    std::string failure;                  // "failure": the failure line, without the program's name
};

// The entry that ends the run of `record` as a JSON object: "time" (`now` in UTC, ISO
// 8601), "program", "version", "user" (the name of the effective user, or its number when it
// has none), "host" (the node name), "event": "ended", "plan" when set (every line of the run
// carries it), "started" when set, then the rest.
text::JsonObject recordEntry(const RunRecord& record, std::time_t now);

// The entry that starts the run of `record`: the same first five fields, "event":
// "started", "arguments", and "hsm_token" and "hsm_key_label" when the run is to load its
// key into a token (`hsmToken` not empty).
text::JsonObject startedEntry(const RunRecord& record, std::time_t now, std::string_view hsmToken = {},
                              std::string_view hsmKeyLabel = {});

// The entry that marks the ending `undoes` (its SHA-256) undone: the same first five
// fields, "event": "undone", "undoes", and the record's "status" and "failure".
text::JsonObject undoneEntry(const RunRecord& record, std::string_view undoes, std::time_t now);

// The plan's SHA-256 as a record line carries it (64 lower-case hex digits), from the value
// of -record-plan: 64 hexadecimal digits in either case; nothing for anything else.
std::optional<std::string> recordPlanOf(std::string_view value);

// The refusals of -record-plan, in the words both programs use.
inline constexpr std::string_view kRecordPlanNotHex =
    "record plan (-record-plan) must be the plan's SHA-256: 64 hexadecimal digits";
inline constexpr std::string_view kRecordPlanAlone = "record plan (-record-plan) goes with -record";

// A step of a ceremony as keysplit-ceremony records it: what a person confirmed, or the
// check of the room it made, between the runs of the programs. Unset fields are left out.
struct RecordedStep {
    std::string plan;             // "plan": the plan's SHA-256
    std::string run;              // "run": the SHA-256 of the started line of the ceremony's run
    std::size_t number = 0;       // "step": its number in the plan's list
    std::string actor;            // "actor": who does it, as the plan names them
    std::string what;             // "what": the step in a few words
    std::string outcome;          // "outcome": "done", "failed" or "refused"
    std::string bag;              // "bag": the tamper-evident bag's number, typed twice
    std::optional<char> letter;   // "letter": the custodian whose form or bag it is
    std::optional<bool> receipt;  // "receipt": the custodian confirmed receiving the form
    std::string witness;          // "witness": the witness who confirmed the step
    std::string network;          // "network": what the check of the network interfaces found
    std::string imageManifest;    // "image_manifest": SHA-256 of /etc/keysplit-image.manifest
    std::string note;             // "note": a failure, in words
    // The line that begins a run of keysplit-ceremony ("what": "run") and the one that ends
    // it ("run-ended"): the run's "arguments", and its exit "status".
    std::vector<std::string> arguments;
    std::optional<int> status;
};

// The entry of `step`: "time", "program" ("keysplit-ceremony"), "version", "user", "host",
// "event": "step", "plan", "run", "step", "arguments", then what was confirmed, "status",
// "outcome" and "note".
text::JsonObject stepEntry(const RecordedStep& step, std::time_t now);

// A line as appended: its number in the file (from 1) and its SHA-256.
struct RecordLine {
    std::size_t number = 0;
    std::string sha256;
};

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
    // the file; returns the line's number and SHA-256. The file is locked (flock) from
    // reading its last line to the sync, so that runs appending at once keep one chain.
    // SIGXFSZ is ignored meanwhile: a file-size limit fails the write instead of killing the
    // process halfway. On any failure after the lock, the file is cut back to the length it
    // had, and the message says so. Errors, one line each:
    //   "cannot write the record "r.jsonl": <strerror>"
    //   "cannot write the record "r.jsonl": <strerror>; cut back to its 2345 bytes"
    //   "cannot write the record "r.jsonl": <strerror>; could not cut it back to its 2345 bytes
    //    (<strerror>)"
    //   "cannot write the record "r.jsonl": its last line has no line feed (cut short?)"
    //   "cannot write the record "r.jsonl": its last line is longer than 1048576 bytes"
    // The lines are counted once per file opened: a later append counts only what others
    // added since.
    std::expected<RecordLine, std::string> append(const text::JsonObject& entry);

private:
    RecordFile(int fd, std::string name) noexcept : fd_(fd), name_(std::move(name)) {}
    int fd_;
    std::string name_;        // quoted
    off_t counted_ = 0;       // the bytes whose lines are counted in lines_
    std::size_t lines_ = 0;   // the lines in the first counted_ bytes
    std::string lastSha256_;  // of the line that ends at counted_, once known
};

// The record of one run (-record): opened as the run starts, so that a record that cannot
// be written stops the run before any key is read or drawn; started before any key is read
// or drawn; filled in as the run goes; its ending written when the run's outcome is known
// and before its product (forms, report, key block) counts as delivered.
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

    // Appends the started line (startedEntry, with the token the run is to load its key
    // into, if any); once only, and not without a record. Fails with RecordFile::append's
    // line. (A run without a record decides it here, without calling into the record's code.)
    std::expected<void, std::string> start(std::string_view hsmToken = {}, std::string_view hsmKeyLabel = {}) {
        if (!active()) return {};
        return startOnce(hsmToken, hsmKeyLabel);
    }

    // The first call appends the ending, its "status" set to `status` and "started" to the
    // started line's SHA-256. A later call with another status, once the ending is in the
    // record, appends the line that undoes it (undoneEntry), once. Otherwise, and without a
    // record, succeeds doing nothing. Fails with RecordFile::append's line.
    std::expected<void, std::string> write(int status) {
        if (!active()) return {};
        return writeOnce(status);
    }

    // "Record  : r.jsonl line 7  SHA-256 <64 hex>" and a line feed, once the ending is in
    // the record: the report's last line, given once.
    std::optional<std::string> takeReportLine();

    // Ends a run that has a record: tool::finishRun; the ending written with the status it
    // gives (a failed write of the report noted as the failure); the report's last line
    // printed, but after a usage error (status 2), which has no report; and when that line
    // cannot be printed, the failure said and the ending undone.
    // A record that cannot be written is said on `err` ("<programName>: <message>") and
    // fails a run that had succeeded. Returns the exit status.
    int end(std::string_view programName, int status, tool::Lines& lines, tool::Output& err);

private:
    std::expected<void, std::string> startOnce(std::string_view hsmToken, std::string_view hsmKeyLabel);
    std::expected<void, std::string> writeOnce(int status);

    std::optional<RecordFile> file_;
    std::string path_;  // as a report shows it
    RunRecord record_;
    bool written_ = false;
    std::optional<RecordLine> ending_;  // once written
    int endingStatus_ = 0;
    bool undone_ = false;
    bool reported_ = false;
};

// Records a run whose options could not be read: status 2 (a usage error) and the option
// error as its failure line, when -record was read before reading stopped (a help or
// version request is no ceremony and is not recorded). The arguments read are shown with
// the values of `secretOptions` left out, and every word from the one where reading stopped
// on as "<not read>". Fails with the record's line. A usage error has no report, and no
// report's line: the record's line shows in the next run's, or with -check-record.
std::expected<void, std::string> recordOptionFailureOf(std::string_view program, std::span<const char* const> args,
                                                       const tool::OptionFailure& failure,
                                                       std::span<const std::string_view> secretOptions);
// (A run without -record decides it here, without calling into the record's code.)
inline std::expected<void, std::string> recordOptionFailure(std::string_view program, std::span<const char* const> args,
                                                            const tool::OptionFailure& failure,
                                                            std::span<const std::string_view> secretOptions) {
    if (failure.helpRequested || failure.versionRequested || !failure.readSoFar.isGiven("record")) return {};
    return recordOptionFailureOf(program, args, failure, secretOptions);
}

// The longest line the record's reader takes: far more than any entry.
inline constexpr std::size_t kMaxRecordLine = 1 << 20;

}  // namespace keysplit::custody
