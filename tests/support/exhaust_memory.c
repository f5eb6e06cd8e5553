/* Preloaded (LD_PRELOAD) into a program built without sanitizers, runs it out of memory at a
 * chosen moment: just before its Nth write(2) (KEYSPLIT_EXHAUST_AT) to the file named by
 * KEYSPLIT_EXHAUST_FILE, it lowers its address-space limit to what it maps now, with a little
 * room for its stack, and takes every block malloc still gives, so that the program's next
 * allocation finds no memory. With the ceremony record as the file and N = 2, that is the
 * moment the run writes its ending: after it delivered, before its report says so. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

static int writes;

static int is_the_file(int fd) {
    const char* want = getenv("KEYSPLIT_EXHAUST_FILE");
    char link[64], path[PATH_MAX];
    if (want == NULL) return 0;
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    if (n < 0) return 0;
    path[n] = '\0';
    return strcmp(path, want) == 0;
}

static void exhaust(void) {
    FILE* status = fopen("/proc/self/status", "r");
    char line[256];
    unsigned long kib = 0;
    while (status != NULL && fgets(line, sizeof line, status) != NULL)
        if (sscanf(line, "VmSize: %lu kB", &kib) == 1) break;
    if (status != NULL) fclose(status);
    struct rlimit limit;
    getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = (kib + 64) * 1024;
    setrlimit(RLIMIT_AS, &limit);
    for (size_t size = 1 << 20; size >= 16; size /= 2)
        while (malloc(size) != NULL) {
        }
}

ssize_t write(int fd, const void* data, size_t size) {
    static ssize_t (*real)(int, const void*, size_t);
    if (real == NULL) real = (ssize_t (*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
    const char* at = getenv("KEYSPLIT_EXHAUST_AT");
    if (at != NULL && is_the_file(fd) && ++writes == atoi(at)) exhaust();
    return real(fd, data, size);
}
