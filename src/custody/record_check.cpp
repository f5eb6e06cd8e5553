/*
 * Verifies a hash-chained log of JSON lines and words the result for printing. checkRecord loads
 * the whole file through readWhole, then makes one pass in which a line must link to its
 * predecessor, be a JSON object and fit the starts and endings before it; after that the caller's
 * visitor sees it. The first fault ends the pass with a message instead of a RecordCheck.
 * formatRecordCheck turns a finished RecordCheck into text and leaves its closing line to
 * recordReportLine.
 */
#include "custody/record_check.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_map>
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
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, and O_NOCTTY keeps a
    // terminal from becoming the controlling one; the regular-file test below then turns both
    // away.
    const int fd = tool::sys::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return std::unexpected(name + ": " + std::strerror(errno));
    std::string content;
    struct stat status {};
    if (tool::sys::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        // Saved before close, which may overwrite errno. The mode starts at zero, so a nonzero one
        // below means fstat succeeded and the file type is the problem.
        const int error = errno;
        tool::sys::close(fd);
        if (status.st_mode != 0 && !S_ISREG(status.st_mode)) return std::unexpected(name + " is not a regular file");
        return std::unexpected(name + ": " + std::strerror(error));
    }
    // Read into place, the string sized for the whole file once (a file that grows meanwhile
    // is read to its end all the same).
    content.resize(static_cast<std::size_t>(status.st_size) + kChunk);
    std::size_t got = 0;
    for (;;) {
        // A 10000-byte file gets a 14096-byte buffer: after one full read exactly 4096 bytes are
        // free, so nothing is doubled and the next read returns 0. Keeping room free matters,
        // since a read of zero bytes would look like the end of the file.
        if (content.size() - got < kChunk) content.resize(2 * content.size());
        const ssize_t n = ::read(fd, content.data() + got, content.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            tool::sys::close(fd);
            return std::unexpected(name + ": " + std::strerror(error));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    content.resize(got);
    tool::sys::close(fd);
    return content;
}

// The 64 hex digits of a field's text ("<digits>"), or empty.
std::string_view hexOf(std::optional<std::string_view> field) {
    // The field still has its JSON quotes, so 64 digits make 66 characters. Only the length is
    // tested here; other characters of that length simply find no match in the tables.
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
    // Lowered because it is compared byte for byte with computed hashes; empty stands for no head
    // asked for.
    const std::string wantedHead = head ? lowered(*head) : std::string();
    RecordCheck check;
    // At the top of the loop this is the hash the next line's prev must carry. Once reassigned
    // further down, it is the current line's own hash, which the tables and the visitor use.
    std::string expected = sha256Hex(std::string_view());
    // Each line is looked at once, and what it refers to is found by its SHA-256 in a hash
    // table: the check takes time in proportion to the record.
    std::vector<UnendedRun> started;                       // every started line, in order
    std::unordered_map<std::string, std::size_t> open;     // not yet ended: index in `started`
    std::unordered_map<std::string, std::size_t> endings;  // every ending: 0, or the line that undid it
    std::vector<bool> ended;                               // by index in `started`
    for (std::size_t at = 0; at < content->size();) {
        const std::size_t number = check.lines + 1;
        const auto fault = [&](std::string_view what) {
            return std::unexpected(name + " line " + std::to_string(number) + ": " + std::string(what));
        };
        const std::size_t feed = content->find('\n', at);
        if (feed == std::string::npos) return fault("no line feed at the end");
        const std::string_view line = std::string_view(*content).substr(at, feed - at);
        const std::size_t tail = kPrevField.size() + kHexDigits + 2;  // the field, the digits, "}
        // The tail is 9 + 64 + 2 = 75 bytes. The length test must come first, or the unsigned
        // subtraction would wrap around on a shorter line.
        if (line.size() < tail || line.substr(line.size() - tail, kPrevField.size()) != kPrevField ||
            !line.ends_with("\"}"))
            return fault("no prev at the end of the line");
        const std::string_view prev = line.substr(line.size() - kHexDigits - 2, kHexDigits);
        if (prev != expected)
            return fault(number == 1 ? std::string("prev is not that of the first line (the SHA-256 of nothing)")
                                     : "prev does not match line " + std::to_string(number - 1));
        // Chained all the same, a line that is not JSON is no entry of this record: neither
        // an ending nor anything else.
        if (!text::isJsonObject(line)) return fault("not a JSON object");
        expected = sha256Hex(line);
        // Line numbers start at 1, so 0 can mean not found yet.
        if (!wantedHead.empty() && check.headLine == 0 && expected == wantedHead) check.headLine = number;

        // The value is compared with its quotes on. A missing event equals none of the three
        // strings and falls through to the ending branch.
        const auto event = text::jsonFieldText(line, "event");
        if (event == "\"started\"") {
            open.emplace(expected, started.size());
            started.push_back(UnendedRun{.line = number,
                                         .time = std::string(text::jsonFieldText(line, "time").value_or("")),
                                         .program = std::string(text::jsonFieldText(line, "program").value_or("")),
                                         .arguments = std::string(text::jsonFieldText(line, "arguments").value_or("")),
                                         .hsmToken = std::string(text::jsonFieldText(line, "hsm_token").value_or(""))});
            ended.push_back(false);
        } else if (event == "\"step\"") {
            // A person's confirmation or a check of the room: no run of its own.
        } else if (event == "\"undone\"") {
            const std::string_view undoes = hexOf(text::jsonFieldText(line, "undoes"));
            const auto ending = undoes.empty() ? endings.end() : endings.find(std::string(undoes));
            if (ending == endings.end()) return fault("undoes a line that is not an ending before it");
            // An undone line is not itself added to the endings, so it cannot be undone in turn.
            // Undoing an ending does not reopen its run either.
            if (ending->second != 0)
                return fault("undoes an ending that line " + std::to_string(ending->second) + " undid already");
            ending->second = number;
        } else {
            // An ending; one without "event" was written before runs were started.
            if (const auto startedBy = text::jsonFieldText(line, "started")) {
                const std::string_view sha = hexOf(startedBy);
                const auto found = sha.empty() ? open.end() : open.find(std::string(sha));
                if (found == open.end())
                    return fault("ends a run whose started line is not before it, or was ended already");
                // The index outlives the erase: the flag serves the final list of unended runs,
                // while the erase makes a second ending of the same run fail the lookup.
                ended[found->second] = true;
                open.erase(found);
            }
            endings.emplace(expected, 0);
        }
        ++check.lines;
        // The line is a view into the buffer local to this function, so a visitor that keeps the
        // text must copy it.
        if (onLine) onLine(number, line, expected);
        at = feed + 1;
    }
    // An empty record skips the loop and fails here too when a head was asked for.
    if (!wantedHead.empty() && check.headLine == 0)
        return std::unexpected(name + " holds no line whose SHA-256 is " + text::quoteIfUnprintable(*head));
    // Without this test an empty record would report the starting value, the hash of nothing, as
    // that of its last line.
    if (check.lines != 0) check.lastSha256 = expected;
    for (std::size_t i = 0; i < started.size(); ++i)
        if (!ended[i]) check.unended.push_back(std::move(started[i]));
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
        // Time and program lose their quotes for reading; arguments is an array and stays as JSON
        // text.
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
