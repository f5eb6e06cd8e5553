#include "custody/record_check.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "custody/record.hpp"
#include "text/json.hpp"
#include "text/quote.hpp"
#include "tool/system_calls.hpp"

namespace keysplit::custody {
namespace {

constexpr std::size_t kChunk = 4096;
constexpr std::string_view kPrevField = ",\"prev\":\"";
constexpr std::size_t kHexDigits = 64;

std::expected<std::string, std::string> readWhole(std::string_view path, const std::string& name) {
    const int fd = tool::sys::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return std::unexpected(name + ": " + std::strerror(errno));
    std::string content;
    struct stat status {};
    if (tool::sys::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        const int error = errno;
        tool::sys::close(fd);
        if (status.st_mode != 0 && !S_ISREG(status.st_mode)) return std::unexpected(name + " is not a regular file");
        return std::unexpected(name + ": " + std::strerror(error));
    }
    char buffer[kChunk];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            tool::sys::close(fd);
            return std::unexpected(name + ": " + std::strerror(error));
        }
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    tool::sys::close(fd);
    return content;
}

// The 64 hex digits of a field's text ("<digits>"), or empty.
std::string_view hexOf(std::optional<std::string_view> field) {
    if (!field || field->size() != kHexDigits + 2) return {};
    return field->substr(1, kHexDigits);
}

std::string lowered(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// A field's text for a line of the report: what a terminal shows as it is.
std::string shown(std::optional<std::string_view> field) {
    return text::quoteIfUnprintable(field.value_or(std::string_view()));
}

}  // namespace

std::expected<RecordCheck, std::string> checkRecord(std::string_view path, std::optional<std::string_view> head,
                                                    const RecordLineVisitor& onLine) {
    const std::string name = text::quote(path);
    const auto content = readWhole(path, name);
    if (!content) return std::unexpected(content.error());
    const std::string wantedHead = head ? lowered(*head) : std::string();
    RecordCheck check;
    std::string expected = sha256Hex(std::string_view());
    std::vector<std::pair<std::string, UnendedRun>> open;  // started lines not yet ended, by SHA-256
    std::vector<std::string> endings;                      // the SHA-256 of every ending so far
    for (std::size_t at = 0; at < content->size();) {
        const std::size_t number = check.lines + 1;
        const std::string where = name + " line " + std::to_string(number) + ": ";
        const std::size_t feed = content->find('\n', at);
        if (feed == std::string::npos) return std::unexpected(where + "no line feed at the end");
        const std::string_view line = std::string_view(*content).substr(at, feed - at);
        const std::size_t tail = kPrevField.size() + kHexDigits + 2;  // the field, the digits, "}
        if (line.size() < tail || line.substr(line.size() - tail, kPrevField.size()) != kPrevField ||
            !line.ends_with("\"}"))
            return std::unexpected(where + "no prev at the end of the line");
        const std::string_view prev = line.substr(line.size() - kHexDigits - 2, kHexDigits);
        if (prev != expected)
            return std::unexpected(
                where + (number == 1 ? std::string("prev is not that of the first line (the SHA-256 of nothing)")
                                     : "prev does not match line " + std::to_string(number - 1)));
        expected = sha256Hex(line);
        if (!wantedHead.empty() && check.headLine == 0 && expected == wantedHead) check.headLine = number;

        const auto event = text::jsonFieldText(line, "event");
        if (event == "\"started\"") {
            open.push_back(
                {expected, UnendedRun{.line = number,
                                      .time = std::string(text::jsonFieldText(line, "time").value_or("")),
                                      .program = std::string(text::jsonFieldText(line, "program").value_or("")),
                                      .arguments = std::string(text::jsonFieldText(line, "arguments").value_or("")),
                                      .hsmToken = std::string(text::jsonFieldText(line, "hsm_token").value_or(""))}});
        } else if (event == "\"step\"") {
            // A person's confirmation or a check of the room: no run of its own.
        } else if (event == "\"undone\"") {
            const std::string_view undoes = hexOf(text::jsonFieldText(line, "undoes"));
            if (undoes.empty() || std::ranges::find(endings, undoes) == endings.end())
                return std::unexpected(where + "undoes a line that is not an ending before it");
        } else {
            // An ending; one without "event" was written before runs were started.
            if (const auto started = text::jsonFieldText(line, "started")) {
                const std::string_view sha = hexOf(started);
                const auto found = std::ranges::find_if(open, [&](const auto& run) { return run.first == sha; });
                if (sha.empty() || found == open.end())
                    return std::unexpected(where +
                                           "ends a run whose started line is not before it, or was ended already");
                open.erase(found);
            }
            endings.push_back(expected);
        }
        ++check.lines;
        if (onLine) onLine(number, line, expected);
        at = feed + 1;
    }
    if (!wantedHead.empty() && check.headLine == 0)
        return std::unexpected(name + " holds no line whose SHA-256 is " + text::quoteIfUnprintable(*head));
    if (check.lines != 0) check.lastSha256 = expected;
    for (auto& run : open) check.unended.push_back(std::move(run.second));
    return check;
}

std::string recordReportLine(std::string_view path, std::size_t line, std::string_view sha256) {
    return "Record  : " + text::quoteIfUnprintable(path) + " line " + std::to_string(line) + "  SHA-256 " +
           std::string(sha256) + "\n";
}

std::string formatRecordCheck(std::string_view path, const RecordCheck& check, bool withHead) {
    std::string out = std::to_string(check.lines) + (check.lines == 1 ? " entry" : " entries") +
                      ", every prev matches the line before\n";
    for (const UnendedRun& run : check.unended) {
        auto unquoted = [](std::string_view s) {
            return s.size() >= 2 && s.front() == '"' && s.back() == '"' ? s.substr(1, s.size() - 2) : s;
        };
        out += "Unended : line " + std::to_string(run.line) + "  " + shown(unquoted(run.time)) + "  " +
               shown(unquoted(run.program)) + "  " + shown(run.arguments);
        if (!run.hsmToken.empty()) out += "  a key may be on token " + shown(run.hsmToken);
        out += "\n";
    }
    if (withHead) {
        const std::size_t after = check.lines - check.headLine;
        out += "Head    : line " + std::to_string(check.headLine) + "  " + std::to_string(after) +
               (after == 1 ? " line follows it\n" : " lines follow it\n");
    }
    if (check.lines != 0) out += recordReportLine(path, check.lines, check.lastSha256);
    return out;
}

}  // namespace keysplit::custody
