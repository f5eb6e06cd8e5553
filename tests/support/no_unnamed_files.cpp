// Preloaded (LD_PRELOAD) into a program, makes every directory look like one on a file
// system that cannot make unnamed files, as vfat or an older NFS: an openat with O_TMPFILE
// fails with EOPNOTSUPP. The programs make that call through syscall(2), which is what this
// replaces; every other call goes on to the C library's.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstdarg>

extern "C" long syscall(long number, ...) {
    va_list list;
    va_start(list, number);
    long args[6];
    for (long& arg : args) arg = va_arg(list, long);
    va_end(list);
    if (number == SYS_openat && (args[2] & O_TMPFILE) == O_TMPFILE) {
        errno = EOPNOTSUPP;
        return -1;
    }
    static const auto real = reinterpret_cast<long (*)(long, ...)>(::dlsym(RTLD_NEXT, "syscall"));
    return real(number, args[0], args[1], args[2], args[3], args[4], args[5]);
}
