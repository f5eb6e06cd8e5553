// A small layout module for the ceremony's papers: the script and the minutes describe their
// content with it, and it renders the same content as PDF (cairo and pango, any script's
// text, fonts embedded) or as plain text for the terminal. Pages carry a header and a footer:
// the ceremony's name, a PRACTICE mark when it is one, the plan's SHA-256 prefix and
// "Page n of m". Nothing in the output depends on the time of rendering.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "ceremony/plan.hpp"

namespace keysplit::ceremony {

struct Cell {
    std::string text = {};
    bool box = false;    // an empty box to tick or write in (text, if any, is its label)
    bool mono = false;   // a command, a hash: set in a fixed-width font, never hyphenated
    bool write = false;  // room to write in by hand: blank on paper, a line of underscores as text
};

struct Column {
    std::string title = {};
    double width = 1;  // relative to the other columns
};

struct Table {
    std::vector<Column> columns = {};
    std::vector<std::vector<Cell>> rows = {};
    double rowHeight = 0;  // minimum row height in points (room to write); 0: the text's
};

enum class TextStyle { normal, bold, mono, large, small };

struct Block {
    enum class Kind { heading, paragraph, table, signatures, banner, pageBreak, rule } kind = Kind::paragraph;
    std::string text = {};  // heading, paragraph, banner
    TextStyle style = TextStyle::normal;
    int level = 1;  // heading
    Table table = {};
    std::vector<std::string> names = {};  // signatures: one block per name
    // A heading stays on the page of what follows it: all of it up to the next heading when
    // that fits on a page (a step with its command and blanks), else its first block.
    bool keepWithNext = false;
};

// Whatever every page shows.
struct PageSetup {
    std::string title;       // the ceremony's name, in the header
    std::string document;    // "Script", "Minutes"
    std::string planSha256;  // the header shows its first 16 digits
    bool practice = false;   // "PRACTICE" in every header and across every page
    Paper paper = Paper::a4;
    // The PDF's creation date (YYYY-MM-DD, the ceremony's date): never the time of rendering.
    std::string date;
};

class Document {
public:
    explicit Document(PageSetup setup) : setup_(std::move(setup)) {}

    void heading(std::string text, int level = 1);
    void paragraph(std::string text, TextStyle style = TextStyle::normal);
    void banner(std::string text);  // in large letters, centred (PRACTICE / PRODUCTION)
    void table(Table table);
    void signatures(std::vector<std::string> names);  // name printed, signature, date, time and zone
    void rule();
    void pageBreak();

    const PageSetup& setup() const { return setup_; }
    const std::vector<Block>& blocks() const { return blocks_; }

private:
    PageSetup setup_;
    std::vector<Block> blocks_;
};

// The document as text: headings underlined, tables as aligned columns with [ ] for boxes,
// commands on lines of their own. No page numbers (the terminal has no pages).
std::string renderText(const Document& document);

// The document as a PDF, in memory (fonts embedded, no creation date).
std::expected<std::string, std::string> renderPdf(const Document& document);

// Writes `document` as a PDF to `path`, all or none: written under a temporary name in the
// same folder and renamed over `path` only when whole (mode 0644). The error names the path
// and the reason.
std::expected<void, std::string> writePdf(const Document& document, const std::string& path);

}  // namespace keysplit::ceremony
