// System calls that only some runs make (writing forms, judging a terminal's foreground),
// made through syscall(2), which the programs import anyway. Each function of the C library
// that a program imports is one more symbol for the dynamic linker to look up at every start
// (the programs are linked with immediate binding), about 600 instructions each, whether the
// run calls it or not. Same arguments, results and errno as the C library's functions.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <ctime>

namespace keysplit::tool::sys {

inline int openat(int dir, const char* path, int flags, mode_t mode) noexcept {
    return static_cast<int>(::syscall(SYS_openat, dir, path, flags, mode));
}
// open(2), relative to the working directory.
inline int open(const char* path, int flags, mode_t mode = 0) noexcept {
    return openat(AT_FDCWD, path, flags, mode);
}
inline int close(int fd) noexcept {
    return static_cast<int>(::syscall(SYS_close, fd));
}
// Sends `signal` to the calling thread, as raise(3) does; async-signal-safe.
inline int raise(int signal) noexcept {
    return static_cast<int>(::syscall(SYS_tgkill, ::getpid(), ::gettid(), signal));
}
// The descriptor flags of `fd` (fcntl F_GETFD): -1 with EBADF when it is not open.
inline int descriptorFlags(int fd) noexcept {
    return static_cast<int>(::syscall(SYS_fcntl, fd, F_GETFD));
}
inline int fchmod(int fd, mode_t mode) noexcept {
    return static_cast<int>(::syscall(SYS_fchmod, fd, mode));
}
inline int fsync(int fd) noexcept {
    return static_cast<int>(::syscall(SYS_fsync, fd));
}
inline int fstatat(int dir, const char* path, struct stat* status, int flags) noexcept {
    return static_cast<int>(::syscall(SYS_newfstatat, dir, path, status, flags));
}
inline int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) noexcept {
    return static_cast<int>(::syscall(SYS_linkat, fromDir, from, toDir, to, flags));
}
inline int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) noexcept {
    return static_cast<int>(::syscall(SYS_renameat2, fromDir, from, toDir, to, flags));
}
// With AT_EACCESS as its flag, judged by the effective ids; where the kernel has no
// faccessat2 (before Linux 5.8), by the real ids, which differ only in a set-id program.
inline int faccessat(int dir, const char* path, int mode, int flags) noexcept {
    const long result = ::syscall(SYS_faccessat2, dir, path, mode, flags);
    if (result == 0 || errno != ENOSYS) return static_cast<int>(result);
    return static_cast<int>(::syscall(SYS_faccessat, dir, path, mode));
}
inline int unlinkat(int dir, const char* path, int flags) noexcept {
    return static_cast<int>(::syscall(SYS_unlinkat, dir, path, flags));
}
// Reads entries of the open directory `fd` into `buffer` (struct linux_dirent64 records);
// returns the bytes read, 0 at its end.
inline ssize_t getdents64(int fd, void* buffer, std::size_t size) noexcept {
    return static_cast<ssize_t>(::syscall(SYS_getdents64, fd, buffer, size));
}
inline int fstat(int fd, struct stat* status) noexcept {
    return static_cast<int>(::syscall(SYS_fstat, fd, status));
}
inline uid_t geteuid() noexcept {
    return static_cast<uid_t>(::syscall(SYS_geteuid));
}
// Whether `signal` is pending for the thread (sigpending and sigismember, which a program
// imports only for the runs that hold signals).
inline bool signalPending(int signal) noexcept {
    unsigned long long pending = 0;  // the kernel's signal set: bit n-1 for signal n
    if (::syscall(SYS_rt_sigpending, &pending, sizeof pending, 0, 0, 0, 0) != 0) return false;
    return (pending >> (signal - 1) & 1U) != 0;
}
// The signals pending for the thread, as the kernel's set: bit n-1 for signal n.
// (Six arguments, as a wrapper of syscall(2) reads them, the unused ones zero.)
inline unsigned long long pendingSignals() noexcept {
    unsigned long long pending = 0;
    if (::syscall(SYS_rt_sigpending, &pending, sizeof pending, 0, 0, 0, 0) != 0) return 0;
    return pending;
}
// Takes `signal` off the thread's pending signals without its action, waiting for nothing;
// returns its number, or -1 (EAGAIN) when it was not pending.
inline int takePendingSignal(int signal) noexcept {
    unsigned long long set = 1ULL << (signal - 1);  // the kernel's signal set
    const struct timespec none {};
    return static_cast<int>(::syscall(SYS_rt_sigtimedwait, &set, nullptr, &none, sizeof set, 0, 0));
}
inline int flock(int fd, int operation) noexcept {
    return static_cast<int>(::syscall(SYS_flock, fd, operation));
}
inline ssize_t pread(int fd, void* buffer, std::size_t size, off_t offset) noexcept {
    return static_cast<ssize_t>(::syscall(SYS_pread64, fd, buffer, size, offset));
}
inline int ftruncate(int fd, off_t length) noexcept {
    return static_cast<int>(::syscall(SYS_ftruncate, fd, length));
}
inline int uname(struct utsname* name) noexcept {
    return static_cast<int>(::syscall(SYS_uname, name));
}
// The process group in the foreground of the terminal `fd`, or -1.
inline pid_t tcgetpgrp(int fd) noexcept {
    pid_t group = -1;
    return ::syscall(SYS_ioctl, fd, TIOCGPGRP, &group) == 0 ? group : -1;
}
inline pid_t getpgrp() noexcept {
    return static_cast<pid_t>(::syscall(SYS_getpgid, 0));
}
// Seconds since the epoch, UTC.
inline std::time_t now() noexcept {
    return static_cast<std::time_t>(::syscall(SYS_time, nullptr));
}

}  // namespace keysplit::tool::sys
