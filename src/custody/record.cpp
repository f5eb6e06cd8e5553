/*
 * Builds the JSON entries that tell of a run or a ceremony step and appends them to a locked file
 * in which each new line carries the SHA-256 of the line before it. RunRecorder drives one run:
 * open, then startOnce, then writeOnce with the exit status, and, if that status later changes,
 * one more line that undoes the ending. Its RunRecord is filled in between those calls, and
 * recordEntry leaves out what stayed unset. RecordFile::append does the chaining: under an
 * exclusive lock it finds the last line's hash, writes the new line, syncs it, and cuts the file
 * back on failure. The byte count, line count and last hash it keeps between calls spare it
 * rereading lines it has already counted.
 */
#include "custody/record.hpp"

#include <fcntl.h>
#include <nettle/sha2.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "custody/file_set.hpp"
#include "custody/key_file.hpp"
#include "custody/record_check.hpp"
#include "text/hex.hpp"
#include "text/quote.hpp"
#include "text/utc_time.hpp"
#include "tool/arguments.hpp"
#include "tool/descriptor.hpp"
#include "tool/exit_status.hpp"
#include "tool/option_answer.hpp"
#include "tool/system_calls.hpp"

namespace keysplit::custody {
namespace {

// The step in which lastLine walks backwards; countLines reads sixteen of these at a time, 65536
// bytes.
constexpr std::size_t kChunk = 4096;
// Begins with a comma because append puts it straight after the entry's own fields, so an entry
// needs at least one field for the line to be valid JSON. The entries built here get theirs from
// entryHead.
constexpr std::string_view kPrevField = ",\"prev\":\"";

// Copies the name into a string at once, since getpwuid's result lives in storage that a later
// call may overwrite.
std::string userName() {
    const uid_t uid = tool::sys::geteuid();
    if (const passwd* entry = ::getpwuid(uid); entry != nullptr && entry->pw_name != nullptr) return entry->pw_name;
    return std::to_string(uid);
}

// Views the whole nodename array and cuts it at the first NUL; with no NUL, find gives npos and
// the full array is taken, so nothing past it is read. If uname fails the host is an empty string,
// and entryHead still writes the field.
std::string hostName() {
    struct utsname name {};
    if (tool::sys::uname(&name) != 0) return std::string();
    const std::string_view node(name.nodename, sizeof name.nodename);
    return std::string(node.substr(0, node.find('\0')));
}

// Reads exactly `size` bytes at `offset`, or returns errno.
int readAt(int fd, char* buffer, std::size_t size, off_t offset) {
    std::size_t done = 0;
    // pread may give fewer bytes than asked, so the loop goes on from `done`; a call interrupted
    // by a signal is simply repeated.
    while (done < size) {
        const ssize_t n = tool::sys::pread(fd, buffer + done, size - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return EIO;  // the file shrank under the lock: not ours to guess at
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

// The last line of a file of `size` bytes (> 0), without its line feed.
std::expected<std::string, std::string> lastLine(int fd, off_t size, const std::string& name) {
    const std::string fault = "cannot write the record " + name + ": ";
    char last = 0;
    if (const int error = readAt(fd, &last, 1, size - 1); error != 0)
        return std::unexpected(fault + std::strerror(error));
    // An entry appended after an unfinished line would run into it and spoil both, so the append
    // is refused instead.
    if (last != '\n') return std::unexpected(fault + "its last line has no line feed (cut short?)");
    std::string line;  // grows from the front, a chunk at a time
    off_t end = size - 1;
    while (end > 0) {
        const auto take = static_cast<std::size_t>(std::min<off_t>(end, static_cast<off_t>(kChunk)));
        std::string chunk(take, '\0');
        if (const int error = readAt(fd, chunk.data(), take, end - static_cast<off_t>(take)); error != 0)
            return std::unexpected(fault + std::strerror(error));
        const auto feed = chunk.rfind('\n');
        // The end of the file's own feed was left out of the range, so a feed found here closes
        // the line before the last one.
        if (feed != std::string::npos) return chunk.substr(feed + 1) + line;
        line.insert(0, chunk);
        end -= static_cast<off_t>(take);
        // Bounds how much is read and held in memory when a large file has no line feed near its
        // end.
        if (line.size() > kMaxRecordLine)
            return std::unexpected(fault + "its last line is longer than " + std::to_string(kMaxRecordLine) + " bytes");
    }
    // Reached when no earlier feed exists: the file's first line is also its last.
    return line;
}

// Holds an exclusive flock on `fd` while it lives.
class Locked {
public:
    explicit Locked(int fd) noexcept : fd_(fd) {
        // Blocks until other holders let go, and tries again when a signal interrupts the wait. On
        // another error the loop ends with errno still set, which append reports after asking
        // held().
        while ((result_ = tool::sys::flock(fd_, LOCK_EX)) != 0 && errno == EINTR) {
        }
    }
    // A copy would unlock the same descriptor a second time, while another part of the work might
    // still count on the lock.
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    ~Locked() {
        if (result_ == 0) tool::sys::flock(fd_, LOCK_UN);
    }
    bool held() const noexcept { return result_ == 0; }

private:
    int fd_;
    int result_ = -1;
};

}  // namespace

// Nettle's three steps: set up the context, feed it the bytes, take the digest. The 32 digest
// bytes become 64 hex digits.
std::string sha256Hex(std::span<const std::uint8_t> bytes) {
    sha256_ctx context;
    sha256_init(&context);
    sha256_update(&context, bytes.size(), bytes.data());
    std::array<std::uint8_t, SHA256_DIGEST_SIZE> digest{};
    sha256_digest(&context, digest.size(), digest.data());
    return text::hexLower(digest);
}

std::string sha256Hex(std::string_view bytes) {
    return sha256Hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

namespace {

// The fields every line begins with.
text::JsonObject entryHead(const RunRecord& r, std::time_t now, std::string_view event) {
    text::JsonObject entry;
    entry.text("time", text::utcTimestamp(now))
        .text("program", r.program)
        .text("version", tool::projectVersion())
        .text("user", userName())
        .text("host", hostName())
        .text("event", event);
    if (!r.plan.empty()) entry.text("plan", r.plan);
    return entry;
}

}  // namespace

// Takes the token and label as arguments and not from the record's own hsmToken and hsmKeyLabel,
// which recordEntry writes at the end. The label is written, even if empty, whenever a token is
// named.
text::JsonObject startedEntry(const RunRecord& r, std::time_t now, std::string_view hsmToken,
                              std::string_view hsmKeyLabel) {
    text::JsonObject entry = entryHead(r, now, "started");
    entry.texts("arguments", r.arguments);
    if (!hsmToken.empty()) entry.text("hsm_token", hsmToken).text("hsm_key_label", hsmKeyLabel);
    return entry;
}

text::JsonObject undoneEntry(const RunRecord& r, std::string_view undoes, std::time_t now) {
    text::JsonObject entry = entryHead(r, now, "undone");
    // The status and failure must already be the new ones in the record; writeOnce sets the status
    // just before calling this.
    entry.text("undoes", undoes).number("status", r.status);
    if (!r.failure.empty()) entry.text("failure", r.failure);
    return entry;
}

// Leaves out empty strings, zero lengths and counts, and unset optionals. The optional booleans
// keep "false" apart from "not known": an hsmKcvConfirmed holding false is written as false, and
// an unset one is absent. The status is written in every case, 0 included.
text::JsonObject recordEntry(const RunRecord& r, std::time_t now) {
    text::JsonObject entry = entryHead(r, now, "ended");
    if (!r.started.empty()) entry.text("started", r.started);
    entry.texts("arguments", r.arguments);
    if (!r.label.empty()) entry.text("label", r.label);
    if (r.keyType) entry.text("key_type", keyTypeName(*r.keyType));
    if (r.keyLength != 0) entry.number("key_length", static_cast<std::int64_t>(r.keyLength));
    if (r.components != 0) entry.number("components", static_cast<std::int64_t>(r.components));
    if (r.kcvMethod) entry.text("kcv_method", *r.kcvMethod == KcvMethod::ecb ? "ECB" : "CMAC");
    if (r.keyKcv) entry.text("key_kcv", text::hexUpper(*r.keyKcv));
    if (!r.componentKcvs.empty()) {
        std::vector<text::JsonObject> kcvs;
        for (std::size_t i = 0; i < r.componentKcvs.size(); ++i)
            kcvs.push_back(std::move(text::JsonObject()
                                         .text("letter", std::string(1, static_cast<char>('A' + i)))
                                         .text("kcv", text::hexUpper(r.componentKcvs[i]))));
        entry.objects("component_kcvs", kcvs);
    }
    if (!r.forms.empty()) {
        std::vector<text::JsonObject> forms;
        for (const RecordedForm& form : r.forms) {
            text::JsonObject f;
            f.text("letter", std::string(1, form.letter)).text("path", form.path).text("sha256", form.sha256);
            if (!form.recipient.empty()) f.text("recipient", form.recipient);
            forms.push_back(std::move(f));
        }
        entry.objects("forms", forms);
    }
    if (r.threshold) {
        text::JsonObject threshold;
        threshold.text("scheme", r.threshold->scheme)
            .number("k", static_cast<std::int64_t>(r.threshold->k))
            .number("n", static_cast<std::int64_t>(r.threshold->n));
        if (!r.threshold->formedBy.empty()) threshold.text("formed_by", r.threshold->formedBy);
        if (r.threshold->checkedSets != 0)
            threshold.number("checked_sets", static_cast<std::int64_t>(r.threshold->checkedSets));
        entry.object("threshold", threshold);
    }
    if (!r.tr31Header.empty()) entry.text("tr31_header", r.tr31Header);
    if (!r.tr31Kc.empty()) entry.text("tr31_kc", r.tr31Kc);
    if (!r.hsmToken.empty()) entry.text("hsm_token", r.hsmToken);
    if (!r.hsmKeyLabel.empty()) entry.text("hsm_key_label", r.hsmKeyLabel);
    if (r.hsmKcvConfirmed) entry.boolean("hsm_kcv_confirmed", *r.hsmKcvConfirmed);
    if (r.hsmKcv) entry.text("hsm_kcv", text::hexUpper(*r.hsmKcv));
    if (r.hsmModifiable) entry.boolean("hsm_modifiable", *r.hsmModifiable);
    if (!r.hsmEntry.empty()) entry.text("hsm_entry", r.hsmEntry);
    // The scheme is written along with the service, even when it is empty; the certificate's
    // serial and the wrap file's hash depend on their partners in the same way.
    if (!r.wrapService.empty()) entry.text("wrap_service", r.wrapService).text("wrap_scheme", r.wrapScheme);
    if (!r.wrapKeySha256.empty()) entry.text("wrap_key_sha256", r.wrapKeySha256);
    if (!r.wrapCertificateSubject.empty())
        entry.text("wrap_certificate_subject", r.wrapCertificateSubject)
            .text("wrap_certificate_serial", r.wrapCertificateSerial);
    if (!r.wrapFile.empty()) entry.text("wrap_file", r.wrapFile).text("wrap_file_sha256", r.wrapFileSha256);
    entry.number("status", r.status);
    if (!r.failure.empty()) entry.text("failure", r.failure);
    return entry;
}

std::optional<std::string> recordPlanOf(std::string_view value) {
    if (value.size() != 64 || !std::ranges::all_of(value, text::isHexDigit)) return std::nullopt;
    std::string plan(value);
    // Lower case gives one spelling for one plan, the same as sha256Hex produces, so the two can
    // be compared as text: "AB" becomes "ab", and digits stay as they are.
    for (char& c : plan)
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    return plan;
}

text::JsonObject stepEntry(const RecordedStep& step, std::time_t now) {
    // A throwaway RunRecord lets entryHead be reused; it reads just the program and the plan from
    // it.
    RunRecord run;
    run.program = "keysplit-ceremony";
    run.plan = step.plan;
    text::JsonObject entry = entryHead(run, now, "step");
    if (!step.run.empty()) entry.text("run", step.run);
    // Written without a test, so a step whose number was left at 0 shows as 0.
    entry.number("step", static_cast<std::int64_t>(step.number));
    if (!step.arguments.empty()) entry.texts("arguments", step.arguments);
    if (!step.actor.empty()) entry.text("actor", step.actor);
    if (!step.what.empty()) entry.text("what", step.what);
    if (step.letter) entry.text("letter", std::string(1, *step.letter));
    if (!step.bag.empty()) entry.text("bag", step.bag);
    if (step.receipt) entry.boolean("receipt", *step.receipt);
    if (!step.witness.empty()) entry.text("witness", step.witness);
    if (!step.network.empty()) entry.text("network", step.network);
    if (!step.imageManifest.empty()) entry.text("image_manifest", step.imageManifest);
    if (step.status) entry.number("status", *step.status);
    if (!step.outcome.empty()) entry.text("outcome", step.outcome);
    if (!step.note.empty()) entry.text("note", step.note);
    return entry;
}

// Checks the folder, opens or creates the file, then checks the file itself through its
// descriptor, so that what is judged is the very file that will be written. It is opened for
// reading too because append reads back the last line, and with O_APPEND so that a write lands at
// the file's current end.
std::expected<RecordFile, std::string> RecordFile::open(std::string_view path) {
    const std::string name = text::quote(path);
    // Its folder first, before a record is made there: one that others may write is refused,
    // as for forms and wrap files.
    {
        const auto slash = path.rfind('/');
        // "r.jsonl" gives ".", "/r.jsonl" gives "/", and "logs/r.jsonl" gives "logs". A folder
        // that cannot be opened is passed over here, and the open of the record below then
        // decides.
        const std::string dir = slash == std::string_view::npos ? std::string(".")
                                : slash == 0                    ? std::string("/")
                                                                : std::string(path.substr(0, slash));
        const tool::Descriptor dirFd(tool::sys::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dirFd.get() >= 0)
            if (auto open = outputFolderRefusal(dirFd.get(), text::quote(dir)))
                return std::unexpected("record (-record) " + name + ": its folder " + text::quote(dir) + " " +
                                       open->substr(3));
    }
    // O_NONBLOCK: a FIFO is refused after the open instead of blocking it.
    const int fd =
        tool::sys::openat(AT_FDCWD, std::string(path).c_str(),
                          O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
    if (fd < 0) {
        // errno is saved first because the fstatat below may change it.
        const int error = errno;
        struct stat status {};
        // With O_NOFOLLOW a link as the last part of the path fails with ELOOP, but so does a path
        // with too many links on the way. The file's own type tells the two apart, so that the
        // message about a link is given just when it is true.
        if (error == ELOOP &&
            tool::sys::fstatat(AT_FDCWD, std::string(path).c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(status.st_mode))
            return std::unexpected("record (-record) " + name + " is a symbolic link; give the file itself");
        return std::unexpected("record (-record) " + name + ": " + std::strerror(error));
    }
    // Takes ownership of the descriptor before the check, so that a refusal closes it through the
    // destructor.
    RecordFile file(fd, name);
    if (auto ok = checkPrivateFile(fd, name); !ok) return std::unexpected("record (-record) " + ok.error());
    return file;
}

// The counts and last hash start afresh in the new object, so its first append counts the file
// from the beginning. Setting the source's descriptor to -1 keeps its destructor from closing the
// one handed over.
RecordFile::RecordFile(RecordFile&& other) noexcept : fd_(other.fd_), name_(std::move(other.name_)) {
    other.fd_ = -1;
}

RecordFile& RecordFile::operator=(RecordFile&& other) noexcept {
    std::swap(fd_, other.fd_);
    std::swap(name_, other.name_);
    return *this;
}

RecordFile::~RecordFile() {
    if (fd_ >= 0) tool::sys::close(fd_);
}

namespace {

// Ignores SIGXFSZ while it lives: a file-size limit (ulimit -f) then fails the write that
// meets it with EFBIG instead of killing the process with half a line written.
class FileSizeSignalIgnored {
public:
    // A signal's disposition belongs to the whole process, so the one in force before is kept and
    // put back on destruction, whatever it was.
    FileSizeSignalIgnored() noexcept {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGXFSZ, &ignore, &before_);
    }
    FileSizeSignalIgnored(const FileSizeSignalIgnored&) = delete;
    FileSizeSignalIgnored& operator=(const FileSizeSignalIgnored&) = delete;
    ~FileSizeSignalIgnored() { sigaction(SIGXFSZ, &before_, nullptr); }

private:
    struct sigaction before_ {};
};

// The line feeds in bytes [from, to) of `fd`, or errno as the error.
std::expected<std::size_t, int> countLines(int fd, off_t from, off_t to) {
    std::size_t count = 0;
    // The buffer is reused from read to read; the last one may fill only part of it, which is why
    // the count stops at `take` and not at the buffer's end.
    std::string chunk(16 * kChunk, '\0');
    for (off_t at = from; at < to;) {
        const auto take = static_cast<std::size_t>(std::min<off_t>(to - at, static_cast<off_t>(chunk.size())));
        if (const int error = readAt(fd, chunk.data(), take, at); error != 0) return std::unexpected(error);
        count += static_cast<std::size_t>(
            std::count(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(take), '\n'));
        at += static_cast<off_t>(take);
    }
    return count;
}

}  // namespace

std::expected<RecordLine, std::string> RecordFile::append(const text::JsonObject& entry) {
    const std::string fault = "cannot write the record " + name_ + ": ";
    // Held until the method returns, so the cut-back after a failed write also happens before
    // another run that takes the lock can append.
    const Locked lock(fd_);
    if (!lock.held()) return std::unexpected(fault + std::strerror(errno));
    struct stat status {};
    if (tool::sys::fstat(fd_, &status) != 0) return std::unexpected(fault + std::strerror(errno));
    // The record only grows: what this run counted before stays counted, unless it shrank.
    if (status.st_size < counted_) {
        counted_ = 0;
        lines_ = 0;
        lastSha256_.clear();
    }
    // Stands as the first line's "prev" when the file is empty, and is replaced below otherwise.
    std::string prev = sha256Hex(std::string_view());
    if (status.st_size > 0) {
        // An equal size means nobody has added a line since this object's last append, so the hash
        // it kept still applies. After opening the hash is empty, and after another run's append
        // the size is larger; both cases read the last line from the file.
        if (status.st_size == counted_ && !lastSha256_.empty()) {
            prev = lastSha256_;  // this run's own line is still the last
        } else {
            auto line = lastLine(fd_, status.st_size, name_);
            if (!line) return std::unexpected(std::move(line.error()));
            prev = sha256Hex(*line);
        }
        // Counts from where the last count stopped. Opening a file of 7 lines, the first append
        // counts 7 and its own line is number 8; if others then add 2 lines, the next append
        // counts just those and its line is number 11.
        const auto added = countLines(fd_, counted_, status.st_size);
        if (!added) return std::unexpected(fault + std::strerror(added.error()));
        lines_ += *added;
        counted_ = status.st_size;
    }
    // The hash is taken of `line` and the file gets `written`, which has the line feed. lastLine
    // also returns its line without the feed, so both ways of finding "prev" give the same value.
    const std::string line = "{" + entry.fields() + std::string(kPrevField) + prev + "\"}";
    const std::string written = line + "\n";
    int why = 0;
    ssize_t done = 0;
    {
        // Spans both writes and the sync, since the second write below can meet the file-size
        // limit as well.
        const FileSizeSignalIgnored ignored;
        done = ::write(fd_, written.data(), written.size());
        if (done < 0) {
            why = errno;
        } else if (done < static_cast<ssize_t>(written.size())) {
            // Written in part (a full disk, a file-size limit): the rest is tried only to learn why.
            const auto at = static_cast<std::size_t>(done);
            why = ::write(fd_, written.data() + at, written.size() - at) < 0 ? errno : EIO;
        } else if (tool::sys::fsync(fd_) != 0) {
            why = errno;
        }
    }
    if (why != 0) {
        // No part of a line stays behind: the next run would find no line feed at the end.
        const std::string size = std::to_string(status.st_size) + (status.st_size == 1 ? " byte" : " bytes");
        // The size was read under the lock before anything was written, so cutting to it removes
        // this line alone.
        if (tool::sys::ftruncate(fd_, status.st_size) != 0) {
            const int cut = errno;
            return std::unexpected(fault + std::strerror(why) + "; could not cut it back to its " + size + " (" +
                                   std::strerror(cut) + ")");
        }
        tool::sys::fsync(fd_);
        return std::unexpected(fault + std::strerror(why) + (done > 0 ? "; cut back to its " + size : std::string()));
    }
    // Updated only after the sync succeeded; after a failure these fields still describe the file
    // as it was cut back.
    counted_ = status.st_size + static_cast<off_t>(written.size());
    ++lines_;
    lastSha256_ = sha256Hex(line);
    return RecordLine{.number = lines_, .sha256 = lastSha256_};
}

// Creates or opens the file but appends nothing; startOnce or writeOnce does that. `program` is
// kept as a view in the record, so its text must outlive the recorder.
std::expected<RunRecorder, std::string> RunRecorder::open(std::string_view path, std::string_view program,
                                                          std::vector<std::string> arguments) {
    auto file = RecordFile::open(path);
    if (!file) return std::unexpected(std::move(file.error()));
    RunRecorder recorder;
    recorder.file_.emplace(std::move(*file));
    recorder.path_ = path;
    recorder.record_.program = program;
    recorder.record_.arguments = std::move(arguments);
    return recorder;
}

std::expected<void, std::string> RunRecorder::startOnce(std::string_view hsmToken, std::string_view hsmKeyLabel) {
    // Does nothing when the started line is already in the file, which a non-empty hash shows, or
    // when the ending was already attempted, since a start may not follow its ending.
    if (!file_ || !record_.started.empty() || written_) return {};
    auto line = file_->append(startedEntry(record_, tool::sys::now(), hsmToken, hsmKeyLabel));
    if (!line) {
        // A record that takes no started line takes no ending either: the run ends on this
        // failure, said once, and nothing more is appended.
        written_ = true;
        return std::unexpected(std::move(line.error()));
    }
    // recordEntry writes this hash as "started", which ties the ending to this line.
    record_.started = std::move(line->sha256);
    return {};
}

// Goes from no ending, to ended, to undone, and no further. For example, write(0) appends the
// ending, a second write(0) adds nothing, write(1) appends the undoing line, and later calls do
// nothing.
std::expected<void, std::string> RunRecorder::writeOnce(int status) {
    if (!file_) return {};
    if (written_) {
        // An empty ending_ means the ending was tried and did not get in, or the started line
        // failed; there is then nothing to undo.
        if (!ending_ || undone_ || status == endingStatus_) return {};
        undone_ = true;
        record_.status = status;
        auto line = file_->append(undoneEntry(record_, ending_->sha256, tool::sys::now()));
        if (!line) return std::unexpected(std::move(line.error()));
        return {};
    }
    // Set before the append, so that a failed one is not tried again by a later call.
    written_ = true;
    record_.status = status;
    auto line = file_->append(recordEntry(record_, tool::sys::now()));
    if (!line) return std::unexpected(std::move(line.error()));
    ending_ = std::move(*line);
    endingStatus_ = status;
    return {};
}

std::optional<std::string> RunRecorder::takeReportLine() {
    if (!ending_ || reported_) return std::nullopt;
    reported_ = true;
    return recordReportLine(path_, ending_->number, ending_->sha256);
}

// The order matters: the output is finished first, because its outcome decides the status
// recorded; the ending comes next, because the report's last line quotes its number and hash; that
// line is printed last, and if it fails the ending already in the file has to be undone.
int RunRecorder::end(std::string_view programName, int status, tool::Lines& lines, tool::Output& err) {
    const auto say = [&](const std::string& message) {
        static_cast<void>(err.write(std::string(programName) + ": " + message + "\n"));
    };
    int ended = tool::finishRun(programName, status, lines, err);
    // A report that could not be written is the failure, unless the run noted another.
    if (lines.failure() && (ended != status || record_.failure.empty()))
        record_.failure = "write error: " + *lines.failure();
    if (auto recorded = write(ended); !recorded) {
        say(recorded.error());
        // A run that had already failed keeps its own status, which says more than the record's
        // failure would.
        return ended == tool::kExitSuccess ? tool::kExitFailure : ended;
    }
    // A usage error has no report: its usage went to standard error.
    const bool failedBefore = lines.failure().has_value();
    if (auto line = takeReportLine(); line && !failedBefore && ended != tool::kExitUsage) {
        lines.print(*line);
        if (lines.failure()) {
            ended = tool::finishRun(programName, ended, lines, err);
            record_.failure = "write error: " + *lines.failure();
            // Appends the undoing line when the status has changed from the one recorded; with the
            // same status writeOnce adds nothing, and the ending stands.
            if (auto recorded = write(ended); !recorded) say(recorded.error());
        }
    }
    return ended;
}

std::expected<void, std::string> recordOptionFailureOf(std::string_view program, std::span<const char* const> args,
                                                       const tool::OptionFailure& failure,
                                                       std::span<const std::string_view> secretOptions) {
    const tool::OptionValues& read = failure.readSoFar;
    if (failure.helpRequested || failure.versionRequested || !read.isGiven("record")) return {};
    std::vector<std::string_view> secrets;
    // Gathers the values given for the secret options, repeated ones included, so that
    // argumentsShown can leave them out before the arguments reach the file.
    for (const std::string_view option : secretOptions)
        for (const std::string_view value : read.given(option)) secrets.push_back(value);
    auto recorder = RunRecorder::open(read.text("record"), program,
                                      tool::argumentsShown(args, secrets, read.leftOverStart(), "<not read>"));
    if (!recorder) return std::unexpected(std::move(recorder.error()));
    recorder->record().failure = failure.message;
    // The plan is carried when it was read and is one; a malformed one is the failure itself.
    if (read.isGiven("record-plan"))
        if (auto plan = recordPlanOf(read.text("record-plan"))) recorder->record().plan = std::move(*plan);
    // No started line was appended, so this ending has no "started" field.
    return recorder->write(tool::kExitUsage);
}

}  // namespace keysplit::custody
