// Writing a set of files that hold secrets, all of them or none: the forms that carry one
// component each to its custodian.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "keysplit/secret_bytes.hpp"

namespace keysplit::custody {

// One file to write: its name in the directory (a plain name, no slash) and its content.
struct FormFile {
    std::string name;
    SecretBytes content;
};

// How the content reaches a file: write(2) unless a test puts a failing one in its place.
using WriteCall = std::function<ssize_t(int fd, const void* data, std::size_t size)>;

// What a caller adds to the writing of a set.
struct FormSteps {
    WriteCall write;  // empty: write(2)
    // Run once every file has its name, with their paths as writeFormFiles returns them, before
    // the set is final: the report that names the files, which belongs to the set, so that a
    // termination signal finds either the files and the whole report or nothing; and before
    // it the ceremony record, so that forms and record go together. Its failure (one line)
    // removes every file of the set again and is returned. Empty: nothing to do.
    std::function<std::expected<void, std::string>(std::span<const std::string> paths)> finish;
};

// Writes every file of `files` into the directory `dir`, or none of them.
//
// Nothing is ever written over: when a name is taken in `dir` (by any kind of file, a
// symbolic link included, which is never followed), nothing is written at all. Each file is
// created new under a temporary name in `dir` (O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600 whatever
// the umask), written in full and synced; only once all are, each gets its name by link(2)
// (or renameat2 with RENAME_NOREPLACE where the file system has no hard links), which fails
// rather than replace a file that appeared meanwhile; then the directory is synced, and
// steps.finish runs. On any failure every file this call made is removed again, so that no
// file of the set is left, whole or in part. From the first file made until the call is over,
// SIGINT, SIGTERM, SIGHUP, SIGQUIT and SIGPIPE wait, and SIGXFSZ is ignored: a file-size
// limit fails the write it meets (EFBIG, "File too large") and the set is removed.
//
// Returns the path of each file in the order given: `dir` as written, a slash unless it ends
// with one, and the name; quoted (text::quote) if it holds a control character, so that it
// always prints as one line. On failure returns one line naming the path concerned and the
// system's reason, e.g. "cannot write form forms/B.txt: No space left on device" or
// "cannot write forms in forms: No such file or directory".
std::expected<std::vector<std::string>, std::string> writeFormFiles(std::string_view dir,
                                                                    std::span<const FormFile> files);
std::expected<std::vector<std::string>, std::string> writeFormFiles(std::string_view dir,
                                                                    std::span<const FormFile> files,
                                                                    const FormSteps& steps);

// Judges, before any secret is asked for, whether writeFormFiles could write files named
// `names` into `dir`: the directory exists, is one, the process may make files in it, and
// none of the names is taken. Fails with the line writeFormFiles would give ("cannot write
// forms in forms: Permission denied", "cannot write form forms/A.txt: File exists"). The
// writer judges all this again when it writes.
std::expected<void, std::string> checkFormDirectory(std::string_view dir, std::span<const std::string> names);

}  // namespace keysplit::custody
