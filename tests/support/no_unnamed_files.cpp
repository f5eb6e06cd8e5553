// Preloaded (LD_PRELOAD) into a program, makes every directory look like one on a file
// system that cannot make unnamed files, as vfat or an older NFS: an openat with O_TMPFILE
// fails with EOPNOTSUPP. Every other call goes on to the C library's.
#include <dlfcn.h>
#include <fcntl.h>

#include <cerrno>
#include <cstdarg>

namespace {

using OpenAt = int (*)(int, const char*, int, ...);

int refuseUnnamed(const char* name, int dir, const char* path, int flags, va_list list) {
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) mode = static_cast<mode_t>(va_arg(list, int));
    if ((flags & O_TMPFILE) == O_TMPFILE) {
        errno = EOPNOTSUPP;
        return -1;
    }
    const auto real = reinterpret_cast<OpenAt>(::dlsym(RTLD_NEXT, name));
    return real(dir, path, flags, mode);
}

}  // namespace

// The C library has both names; a program built with 64-bit file offsets on a 32-bit system
// calls the second.
extern "C" int openat(int dir, const char* path, int flags, ...) {
    va_list list;
    va_start(list, flags);
    const int result = refuseUnnamed("openat", dir, path, flags, list);
    va_end(list);
    return result;
}

extern "C" int openat64(int dir, const char* path, int flags, ...) {
    va_list list;
    va_start(list, flags);
    const int result = refuseUnnamed("openat64", dir, path, flags, list);
    va_end(list);
    return result;
}
