// One output file of a destination, written by the forms' writer as a set of one.
#include <cerrno>
#include <string>
#include <utility>

#include "custody/file_set.hpp"
#include "custody/form_files.hpp"

namespace keysplit::custody {
namespace {

// The place of the output file at `path`, and its name; the name is empty when the path ends
// in a directory.
std::pair<Place, std::string> outputPlace(std::string_view path) {
    const auto slash = path.rfind('/');
    std::string prefix(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1));
    std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
    if (name == "." || name == "..") name.clear();
    std::string dir = prefix.empty() ? std::string(".") : prefix;
    return {Place{.dir = std::move(dir),
                  .shownDir = std::string(path),
                  .prefix = std::move(prefix),
                  .file = "cannot write",
                  .directory = "cannot write",
                  .leftovers = "its directory holds hidden temporary files of an interrupted run, which may hold key "
                               "material and should be destroyed",
                  .what = "the file is",
                  .removed = "the file was not kept"},
            std::move(name)};
}

}  // namespace

std::expected<void, std::string> checkOutputFile(std::string_view path) {
    const auto [place, name] = outputPlace(path);
    if (name.empty()) return std::unexpected(failureLine(place.file, std::string(path), EISDIR));
    const std::string names[] = {name};
    return checkFileSet(place, names);
}

std::expected<std::string, std::string> writeOutputFile(std::string_view path, SecretBytes content,
                                                        const FormSteps& steps) {
    const auto [place, name] = outputPlace(path);
    if (name.empty()) return std::unexpected(failureLine(place.file, std::string(path), EISDIR));
    const FormFile files[] = {FormFile{.name = name, .content = std::move(content)}};
    auto written = writeFileSet(place, files, steps);
    if (!written) return std::unexpected(std::move(written.error()));
    return std::move(written->front());
}

}  // namespace keysplit::custody
