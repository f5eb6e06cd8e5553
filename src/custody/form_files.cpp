#include "custody/form_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

#include "custody/file_set.hpp"
#include "keysplit/part_code.hpp"
#include "text/quote.hpp"
#include "tool/descriptor.hpp"
#include "tool/held_signals.hpp"
#include "tool/system_calls.hpp"

namespace keysplit::custody {
namespace {

// Tries of a fresh temporary name when one is taken.
constexpr int kNameTries = 8;

// A path as a message shows it: as it is, unless it holds a control character.
std::string shown(const std::string& path) {
    for (const char c : path)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return text::quote(path);
    return path;
}

std::string failure(std::string_view what, const std::string& path, int error) {
    return std::string(what) + " " + shown(path) + ": " + std::strerror(error);
}

// What a call has made in the directory so far, removed again unless the call succeeds.
class Made {
public:
    explicit Made(int dir) noexcept : dir_(dir) {}
    Made(const Made&) = delete;
    Made& operator=(const Made&) = delete;
    ~Made() {
        if (kept_ || names_.empty()) return;
        for (const auto& name : names_) tool::sys::unlinkat(dir_, name.c_str(), 0);
        tool::sys::fsync(dir_);
    }
    void add(std::string name) { names_.push_back(std::move(name)); }
    void forget(const std::string& name) { std::erase(names_, name); }
    void keep() noexcept { kept_ = true; }

private:
    int dir_;
    std::vector<std::string> names_;
    bool kept_ = false;
};

// The descriptors of a set's unnamed files, closed when it ends: a file never named goes
// with its last descriptor, and with the process however it ends.
class UnnamedFiles {
public:
    UnnamedFiles() = default;
    UnnamedFiles(const UnnamedFiles&) = delete;
    UnnamedFiles& operator=(const UnnamedFiles&) = delete;
    ~UnnamedFiles() {
        for (const int fd : fds_)
            if (fd >= 0) tool::sys::close(fd);
    }
    void add(int fd) { fds_.push_back(fd); }
    int at(std::size_t i) const { return fds_[i]; }
    // Closes the i-th now: 0, or errno.
    int close(std::size_t i) {
        const int fd = std::exchange(fds_[i], -1);
        return tool::sys::close(fd) == 0 ? 0 : errno;
    }

private:
    std::vector<int> fds_;
};

Place formPlace(std::string_view dir) {
    std::string prefix(dir);
    if (!prefix.ends_with('/')) prefix += '/';
    return Place{.dir = std::string(dir),
                 .shownDir = std::string(dir),
                 .prefix = std::move(prefix),
                 .file = "cannot write form",
                 .directory = "cannot write forms in",
                 .leftovers =
                     "it holds hidden temporary forms of an interrupted run, which may hold components and "
                     "should be destroyed",
                 .what = "the forms are",
                 .removed = "no form was kept"};
}

std::string directoryFailure(const Place& place, int error) {
    return failure(place.directory, place.shownDir, error);
}

// The random part of a temporary name: 12 hexadecimal digits.
constexpr std::size_t kRandomDigits = 12;

// ".A.txt.<12 random hex digits>": hidden, and in the same directory, so that giving it its
// final name is a link, never a copy.
std::expected<std::string, int> temporaryName(std::string_view name) {
    std::array<std::uint8_t, kRandomDigits / 2> random{};
    if (!systemRandom(random)) return std::unexpected(EIO);
    std::string tmp = "." + std::string(name) + ".";
    for (const auto b : random) {
        tmp += "0123456789abcdef"[b >> 4];
        tmp += "0123456789abcdef"[b & 15];
    }
    return tmp;
}

// Whether `entry` is a temporary name the writer gives: that of a form, ".X.txt.<digits>" or
// ".X.txt.asc.<digits>" (X a capital letter), or that of one of `names`.
bool isTemporaryName(std::string_view entry, std::span<const std::string> names) {
    if (entry.size() < kRandomDigits + 3 || entry.front() != '.') return false;
    const std::string_view digits = entry.substr(entry.size() - kRandomDigits);
    for (const char c : digits)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    if (entry[entry.size() - kRandomDigits - 1] != '.') return false;
    const std::string_view base = entry.substr(1, entry.size() - kRandomDigits - 2);
    if (base.size() > 1 && base[0] >= 'A' && base[0] <= 'Z' &&
        (base.substr(1) == ".txt" || base.substr(1) == ".txt.asc"))
        return true;
    for (const std::string& name : names)
        if (base == name) return true;
    return false;
}

// The temporary names in the directory `dirFd`, in order, or errno.
std::expected<std::vector<std::string>, int> temporaryNamesIn(int dirFd, std::span<const std::string> names) {
    // A descriptor of its own, read from the start.
    const tool::Descriptor listed(tool::sys::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
    if (listed.get() < 0) return std::unexpected(errno);
    std::vector<std::string> found;
    alignas(8) std::array<char, 8192> buffer{};
    for (;;) {
        const ssize_t n = tool::sys::getdents64(listed.get(), buffer.data(), buffer.size());
        if (n < 0) return std::unexpected(errno);
        if (n == 0) break;
        // Each entry: inode (8 bytes), offset (8), its length (2), type (1), the name with its NUL.
        for (std::size_t at = 0; at < static_cast<std::size_t>(n);) {
            std::uint16_t length = 0;
            std::memcpy(&length, buffer.data() + at + 16, sizeof length);
            const std::string_view entry(buffer.data() + at + 19);
            if (isTemporaryName(entry, names)) found.emplace_back(entry);
            at += length;
        }
    }
    // In order, so that the line naming them is the same every time: few, sorted by hand.
    for (std::size_t i = 1; i < found.size(); ++i)
        for (std::size_t j = i; j > 0 && found[j] < found[j - 1]; --j) found[j].swap(found[j - 1]);
    return found;
}

// The failure line for what in the directory `dirFd` refuses a set named `names`, or
// nothing: the directory open to others (outputFolderRefusal); hidden temporary files an
// interrupted run left, all of them named; else the first of `names` that is taken, by any
// kind of file.
std::optional<std::string> refusal(int dirFd, const Place& place, std::span<const std::string> names) {
    if (auto open = outputFolderRefusal(dirFd, shown(place.dir)))
        return std::string(place.directory) + " " + shown(place.dir) + ": " + *open;
    auto leftovers = temporaryNamesIn(dirFd, names);
    if (!leftovers) return directoryFailure(place, leftovers.error());
    if (!leftovers->empty()) {
        std::string line =
            std::string(place.directory) + " " + shown(place.shownDir) + ": " + std::string(place.leftovers) + ": ";
        for (std::size_t i = 0; i < leftovers->size(); ++i)
            line += (i == 0 ? "" : ", ") + shown(place.prefix + (*leftovers)[i]);
        return line;
    }
    for (const std::string& name : names) {
        struct stat st;
        if (tool::sys::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            std::string line = failure(place.file, place.prefix + name, EEXIST);
            // A file such as the writer makes: the first of a set whose run was killed while
            // naming them, perhaps.
            if (S_ISREG(st.st_mode)) line += " (an interrupted run may have left it)";
            return line;
        }
        if (errno != ENOENT) return failure(place.file, place.prefix + name, errno);
    }
    return std::nullopt;
}

// Writes all of `content` to `fd` and syncs it: 0, or errno.
int fill(int fd, const SecretBytes& content, const WriteCall& write) {
    if (tool::sys::fchmod(fd, 0600) != 0) return errno;  // whatever the umask
    std::size_t at = 0;
    while (at < content.size()) {
        const ssize_t n = write(fd, content.data() + at, content.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return ENOSPC;
        at += static_cast<std::size_t>(n);
    }
    return tool::sys::fsync(fd) != 0 ? errno : 0;
}

// How a set was written: its failure line, if any; or why the directory cannot take unnamed
// files, found before anything was named, when `unusable` is set.
struct Outcome {
    std::string failure;
    std::string unusable;
};

// Gives the unnamed file `fd` the name `name` in `dir`: 0, or errno (EEXIST when the name is
// taken, a link included, which is not followed).
int nameUnnamed(int dir, int fd, const std::string& name) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (tool::sys::linkat(AT_FDCWD, self.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    const int error = errno;
    if (error != ENOENT) return error;
    // Without /proc: by the descriptor itself, which older kernels allow only to a process
    // that may read any file.
    if (tool::sys::linkat(fd, "", dir, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
    return errno == EEXIST ? EEXIST : error;
}

// Writes the set as unnamed files and names them.
Outcome writeUnnamed(int dir, const Place& place, std::span<const FormFile> files, std::span<const std::string> paths,
                     const WriteCall& write, Made& made) {
    UnnamedFiles unnamed;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const int fd = tool::sys::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
        if (fd < 0) {
            // EISDIR: a kernel that has no O_TMPFILE.
            if (i == 0 && (errno == EOPNOTSUPP || errno == EISDIR))
                return {
                    .failure = {},
                    .unusable = "the file system of " + shown(place.dir) + " cannot make unnamed files (O_TMPFILE)"};
            return {.failure = failure(place.file, paths[i], errno), .unusable = {}};
        }
        unnamed.add(fd);
        if (const int error = fill(fd, files[i].content, write); error != 0)
            return {.failure = failure(place.file, paths[i], error), .unusable = {}};
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
        const int error = nameUnnamed(dir, unnamed.at(i), files[i].name);
        if (error == ENOENT && i == 0 && tool::sys::faccessat(AT_FDCWD, "/proc/self/fd", X_OK, 0) != 0)
            return {.failure = {}, .unusable = "unnamed files cannot be given a name without /proc"};
        if (error != 0) return {.failure = failure(place.file, paths[i], error), .unusable = {}};
        made.add(files[i].name);
        if (const int closed = unnamed.close(i); closed != 0)
            return {.failure = failure(place.file, paths[i], closed), .unusable = {}};
    }
    return {};
}

// Creates, writes and syncs one file under a temporary name; returns that name or errno.
std::expected<std::string, int> writeTemporary(int dir, const FormFile& file, const WriteCall& write, Made& made) {
    for (int attempt = 0; attempt < kNameTries; ++attempt) {
        auto tmp = temporaryName(file.name);
        if (!tmp) return std::unexpected(tmp.error());
        tool::Descriptor fd(
            tool::sys::openat(dir, tmp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.get() < 0) {
            if (errno == EEXIST) continue;
            return std::unexpected(errno);
        }
        made.add(*tmp);
        if (const int error = fill(fd.get(), file.content, write); error != 0) return std::unexpected(error);
        if (fd.close() != 0) return std::unexpected(errno);
        return std::move(*tmp);
    }
    return std::unexpected(EEXIST);
}

// Gives the file `tmp` the name `name` without ever replacing a file of that name.
int giveName(int dir, const std::string& tmp, const std::string& name, Made& made) {
    if (tool::sys::linkat(dir, tmp.c_str(), dir, name.c_str(), 0) == 0) {
        made.add(name);
        if (tool::sys::unlinkat(dir, tmp.c_str(), 0) != 0) return errno;
        made.forget(tmp);
        return 0;
    }
    if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) return errno;
    // No hard links here (vfat, some network file systems): a rename that will not replace.
    if (tool::sys::renameat2(dir, tmp.c_str(), dir, name.c_str(), RENAME_NOREPLACE) != 0) return errno;
    made.forget(tmp);
    made.add(name);
    return 0;
}

// Writes the set under temporary names, then names them.
std::string writeUnderTemporaryNames(int dir, const Place& place, std::span<const FormFile> files,
                                     std::span<const std::string> paths, const WriteCall& write, Made& made) {
    std::vector<std::string> temporaries;
    for (std::size_t i = 0; i < files.size(); ++i) {
        auto tmp = writeTemporary(dir, files[i], write, made);
        if (!tmp) return failure(place.file, paths[i], tmp.error());
        temporaries.push_back(std::move(*tmp));
    }
    for (std::size_t i = 0; i < files.size(); ++i)
        if (const int error = giveName(dir, temporaries[i], files[i].name, made); error != 0)
            return failure(place.file, paths[i], error);
    return {};
}

int openDirectory(const std::string& dir) {
    return tool::sys::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace

std::optional<std::string> outputFolderRefusal(int dirFd, const std::string& shownDir) {
    struct stat st {};
    if (tool::sys::fstat(dirFd, &st) != 0) return std::nullopt;  // judged again by what follows
    // Sticky (as /tmp): others can neither remove nor rename what is written there, and the
    // writer never writes over a name that exists.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0) return std::nullopt;
    std::string mode;  // four octal digits, as chmod takes them
    for (int shift = 9; shift >= 0; shift -= 3) mode += static_cast<char>('0' + ((st.st_mode >> shift) & 7));
    return std::string("it can be written by its group or others (mode ") + mode +
           "), who could swap or take away what is written there; make it private: chmod go-w " + shownDir;
}

std::string failureLine(std::string_view what, const std::string& path, int error) {
    return failure(what, path, error);
}

std::expected<void, std::string> checkFileSet(const Place& place, std::span<const std::string> names) {
    const tool::Descriptor dirFd(openDirectory(place.dir));
    if (dirFd.get() < 0) return std::unexpected(directoryFailure(place, errno));
    // As the process itself (its effective ids) would be let in to make a file there.
    if (tool::sys::faccessat(dirFd.get(), ".", W_OK | X_OK, AT_EACCESS) != 0)
        return std::unexpected(directoryFailure(place, errno));
    if (auto refused = refusal(dirFd.get(), place, names)) return std::unexpected(std::move(*refused));
    return {};
}

std::expected<std::vector<std::string>, std::string> writeFileSet(const Place& place, std::span<const FormFile> files,
                                                                  const FormSteps& steps) {
    const WriteCall write =
        steps.write ? steps.write : [](int fd, const void* data, std::size_t size) { return ::write(fd, data, size); };
    std::vector<std::string> paths;
    std::vector<std::string> names;
    for (const auto& file : files) {
        paths.push_back(place.prefix + file.name);
        names.push_back(file.name);
    }

    const tool::Descriptor dirFd(openDirectory(place.dir));
    if (dirFd.get() < 0) return std::unexpected(directoryFailure(place, errno));

    // Refuse the whole set before anything is made when any name is taken, or when an
    // interrupted run left files behind.
    if (auto refused = refusal(dirFd.get(), place, names)) return std::unexpected(std::move(*refused));

    // SIGPIPE with them: a report that meets a closed pipe fails as a write (EPIPE) first.
    const tool::HeldSignals held;
    Made made(dirFd.get());
    const Outcome unnamed = writeUnnamed(dirFd.get(), place, files, paths, write, made);
    if (!unnamed.failure.empty()) return std::unexpected(unnamed.failure);
    if (!unnamed.unusable.empty()) {
        if (steps.notice)
            steps.notice(unnamed.unusable + ": " + std::string(place.what) +
                         " written under hidden temporary names, which a run killed meanwhile leaves behind");
        if (auto failed = writeUnderTemporaryNames(dirFd.get(), place, files, paths, write, made); !failed.empty())
            return std::unexpected(std::move(failed));
    }
    if (tool::sys::fsync(dirFd.get()) != 0) return std::unexpected(directoryFailure(place, errno));
    for (auto& path : paths) path = shown(path);
    // A run stopped meanwhile (a signal held, memory run out) keeps no file of the set.
    if (const auto stop = tool::RunHold::stopped())
        return std::unexpected(stop->line() + "; " + std::string(place.removed));
    if (steps.finish)
        if (auto finished = steps.finish(paths); !finished) return std::unexpected(std::move(finished.error()));
    made.keep();
    return paths;
}

std::expected<void, std::string> checkFormDirectory(std::string_view dir, std::span<const std::string> names) {
    return checkFileSet(formPlace(dir), names);
}

std::expected<std::vector<std::string>, std::string> writeFormFiles(std::string_view dir,
                                                                    std::span<const FormFile> files) {
    return writeFormFiles(dir, files, FormSteps{});
}

std::expected<std::vector<std::string>, std::string> writeFormFiles(std::string_view dir,
                                                                    std::span<const FormFile> files,
                                                                    const FormSteps& steps) {
    return writeFileSet(formPlace(dir), files, steps);
}

}  // namespace keysplit::custody
