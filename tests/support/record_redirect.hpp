// Fuzzed runs write their ceremony record nowhere but in a scratch file: every value of
// -record and -check-record (in any spelling) is replaced, whatever the word's role turns out
// to be, so that no file of the machine is appended to or read.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace keysplit_test {

inline void redirectRecord(std::vector<std::string>& arguments, const std::string& scratchFile) {
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        std::string_view word = arguments[i];
        if (!word.starts_with('-')) continue;
        word.remove_prefix(word.starts_with("--") ? 2 : 1);
        const std::size_t equals = word.find('=');
        const std::string_view name = word.substr(0, equals);
        if (name != "record" && name != "check-record") continue;
        if (equals != std::string_view::npos)
            arguments[i] = arguments[i].substr(0, arguments[i].size() - (word.size() - equals - 1)) + scratchFile;
        else if (i + 1 < arguments.size())
            arguments[++i] = scratchFile;
    }
}

}  // namespace keysplit_test
