#include "custody/form_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>

#include "keysplit/part_code.hpp"
#include "text/quote.hpp"
#include "tool/descriptor.hpp"
#include "tool/system_calls.hpp"

namespace keysplit::custody {
namespace {

// Tries of a fresh temporary name when one is taken.
constexpr int kNameTries = 8;

std::string joinPath(std::string_view dir, std::string_view name) {
    std::string path(dir);
    if (!path.ends_with('/')) path += '/';
    path += name;
    return path;
}

// A path as a message shows it: as it is, unless it holds a control character.
std::string shown(const std::string& path) {
    for (const char c : path)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return text::quote(path);
    return path;
}

std::string failure(std::string_view what, const std::string& path, int error) {
    return std::string(what) + " " + shown(path) + ": " + std::strerror(error);
}

// Holds the termination signals back while it lives; those that arrive meanwhile are
// delivered once it ends.
class SignalsHeld {
public:
    SignalsHeld() noexcept {
        sigset_t held;
        sigemptyset(&held);
        for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&held, s);
        sigprocmask(SIG_BLOCK, &held, &before_);
    }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;
    ~SignalsHeld() { sigprocmask(SIG_SETMASK, &before_, nullptr); }

private:
    sigset_t before_;
};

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

// ".A.txt.<12 random hex digits>": hidden, and in the same directory, so that giving it its
// final name is a link, never a copy.
std::expected<std::string, int> temporaryName(std::string_view name) {
    std::array<std::uint8_t, 6> random{};
    if (!systemRandom(random)) return std::unexpected(EIO);
    std::string tmp = "." + std::string(name) + ".";
    for (const auto b : random) {
        tmp += "0123456789abcdef"[b >> 4];
        tmp += "0123456789abcdef"[b & 15];
    }
    return tmp;
}

// Creates, writes and syncs one file under a temporary name; returns that name or errno.
std::expected<std::string, int> writeTemporary(int dir, const FormFile& file, const WriteCall& write, Made& made) {
    for (int attempt = 0; attempt < kNameTries; ++attempt) {
        auto tmp = temporaryName(file.name);
        if (!tmp) return std::unexpected(tmp.error());
        tool::Descriptor fd(tool::sys::openat(dir, tmp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.get() < 0) {
            if (errno == EEXIST) continue;
            return std::unexpected(errno);
        }
        made.add(*tmp);
        if (tool::sys::fchmod(fd.get(), 0600) != 0) return std::unexpected(errno);  // whatever the umask
        std::size_t at = 0;
        while (at < file.content.size()) {
            const ssize_t n = write(fd.get(), file.content.data() + at, file.content.size() - at);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return std::unexpected(errno);
            if (n == 0) return std::unexpected(ENOSPC);
            at += static_cast<std::size_t>(n);
        }
        if (tool::sys::fsync(fd.get()) != 0 || fd.close() != 0) return std::unexpected(errno);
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

}  // namespace

std::expected<std::vector<std::string>, std::string> writeFormFiles(std::string_view dir,
                                                                    std::span<const FormFile> files) {
    return writeFormFiles(dir, files,
                          [](int fd, const void* data, std::size_t size) { return ::write(fd, data, size); });
}

std::expected<std::vector<std::string>, std::string> writeFormFiles(std::string_view dir,
                                                                    std::span<const FormFile> files,
                                                                    const WriteCall& write) {
    return writeFormFiles(dir, files, write, nullptr);
}

std::expected<std::vector<std::string>, std::string> writeFormFiles(std::string_view dir,
                                                                    std::span<const FormFile> files,
                                                                    const WriteCall& write, const FinishCall& finish) {
    std::vector<std::string> paths;
    for (const auto& file : files) paths.push_back(joinPath(dir, file.name));

    const std::string dirPath(dir);
    tool::Descriptor dirFd(::open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirFd.get() < 0) return std::unexpected(failure("cannot write forms in", dirPath, errno));

    // Refuse the whole set before anything is made when any name is taken.
    for (std::size_t i = 0; i < files.size(); ++i) {
        struct stat st;
        if (tool::sys::fstatat(dirFd.get(), files[i].name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            return std::unexpected(failure("cannot write form", paths[i], EEXIST));
        if (errno != ENOENT) return std::unexpected(failure("cannot write form", paths[i], errno));
    }

    const SignalsHeld held;
    Made made(dirFd.get());
    std::vector<std::string> temporaries;
    for (std::size_t i = 0; i < files.size(); ++i) {
        auto tmp = writeTemporary(dirFd.get(), files[i], write, made);
        if (!tmp) return std::unexpected(failure("cannot write form", paths[i], tmp.error()));
        temporaries.push_back(std::move(*tmp));
    }
    for (std::size_t i = 0; i < files.size(); ++i)
        if (const int error = giveName(dirFd.get(), temporaries[i], files[i].name, made); error != 0)
            return std::unexpected(failure("cannot write form", paths[i], error));
    if (tool::sys::fsync(dirFd.get()) != 0) return std::unexpected(failure("cannot write forms in", dirPath, errno));
    for (auto& path : paths) path = shown(path);
    if (finish)
        if (auto finished = finish(paths); !finished) return std::unexpected(std::move(finished.error()));
    made.keep();
    return paths;
}

}  // namespace keysplit::custody
