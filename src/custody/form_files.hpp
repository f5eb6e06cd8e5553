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
    // Told, in one line, when the directory's file system cannot make unnamed files and the
    // set is written under hidden temporary names instead, before the first is made: a run
    // killed then can leave them behind. Empty: nobody is told.
    std::function<void(std::string_view line)> notice = {};
};

// Writes every file of `files` into the directory `dir`, or none of them.
//
// Nothing is ever written over: when a name is taken in `dir` (by any kind of file, a
// symbolic link included, which is never followed), nothing is written at all; a regular
// file in the way is said to be perhaps a run's that was interrupted. Nor is anything
// written into a directory that holds hidden temporary files of an interrupted run (see
// checkFormDirectory). Each file is created unnamed in `dir` (O_TMPFILE, mode 0600 whatever
// the umask), written in full and synced; only once all are, each gets its name by
// linkat(2), which fails rather than replace a file that appeared meanwhile; then the
// directory is synced, and steps.finish runs. A process killed at any moment (SIGKILL, a
// power cut) so leaves no hidden file and no file in part: only whole files under their
// names, all of the set or the first ones. Where the file system has no unnamed files (or
// they cannot be named, without /proc), steps.notice is told and each file is created
// under a hidden temporary name instead (".A.txt.<12 hex digits>", O_CREAT|O_EXCL|
// O_NOFOLLOW), which gets its name by link(2) (or renameat2 with RENAME_NOREPLACE where the
// file system has no hard links). On any failure every file this call made is removed
// again, so that no file of the set is left, whole or in part. From the first file made
// until the call is over, SIGINT, SIGTERM, SIGHUP, SIGQUIT and SIGPIPE wait, and SIGXFSZ is
// ignored: a file-size limit fails the write it meets (EFBIG, "File too large") and the set
// is removed.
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
// `names` into `dir`: the directory exists, is one, the process may make files in it, none
// of the names is taken, and it holds no hidden temporary file that an interrupted run of
// either program may have left: ".X.txt.<12 hex digits>" or ".X.txt.asc.<12 hex digits>"
// for a form X, ".NAME.<12 hex digits>" for any of `names`. Fails with the line
// writeFormFiles would give ("cannot write forms in forms: Permission denied", "cannot write
// form forms/A.txt: File exists"; for leftovers, one line naming each of them). The writer
// judges all this again when it writes.
std::expected<void, std::string> checkFormDirectory(std::string_view dir, std::span<const std::string> names);

// One output file of a destination (a wrapped key, an import file), written at `path` as a
// set of one file, under the contract of writeFormFiles: new, whole or not at all, never over
// anything. Returns `path` as it prints (quoted if it holds a control character). Its
// failures name the file: "cannot write out/key.bin: File exists", "cannot write
// missing/key.bin: No such file or directory".
std::expected<std::string, std::string> writeOutputFile(std::string_view path, SecretBytes content,
                                                        const FormSteps& steps = {});

// Judges, before any secret is asked for, whether writeOutputFile could write `path`, with
// the line it would give.
std::expected<void, std::string> checkOutputFile(std::string_view path);

}  // namespace keysplit::custody
