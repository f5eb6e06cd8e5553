// The plain-text rendering: what a terminal shows of a script or the minutes. Widths are
// counted in code points, a CJK character as two columns, so that columns line up on a
// terminal as well as they can.
#include <algorithm>
#include <cstdint>

#include "ceremony/document.hpp"

namespace keysplit::ceremony {
namespace {

// The text width in columns: paragraphs wrap to it, a rule is this long, and a titled table wider
// than this is no longer laid out in columns.
constexpr std::size_t kWidth = 78;

// Terminal columns of `s` (UTF-8): East Asian wide characters count two.
std::size_t columns(std::string_view s) {
    std::size_t n = 0;
    // Each pass takes one character: the lead byte gives the length, and the bounds tests keep the
    // reads inside `s`. A stray or cut-off byte still moves `i` on by at least one, so the loop
    // ends on malformed UTF-8 too.
    for (std::size_t i = 0; i < s.size();) {
        const auto byte = static_cast<unsigned char>(s[i]);
        std::uint32_t cp = byte;
        std::size_t len = 1;
        if (byte >= 0xF0 && i + 3 < s.size()) {
            len = 4;
            cp = ((byte & 0x07U) << 18) | ((static_cast<unsigned char>(s[i + 1]) & 0x3FU) << 12) |
                 ((static_cast<unsigned char>(s[i + 2]) & 0x3FU) << 6) | (static_cast<unsigned char>(s[i + 3]) & 0x3FU);
        } else if (byte >= 0xE0 && i + 2 < s.size()) {
            len = 3;
            // For example, the bytes E4 B8 AD give 0x4000 | 0x0E00 | 0x2D = U+4E2D, which falls in
            // 0x2E80 to 0xA4CF and so counts two columns.
            cp = ((byte & 0x0FU) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3FU) << 6) |
                 (static_cast<unsigned char>(s[i + 2]) & 0x3FU);
        } else if (byte >= 0xC0 && i + 1 < s.size()) {
            // Two bytes reach no further than U+07FF, below the first wide range at 0x1100, so
            // `cp` can stay the lead byte: the answer is one column either way.
            len = 2;
        }
        const bool wide = (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) ||
                          (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
                          (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
                          (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x20000 && cp <= 0x3FFFD);
        n += wide ? 2 : 1;
        i += len;
    }
    return n;
}

// `text` wrapped at word boundaries to `width` columns, each line after `indent`.
std::string wrapped(std::string_view text, std::size_t width, std::string_view indent = {}) {
    std::string out;
    std::string line;
    std::size_t start = 0;
    // `<=` lets the last word through: its `end` is text.size(), which puts `start` one past that
    // and stops the loop. An empty `text` gives one empty word and so no output, not even a blank
    // line.
    while (start <= text.size()) {
        auto end = text.find(' ', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view word = text.substr(start, end - start);
        // The 1 is the space before the word: at width 78 a line of 70 columns still takes a word
        // of 7 (70 + 1 + 7 = 78) but not one of 8. A word wider than `width` gets a line of its
        // own, uncut. The indent is not counted in the width.
        if (!line.empty() && columns(line) + 1 + columns(word) > width) {
            out += std::string(indent) + line + "\n";
            line.clear();
        }
        // Empty words come from repeated spaces; skipping them turns a run of spaces into one.
        if (!word.empty()) line += (line.empty() ? "" : " ") + std::string(word);
        start = end + 1;
    }
    if (!line.empty()) out += std::string(indent) + line + "\n";
    return out;
}

std::string cellText(const Cell& cell) {
    // A blank to write on wins over a tick box when a cell has both set.
    if (cell.write) return cell.text.empty() ? "____________________" : cell.text + " ____________________";
    if (!cell.box) return cell.text;
    return cell.text.empty() ? "[ ]" : "[ ] " + cell.text;
}

std::string padded(const std::string& s, std::size_t width) {
    const std::size_t n = columns(s);
    // Text that is already too wide comes back uncut, so a column is only as straight as the width
    // given; tableText measures the widest cell first for that reason.
    return n >= width ? s : s + std::string(width - n, ' ');
}

// Picks one of three layouts after measuring every cell: label and value, aligned columns, or
// "Title: value" lines. Cells beyond the last column are dropped, and a short row just ends early.
std::string tableText(const Table& table) {
    const std::size_t n = table.columns.size();
    std::vector<std::size_t> widths(n, 0);
    bool multiLine = false;
    for (std::size_t c = 0; c < n; ++c) widths[c] = columns(table.columns[c].title);
    for (const auto& row : table.rows)
        for (std::size_t c = 0; c < n && c < row.size(); ++c) {
            const std::string text = cellText(row[c]);
            // One line break in a cell rules out both aligned layouts, since the next column would
            // start after the cell's last line and not beside its first.
            multiLine = multiLine || text.find('\n') != std::string::npos;
            widths[c] = std::max(widths[c], columns(text));
        }
    std::size_t total = 0;
    // The gap of 2 is counted after the last column too, though it isn't printed there, hence the
    // limit of kWidth + 2 below. Widths of 10, 30 and 34 total 80 and print as 78 columns, which
    // still fits.
    for (std::size_t w : widths) total += w + 2;
    std::string out;
    const bool titled = std::ranges::any_of(table.columns, [](const Column& c) { return !c.title.empty(); });
    // Tested before the total width on purpose: a long value may run past kWidth here, where the
    // last layout would break the row into separate lines.
    if (!titled && n == 2 && !multiLine) {
        // Label and value: the labels aligned, the values (a hash, a blank) after them, whole.
        for (const auto& row : table.rows) {
            std::string line = padded(row.empty() ? "" : cellText(row[0]), widths[0] + 2);
            if (row.size() > 1) line += cellText(row[1]);
            while (!line.empty() && line.back() == ' ') line.pop_back();
            out += line + "\n";
        }
        return out;
    }
    if (!multiLine && total <= kWidth + 2) {
        // Aligned columns, a line under the titles.
        std::string titles;
        for (std::size_t c = 0; c < n; ++c) titles += padded(table.columns[c].title, widths[c] + (c + 1 < n ? 2 : 0));
        while (!titles.empty() && titles.back() == ' ') titles.pop_back();
        // Without titles there is no underline either. The line is as long as the trimmed titles,
        // not as the widest row.
        if (!titles.empty()) out += titles + "\n" + std::string(columns(titles), '-') + "\n";
        for (const auto& row : table.rows) {
            std::string line;
            for (std::size_t c = 0; c < n && c < row.size(); ++c)
                line += padded(cellText(row[c]), widths[c] + (c + 1 < n ? 2 : 0));
            while (!line.empty() && line.back() == ' ') line.pop_back();
            out += line + "\n";
        }
        return out;
    }
    // Too wide for a terminal: each row as "Title: value" lines.
    for (const auto& row : table.rows) {
        // Tables with a line break in a cell end up here as well, however narrow. The values are
        // not wrapped.
        for (std::size_t c = 0; c < n && c < row.size(); ++c) {
            const std::string text = cellText(row[c]);
            const std::string& title = table.columns[c].title;
            out += title.empty() ? text + "\n" : title + ": " + text + "\n";
        }
        out += "\n";
    }
    return out;
}

}  // namespace

std::string renderText(const Document& document) {
    std::string out;
    for (const Block& block : document.blocks()) {
        switch (block.kind) {
            case Block::Kind::heading:
                if (!out.empty()) out += "\n";
                // The underline is measured in columns, not bytes, so a title of two CJK
                // characters gets four signs.
                out += block.text + "\n" + std::string(columns(block.text), block.level == 1 ? '=' : '-') + "\n";
                break;
            case Block::Kind::paragraph:
                // Commands and hashes stay whole on a line of their own, to be copied as they are.
                out += block.style == TextStyle::mono ? "  " + block.text + "\n" : wrapped(block.text, kWidth);
                break;
            case Block::Kind::banner:
                out += "\n*** " + block.text + " ***\n\n";
                break;
            case Block::Kind::table:
                out += tableText(block.table);
                break;
            case Block::Kind::signatures:
                for (const std::string& name : block.names)
                    out += "\n" + name +
                           "\n  Name (printed): ______________________  Signature: ______________________\n"
                           "  Date: __________  Time and time zone: __________\n";
                break;
            case Block::Kind::rule:
                out += std::string(kWidth, '-') + "\n";
                break;
            case Block::Kind::pageBreak:
                // A terminal has no pages, so a blank line stands for the break.
                out += "\n";
                break;
        }
    }
    return out;
}

}  // namespace keysplit::ceremony
