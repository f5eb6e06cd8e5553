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

// Writes every file of `files` into the directory `dir`, or none of them.
//
// Nothing is ever written over: when a name is taken in `dir` (by any kind of file, a
// symbolic link included, which is never followed), nothing is written at all. Each file is
// created new under a temporary name in `dir` (O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600 whatever
// the umask), written in full and synced; only once all are, each gets its name by link(2)
// (or renameat2 with RENAME_NOREPLACE where the file system has no hard links), which fails
// rather than replace a file that appeared meanwhile; then the directory is synced. On any
// failure every file this call made is removed again, so that no file of the set is left,
// whole or in part. SIGINT, SIGTERM, SIGHUP and SIGQUIT wait until the call is over.
//
// Returns the path of each file in the order given: `dir` as written, a slash unless it ends
// with one, and the name; quoted (text::quote) if it holds a control character, so that it
// always prints as one line. On failure returns one line naming the path concerned and the
// system's reason, e.g. "cannot write form forms/B.txt: No space left on device" or
// "cannot write forms in forms: No such file or directory".
std::expected<std::vector<std::string>, std::string> writeFormFiles(std::string_view dir,
                                                                    std::span<const FormFile> files);

// The same, with the content written through `write`.
std::expected<std::vector<std::string>, std::string> writeFormFiles(std::string_view dir,
                                                                    std::span<const FormFile> files,
                                                                    const WriteCall& write);

// The last step of a set, whose failure undoes it: called with the paths of the files once
// each has its name and the directory is synced, with the termination signals still held.
// When it fails (with one line), every file of the set is removed again and the call fails
// with that line. The ceremony record is written here, so that forms and record go together.
using FinishCall = std::function<std::expected<void, std::string>(std::span<const std::string> paths)>;

// The same, with `finish` as the set's last step.
std::expected<std::vector<std::string>, std::string> writeFormFiles(std::string_view dir,
                                                                    std::span<const FormFile> files,
                                                                    const WriteCall& write, const FinishCall& finish);

}  // namespace keysplit::custody
