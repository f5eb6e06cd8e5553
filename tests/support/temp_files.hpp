// A scratch directory for tests that read files, removed with everything in it at the end.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace keysplit_test {

// `text` with every `placeholder` replaced by `value`, left to right. What a replacement
// brought in is not searched again: a scratch directory's random name may itself hold the
// placeholder ("/tmp/keysplit-test-xDIRx3"), and replacing again would never end.
inline void replaceAll(std::string& text, std::string_view placeholder, std::string_view value) {
    for (std::size_t at = 0; (at = text.find(placeholder, at)) != std::string::npos; at += value.size())
        text.replace(at, placeholder.size(), value);
}

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "keysplit-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }

    // Writes `content` to a new file `name` in the directory with permission bits `mode`, and
    // returns its path.
    std::string write(std::string_view name, std::string_view content, mode_t mode = 0600) const {
        const std::string file = (path_ / name).string();
        std::filesystem::remove(file);  // a read-only one of an earlier write included
        {
            std::ofstream out(file, std::ios::binary | std::ios::trunc);
            out << content;
            if (!out) throw std::runtime_error("cannot write " + file);
        }
        if (::chmod(file.c_str(), mode) != 0) throw std::runtime_error("cannot chmod " + file);
        return file;
    }

    std::string path(std::string_view name) const { return (path_ / name).string(); }
    // The directory itself.
    std::string path() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

// The whole content of the file at `path` ("" when it can't be read).
inline std::string contentOf(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every name in the directory `dir`, hidden ones included.
inline std::set<std::string> namesIn(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

}  // namespace keysplit_test
