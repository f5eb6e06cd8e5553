// A ceremony record as -check-record reads it: a file of lines, each a JSON object ending
// in its "prev" field, checked link by link.
//
// Input layout: the first byte picks how the rest becomes the record's file.
//   bit 0 clear: the rest is the file as it is.
//   bit 0 set: the rest is lines without their chain, which is added here: each line feed
//     ends a line, and each line gets ,"prev":"<SHA-256 of the line before>"} in place of
//     its closing brace (added when it has none). "@N" (N a digit, 1 to 9) in a line stands
//     for the SHA-256 of line N when that line is before it, so that "started" and "undoes"
//     can name lines. No such record fails on its chain.
//   bit 1 set: the check is asked for a head: the SHA-256 of the line that the second byte
//     names (modulo the lines), which must then be found there.
// Checks: a record that reads has as many lines as the file, the last one's SHA-256, and a
// report whose lines are those -check-record prints; a fault is one line of printable text
// that names the file, from the known kinds below (a new kind is a fault until it is added).
// A violation aborts, which is what libFuzzer (and the replay driver) catch.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "custody/record.hpp"
#include "custody/record_check.hpp"

namespace {

// What follows "<file> line N: " in a fault. A new fault of the reader is one line here.
constexpr std::array<std::string_view, 8> kLineFaults = {
    "prev does not match line ",
    "prev is not that of the first line (the SHA-256 of nothing)",
    "no prev at the end of the line",
    "no line feed at the end",
    "ends a run whose started line is not before it, or was ended already",
    "undoes a line that is not an ending before it",
    "undoes an ending that line ",
    "not a JSON object",
};
// Faults of the whole file, after its name.
constexpr std::array<std::string_view, 1> kFileFaults = {" holds no line whose SHA-256 is "};

[[noreturn]] void fault(std::string_view what, std::string_view record, std::string_view detail) {
    std::fprintf(stderr, "fuzz_record: %.*s\n--- record:\n%.*s\n--- %.*s\n", static_cast<int>(what.size()), what.data(),
                 static_cast<int>(record.size()), record.data(), static_cast<int>(detail.size()), detail.data());
    std::abort();
}

const std::string& scratchFile() {
    static const std::string path =
        (std::filesystem::temp_directory_path() / ("fuzz-record-" + std::to_string(::getpid()) + ".jsonl")).string();
    return path;
}

// The record of `lines`, chained: see the input layout.
std::string chained(std::string_view rest) {
    std::string file;
    std::vector<std::string> hashes;
    std::string prev = keysplit::custody::sha256Hex(std::string_view());
    while (!rest.empty()) {
        const auto feed = rest.find('\n');
        std::string line(rest.substr(0, feed));
        rest = feed == std::string_view::npos ? std::string_view() : rest.substr(feed + 1);
        for (std::size_t at = 0; (at = line.find('@', at)) != std::string::npos;) {
            const char n = at + 1 < line.size() ? line[at + 1] : '\0';
            if (n >= '1' && n <= '9' && static_cast<std::size_t>(n - '1') < hashes.size()) {
                const std::string& hash = hashes[static_cast<std::size_t>(n - '1')];
                line.replace(at, 2, hash);
                at += hash.size();
            } else {
                ++at;
            }
        }
        if (line.ends_with('}')) line.pop_back();
        line += ",\"prev\":\"" + prev + "\"}";
        prev = keysplit::custody::sha256Hex(line);
        hashes.push_back(prev);
        file += line + '\n';
    }
    return file;
}

std::vector<std::string_view> linesOf(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto feed = text.find('\n');
        lines.push_back(text.substr(0, feed));
        text = feed == std::string_view::npos ? std::string_view() : text.substr(feed + 1);
    }
    return lines;
}

bool printable(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x20 && c != 0x7f; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool chain = (data[0] & 1) != 0;
    const bool withHead = (data[0] & 2) != 0 && size >= 2;
    const std::string_view rest(reinterpret_cast<const char*>(data + (withHead ? 2 : 1)), size - (withHead ? 2 : 1));
    const std::string record = chain ? chained(rest) : std::string(rest);
    const auto lines = linesOf(record);
    std::optional<std::string> head;
    if (withHead && !lines.empty() && record.ends_with('\n'))
        head = keysplit::custody::sha256Hex(lines[data[1] % lines.size()]);
    { std::ofstream(scratchFile(), std::ios::binary | std::ios::trunc) << record; }
    const std::string& path = scratchFile();
    const auto checked = head ? keysplit::custody::checkRecord(path, *head) : keysplit::custody::checkRecord(path);
    std::filesystem::remove(path);

    if (!checked) {
        const std::string& error = checked.error();
        if (!printable(error)) fault("a fault that is not one line of printable text", record, error);
        const std::string name = "\"" + path + "\"";
        const bool named = error.starts_with(name) || error.starts_with(path);
        if (!named) fault("a fault that does not name the file", record, error);
        std::string_view after = std::string_view(error).substr(error.starts_with(name) ? name.size() : path.size());
        const bool fileFault = std::any_of(kFileFaults.begin(), kFileFaults.end(),
                                           [&](std::string_view f) { return after.starts_with(f); });
        bool lineFault = false;
        if (after.starts_with(" line ")) {
            after.remove_prefix(6);
            const auto colon = after.find(": ");
            lineFault = colon != std::string_view::npos && colon > 0 &&
                        std::all_of(after.begin(), after.begin() + static_cast<std::ptrdiff_t>(colon),
                                    [](char c) { return c >= '0' && c <= '9'; }) &&
                        std::any_of(kLineFaults.begin(), kLineFaults.end(),
                                    [&](std::string_view f) { return after.substr(colon + 2).starts_with(f); });
            if (lineFault && chain && after.substr(colon + 2).starts_with("prev "))
                fault("a chained record refused for its chain", record, error);
        }
        if (!fileFault && !lineFault) fault("an unknown kind of fault (add its shape to the table)", record, error);
        if (head && fileFault) fault("the head of a line in the record not found", record, error);
        return 0;
    }
    // Read: the file's lines, the last one's SHA-256, and the head where it was asked for.
    if (checked->lines != lines.size()) fault("a record read as another number of lines", record, "");
    if (lines.empty() != checked->lastSha256.empty()) fault("a last SHA-256 for no line, or none", record, "");
    if (!lines.empty() && checked->lastSha256 != keysplit::custody::sha256Hex(lines.back()))
        fault("a last SHA-256 that is not the last line's", record, checked->lastSha256);
    if (head && (checked->headLine == 0 || checked->headLine > lines.size() ||
                 keysplit::custody::sha256Hex(lines[checked->headLine - 1]) != *head))
        fault("a head found on a line that is not its", record, "");
    for (std::size_t i = 0; i < checked->unended.size(); ++i) {
        const auto& run = checked->unended[i];
        if (run.line == 0 || run.line > lines.size() || (i > 0 && run.line <= checked->unended[i - 1].line))
            fault("an unended run on a line that is not there, or out of order", record, "");
    }
    // The report: a count line, an Unended line per run, the Head line, the Record line.
    const std::string report = keysplit::custody::formatRecordCheck(path, *checked, head.has_value());
    const auto shown = linesOf(report);
    if (!report.ends_with('\n') || shown.empty()) fault("a report that is not whole lines", record, report);
    const std::size_t expected = 1 + checked->unended.size() + (head ? 1 : 0) + (lines.empty() ? 0 : 1);
    if (shown.size() != expected) fault("a report of another number of lines", record, report);
    for (std::size_t i = 0; i < checked->unended.size(); ++i)
        if (!shown[1 + i].starts_with("Unended : line " + std::to_string(checked->unended[i].line) + "  "))
            fault("an Unended line that does not name its line", record, report);
    for (const auto line : shown)
        if (!printable(line)) fault("a report line a terminal would not show as it is", record, report);
    return 0;
}
