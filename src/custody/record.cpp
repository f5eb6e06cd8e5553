#include "custody/record.hpp"

#include <dlfcn.h>

#include <fcntl.h>
#include <nettle/sha2.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "custody/key_file.hpp"
#include "text/hex.hpp"
#include "text/quote.hpp"
#include "text/utc_time.hpp"
#include "tool/arguments.hpp"
#include "tool/option_answer.hpp"
#include "tool/system_calls.hpp"

namespace keysplit::custody {
namespace {

constexpr std::size_t kChunk = 4096;
constexpr std::string_view kPrevField = ",\"prev\":\"";
constexpr std::size_t kHexDigits = 2 * SHA256_DIGEST_SIZE;

std::string lowerHex(std::span<const std::uint8_t> bytes) {
    constexpr std::string_view digits = "0123456789abcdef";
    std::string out;
    out.reserve(2 * bytes.size());
    for (const auto b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::string upperHex(std::span<const std::uint8_t> bytes) {
    std::string out(2 * bytes.size(), '\0');
    text::encodeHexUpper(bytes, out.data());
    return out;
}

// getpwuid is looked up when a run records, not bound by the dynamic linker at every start.
std::string userName() {
    const uid_t uid = tool::sys::geteuid();
    using Lookup = passwd* (*)(uid_t);
    const auto lookup = reinterpret_cast<Lookup>(::dlsym(RTLD_DEFAULT, "getpwuid"));
    if (const passwd* entry = lookup != nullptr ? lookup(uid) : nullptr; entry != nullptr && entry->pw_name != nullptr)
        return entry->pw_name;
    return std::to_string(uid);
}

std::string hostName() {
    struct utsname name {};
    if (tool::sys::uname(&name) != 0) return std::string();
    const std::string_view node(name.nodename, sizeof name.nodename);
    return std::string(node.substr(0, node.find('\0')));
}

// Reads exactly `size` bytes at `offset`, or returns errno.
int readAt(int fd, char* buffer, std::size_t size, off_t offset) {
    std::size_t done = 0;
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
    if (last != '\n') return std::unexpected(fault + "its last line has no line feed (cut short?)");
    std::string line;  // grows from the front, a chunk at a time
    off_t end = size - 1;
    while (end > 0) {
        const auto take = static_cast<std::size_t>(std::min<off_t>(end, static_cast<off_t>(kChunk)));
        std::string chunk(take, '\0');
        if (const int error = readAt(fd, chunk.data(), take, end - static_cast<off_t>(take)); error != 0)
            return std::unexpected(fault + std::strerror(error));
        const auto feed = chunk.rfind('\n');
        if (feed != std::string::npos) return chunk.substr(feed + 1) + line;
        line.insert(0, chunk);
        end -= static_cast<off_t>(take);
        if (line.size() > kMaxRecordLine)
            return std::unexpected(fault + "its last line is longer than " + std::to_string(kMaxRecordLine) + " bytes");
    }
    return line;
}

// Holds an exclusive flock on `fd` while it lives.
class Locked {
public:
    explicit Locked(int fd) noexcept : fd_(fd) {
        while ((result_ = tool::sys::flock(fd_, LOCK_EX)) != 0 && errno == EINTR) {
        }
    }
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

namespace {

// Nettle's SHA-256, looked up the first time a run records or checks a record: as imports,
// its three functions would be bound by the dynamic linker at every start of either program.
struct Sha256Calls {
    decltype(&nettle_sha256_init) init = nullptr;
    decltype(&nettle_sha256_update) update = nullptr;
    decltype(&nettle_sha256_digest) digest = nullptr;
};

const Sha256Calls& sha256Calls() {
    static const Sha256Calls calls = [] {
        Sha256Calls c;
        c.init = reinterpret_cast<decltype(c.init)>(::dlsym(RTLD_DEFAULT, "nettle_sha256_init"));
        c.update = reinterpret_cast<decltype(c.update)>(::dlsym(RTLD_DEFAULT, "nettle_sha256_update"));
        c.digest = reinterpret_cast<decltype(c.digest)>(::dlsym(RTLD_DEFAULT, "nettle_sha256_digest"));
        // Nettle is linked into both programs, so a lookup that fails is a broken installation.
        if (c.init == nullptr || c.update == nullptr || c.digest == nullptr) std::abort();
        return c;
    }();
    return calls;
}

}  // namespace

std::string sha256Hex(std::span<const std::uint8_t> bytes) {
    const Sha256Calls& sha = sha256Calls();
    sha256_ctx context;
    sha.init(&context);
    sha.update(&context, bytes.size(), bytes.data());
    std::array<std::uint8_t, SHA256_DIGEST_SIZE> digest{};
    sha.digest(&context, digest.size(), digest.data());
    return lowerHex(digest);
}

std::string sha256Hex(std::string_view bytes) {
    return sha256Hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

text::JsonObject recordEntry(const RunRecord& r, std::time_t now) {
    text::JsonObject entry;
    entry.text("time", text::utcTimestamp(now))
        .text("program", r.program)
        .text("version", tool::projectVersion())
        .text("user", userName())
        .text("host", hostName())
        .texts("arguments", r.arguments);
    if (!r.label.empty()) entry.text("label", r.label);
    if (r.keyType) entry.text("key_type", *r.keyType == KeyType::aes ? "AES" : "DES");
    if (r.keyLength != 0) entry.number("key_length", static_cast<std::int64_t>(r.keyLength));
    if (r.components != 0) entry.number("components", static_cast<std::int64_t>(r.components));
    if (r.kcvMethod) entry.text("kcv_method", *r.kcvMethod == KcvMethod::ecb ? "ECB" : "CMAC");
    if (r.keyKcv) entry.text("key_kcv", upperHex(*r.keyKcv));
    if (!r.componentKcvs.empty()) {
        std::vector<text::JsonObject> kcvs;
        for (std::size_t i = 0; i < r.componentKcvs.size(); ++i)
            kcvs.push_back(std::move(text::JsonObject()
                                         .text("letter", std::string(1, static_cast<char>('A' + i)))
                                         .text("kcv", upperHex(r.componentKcvs[i]))));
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
        entry.object("threshold", threshold);
    }
    if (!r.tr31Header.empty()) entry.text("tr31_header", r.tr31Header);
    if (!r.tr31Kc.empty()) entry.text("tr31_kc", r.tr31Kc);
    if (!r.hsmToken.empty()) entry.text("hsm_token", r.hsmToken);
    if (!r.hsmKeyLabel.empty()) entry.text("hsm_key_label", r.hsmKeyLabel);
    if (r.hsmKcvConfirmed) entry.boolean("hsm_kcv_confirmed", *r.hsmKcvConfirmed);
    entry.number("status", r.status);
    if (!r.failure.empty()) entry.text("failure", r.failure);
    return entry;
}

std::expected<RecordFile, std::string> RecordFile::open(std::string_view path) {
    const std::string name = text::quote(path);
    // O_NONBLOCK: a FIFO is refused after the open instead of blocking it.
    const int fd = tool::sys::openat(AT_FDCWD, std::string(path).c_str(),
                                     O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
    if (fd < 0) {
        const int error = errno;
        struct stat status {};
        if (error == ELOOP && tool::sys::fstatat(AT_FDCWD, std::string(path).c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(status.st_mode))
            return std::unexpected("record (-record) " + name + " is a symbolic link; give the file itself");
        return std::unexpected("record (-record) " + name + ": " + std::strerror(error));
    }
    RecordFile file(fd, name);
    if (auto ok = checkPrivateFile(fd, name); !ok) return std::unexpected("record (-record) " + ok.error());
    return file;
}

RecordFile::RecordFile(RecordFile&& other) noexcept : fd_(other.fd_), name_(std::move(other.name_)) {
    other.fd_ = -1;
}

RecordFile& RecordFile::operator=(RecordFile&& other) noexcept {
    std::swap(fd_, other.fd_);
    std::swap(name_, other.name_);
    return *this;
}

RecordFile::~RecordFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> RecordFile::append(const text::JsonObject& entry) {
    const std::string fault = "cannot write the record " + name_ + ": ";
    const Locked lock(fd_);
    if (!lock.held()) return std::unexpected(fault + std::strerror(errno));
    struct stat status {};
    if (tool::sys::fstat(fd_, &status) != 0) return std::unexpected(fault + std::strerror(errno));
    std::string prev = sha256Hex(std::string_view());
    if (status.st_size > 0) {
        auto line = lastLine(fd_, status.st_size, name_);
        if (!line) return std::unexpected(std::move(line.error()));
        prev = sha256Hex(*line);
    }
    const std::string line = "{" + entry.fields() + std::string(kPrevField) + prev + "\"}\n";
    const ssize_t written = ::write(fd_, line.data(), line.size());
    int why = written < 0 ? errno : 0;
    if (written >= 0 && written < static_cast<ssize_t>(line.size())) {
        // Written in part (a full disk, a file-size limit): the rest is tried only to learn why.
        const auto at = static_cast<std::size_t>(written);
        why = ::write(fd_, line.data() + at, line.size() - at) < 0 ? errno : EIO;
    } else if (written > 0 && tool::sys::fsync(fd_) != 0) {
        why = errno;
    }
    if (why != 0) {
        // No part of a line stays behind: the next run would find no line feed at the end.
        if (written > 0 && tool::sys::ftruncate(fd_, status.st_size) == 0) tool::sys::fsync(fd_);
        return std::unexpected(fault + std::strerror(why));
    }
    return {};
}

std::expected<RunRecorder, std::string> RunRecorder::open(std::string_view path, std::string_view program,
                                                         std::vector<std::string> arguments) {
    auto file = RecordFile::open(path);
    if (!file) return std::unexpected(std::move(file.error()));
    RunRecorder recorder;
    recorder.file_.emplace(std::move(*file));
    recorder.record_.program = program;
    recorder.record_.arguments = std::move(arguments);
    return recorder;
}

std::expected<void, std::string> RunRecorder::write(int status) {
    if (!file_ || written_) return {};
    written_ = true;
    record_.status = status;
    return file_->append(recordEntry(record_, tool::sys::now()));
}

std::expected<void, std::string> recordOptionFailure(std::string_view program, std::span<const char* const> args,
                                                     const tool::OptionFailure& failure,
                                                     std::span<const std::string_view> secretOptions) {
    const tool::OptionValues& read = failure.readSoFar;
    if (failure.helpRequested || failure.versionRequested || !read.isGiven("record")) return {};
    std::vector<std::string_view> secrets;
    for (const std::string_view option : secretOptions)
        for (const std::string_view value : read.given(option)) secrets.push_back(value);
    auto recorder = RunRecorder::open(read.text("record"), program,
                                      tool::argumentsShown(args, secrets, read.leftOverStart(), "<not read>"));
    if (!recorder) return std::unexpected(std::move(recorder.error()));
    recorder->record().failure = failure.message;
    return recorder->write(2);
}

std::expected<std::size_t, std::string> checkRecordChain(std::string_view path) {
    const std::string name = text::quote(path);
    const int fd = ::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return std::unexpected(name + ": " + std::strerror(errno));
    std::string content;
    {
        struct stat status {};
        if (tool::sys::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
            const int error = errno;
            ::close(fd);
            if (status.st_mode != 0 && !S_ISREG(status.st_mode)) return std::unexpected(name + " is not a regular file");
            return std::unexpected(name + ": " + std::strerror(error));
        }
        char buffer[kChunk];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                const int error = errno;
                ::close(fd);
                return std::unexpected(name + ": " + std::strerror(error));
            }
            if (n == 0) break;
            content.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fd);
    }
    std::string expected = sha256Hex(std::string_view());
    std::size_t count = 0;
    for (std::size_t at = 0; at < content.size();) {
        const std::string where = name + " line " + std::to_string(count + 1) + ": ";
        const std::size_t feed = content.find('\n', at);
        if (feed == std::string::npos) return std::unexpected(where + "no line feed at the end");
        const std::string_view line = std::string_view(content).substr(at, feed - at);
        const std::size_t tail = kPrevField.size() + kHexDigits + 2;  // the field, the digits, "}
        if (line.size() < tail || line.substr(line.size() - tail, kPrevField.size()) != kPrevField ||
            !line.ends_with("\"}"))
            return std::unexpected(where + "no prev at the end of the line");
        const std::string_view prev = line.substr(line.size() - kHexDigits - 2, kHexDigits);
        if (prev != expected)
            return std::unexpected(where + (count == 0 ? std::string("prev is not that of the first line (the SHA-256 of nothing)")
                                                       : "prev does not match line " + std::to_string(count)));
        expected = sha256Hex(line);
        ++count;
        at = feed + 1;
    }
    return count;
}

}  // namespace keysplit::custody
