/* Times whole runs of several commands, interleaved: round after round, each command runs
 * once, so that a shared machine's drifting load falls on all of them alike. Prints each
 * command's median wall time and its ratio to the first command's.
 *   interleaved [-i FILE] ROUNDS 'command one' 'command two' ...
 * Commands are split at blanks (no quoting); standard output goes to /dev/null. With -i, every
 * run reads FILE, from its start, as standard input. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

enum { kMaxCommands = 8, kMaxWords = 64 };

static int compareDoubles(const void* a, const void* b) {
    const double x = *(const double*)a, y = *(const double*)b;
    return (x > y) - (x < y);
}

static double runOnce(char* const* words, posix_spawn_file_actions_t* actions) {
    struct timespec start, end;
    pid_t pid;
    int status;
    clock_gettime(CLOCK_MONOTONIC, &start);
    if (posix_spawn(&pid, words[0], actions, NULL, words, environ) != 0) {
        perror(words[0]);
        exit(1);
    }
    waitpid(pid, &status, 0);
    clock_gettime(CLOCK_MONOTONIC, &end);
    return (double)(end.tv_sec - start.tv_sec) * 1e3 + (double)(end.tv_nsec - start.tv_nsec) / 1e6;
}

int main(int argc, char** argv) {
    const char* self = argv[0];
    const char* input = NULL;
    if (argc > 2 && strcmp(argv[1], "-i") == 0) {
        input = argv[2];
        argv += 2;
        argc -= 2;
    }
    if (argc < 3 || argc - 2 > kMaxCommands) {
        fprintf(stderr, "usage: %s [-i FILE] ROUNDS COMMAND...\n", self);
        return 2;
    }
    const int rounds = atoi(argv[1]), commands = argc - 2;
    char* words[kMaxCommands][kMaxWords + 1];
    for (int c = 0; c < commands; ++c) {
        int n = 0;
        for (char* w = strtok(strdup(argv[c + 2]), " "); w && n < kMaxWords; w = strtok(NULL, " ")) words[c][n++] = w;
        words[c][n] = NULL;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (input) posix_spawn_file_actions_addopen(&actions, 0, input, O_RDONLY, 0);

    double* times = malloc(sizeof(double) * (size_t)(rounds * commands));
    for (int r = -rounds / 10; r < rounds; ++r) /* the first tenth warms up */
        for (int c = 0; c < commands; ++c) {
            const double t = runOnce(words[c], &actions);
            if (r >= 0) times[c * rounds + r] = t;
        }
    double first = 0;
    for (int c = 0; c < commands; ++c) {
        qsort(times + c * rounds, (size_t)rounds, sizeof(double), compareDoubles);
        const double median = times[c * rounds + rounds / 2];
        if (c == 0) first = median;
        const char* slash = strrchr(words[c][0], '/');
        printf("%-12s median %.3f ms  ratio %.2f\n", slash ? slash + 1 : words[c][0], median, median / first);
    }
    return 0;
}
