// The writer under writeFormFiles, for the kinds of set the custody layer writes: where a set
// goes and how its messages name what it writes. Not for the programs: they use
// form_files.hpp.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "custody/form_files.hpp"

namespace keysplit::custody {

struct Place {
    std::string dir;             // the directory to open
    std::string shownDir;        // what a failure of the directory names: it, or the one file
    std::string prefix;          // what goes before a file's name in its path
    std::string_view file;       // the start of a file's failure line: "cannot write form"
    std::string_view directory;  // the start of the directory's: "cannot write forms in"
    std::string_view leftovers;  // what the hidden files an interrupted run left are, and why they matter
    std::string_view what;       // what the notice says is written: "the forms are"
    std::string_view removed;    // what a run stopped meanwhile says: "no form was kept"
};

// writeFormFiles and checkFormDirectory, for any place.
std::expected<std::vector<std::string>, std::string> writeFileSet(const Place& place, std::span<const FormFile> files,
                                                                  const FormSteps& steps);
std::expected<void, std::string> checkFileSet(const Place& place, std::span<const std::string> names);

// Whether the open directory `dirFd` may take a ceremony's output: nothing when it may, or
// the reason it may not, naming it as `shownDir`: writable by its group or others without
// the sticky bit (a sticky directory such as /tmp is taken: others can neither remove nor
// rename what is written there), "it can be written by its group or others (mode 0777), who
// could swap or take away what is written there; make it private: chmod go-w forms".
std::optional<std::string> outputFolderRefusal(int dirFd, const std::string& shownDir);

// "<what> <path>: <the system's reason for error>", the path quoted if it holds a control
// character.
std::string failureLine(std::string_view what, const std::string& path, int error);

}  // namespace keysplit::custody
