// The system calls the programs make beyond plain reads and writes, in one place: thin
// wrappers over the C library's functions, with their arguments, results and errno. Code
// above the tool layer calls these rather than the C library directly, so that what the
// programs ask of the kernel can be read (and, in tests, replaced) in one file.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstddef>
#include <ctime>

namespace keysplit::tool::sys {

inline int openat(int dir, const char* path, int flags, mode_t mode) noexcept {
    return ::openat(dir, path, flags, mode);
}
// open(2), relative to the working directory.
inline int open(const char* path, int flags, mode_t mode = 0) noexcept {
    return openat(AT_FDCWD, path, flags, mode);
}
inline int close(int fd) noexcept {
    return ::close(fd);
}
// Sends `signal` to the calling thread; async-signal-safe.
inline int raise(int signal) noexcept {
    return ::raise(signal);
}
// The descriptor flags of `fd` (fcntl F_GETFD): -1 with EBADF when it is not open.
inline int descriptorFlags(int fd) noexcept {
    return ::fcntl(fd, F_GETFD);
}
inline int fchmod(int fd, mode_t mode) noexcept {
    return ::fchmod(fd, mode);
}
inline int fsync(int fd) noexcept {
    return ::fsync(fd);
}
inline int fstatat(int dir, const char* path, struct stat* status, int flags) noexcept {
    return ::fstatat(dir, path, status, flags);
}
inline int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) noexcept {
    return ::linkat(fromDir, from, toDir, to, flags);
}
inline int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) noexcept {
    return ::renameat2(fromDir, from, toDir, to, flags);
}
// With AT_EACCESS as its flag, judged by the effective ids.
inline int faccessat(int dir, const char* path, int mode, int flags) noexcept {
    return ::faccessat(dir, path, mode, flags);
}
inline int unlinkat(int dir, const char* path, int flags) noexcept {
    return ::unlinkat(dir, path, flags);
}
// Reads entries of the open directory `fd` into `buffer` (struct dirent64 records); returns
// the bytes read, 0 at its end.
inline ssize_t getdents64(int fd, void* buffer, std::size_t size) noexcept {
    return ::getdents64(fd, buffer, size);
}
inline int fstat(int fd, struct stat* status) noexcept {
    return ::fstat(fd, status);
}
inline uid_t geteuid() noexcept {
    return ::geteuid();
}
// Whether `signal` is pending for the thread.
inline bool signalPending(int signal) noexcept {
    sigset_t pending;
    if (::sigpending(&pending) != 0) return false;
    return ::sigismember(&pending, signal) == 1;
}
// The signals pending for the thread, as a mask: bit n-1 for signal n (1 to 64).
inline unsigned long long pendingSignals() noexcept {
    sigset_t set;
    if (::sigpending(&set) != 0) return 0;
    unsigned long long pending = 0;
    for (int signal = 1; signal <= 64; ++signal)
        if (::sigismember(&set, signal) == 1) pending |= 1ULL << (signal - 1);
    return pending;
}
// Takes `signal` off the thread's pending signals without its action, waiting for nothing;
// returns its number, or -1 (EAGAIN) when it was not pending.
inline int takePendingSignal(int signal) noexcept {
    sigset_t set;
    ::sigemptyset(&set);
    ::sigaddset(&set, signal);
    const struct timespec none {};
    return ::sigtimedwait(&set, nullptr, &none);
}
inline int flock(int fd, int operation) noexcept {
    return ::flock(fd, operation);
}
inline ssize_t pread(int fd, void* buffer, std::size_t size, off_t offset) noexcept {
    return ::pread(fd, buffer, size, offset);
}
inline int ftruncate(int fd, off_t length) noexcept {
    return ::ftruncate(fd, length);
}
inline int uname(struct utsname* name) noexcept {
    return ::uname(name);
}
// The process group in the foreground of the terminal `fd`, or -1.
inline pid_t tcgetpgrp(int fd) noexcept {
    return ::tcgetpgrp(fd);
}
inline pid_t getpgrp() noexcept {
    return ::getpgrp();
}
// Seconds since the epoch, UTC.
inline std::time_t now() noexcept {
    return ::time(nullptr);
}

}  // namespace keysplit::tool::sys
