// The PDF rendering: pango sets every text (fontconfig falls back to a font that has the
// script: a CJK name takes a CJK font), cairo writes the pages with the fonts' subsets
// embedded. The layout runs twice over the same kind of surface, first to count the pages
// ("Page n of m"), then to draw them, so that both passes measure alike. Texts are set as
// plain text, never as pango markup: a name in a plan cannot change how a page looks.
#include <cairo-pdf.h>
#include <cairo.h>
#include <fcntl.h>
#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <span>

#include "ceremony/document.hpp"

namespace keysplit::ceremony {
namespace {

// In points, like the other lengths here. On A4 the content is 595.28 - 2 * 48 = 499.28 wide.
constexpr double kMargin = 48;
constexpr double kBand = 28;  // header and footer, inside the margins
constexpr double kPadding = 4;
constexpr double kGap = 8;  // between blocks
constexpr double kMonoIndent = 8;

struct PageSize {
    double width;
    double height;
};

PageSize sizeOf(Paper paper) {
    // ISO 216 A4 is 210 x 297 mm, US Letter 8.5 x 11 in; PDF counts in points of 1/72 in.
    if (paper == Paper::letter) return {612, 792};
    // 210 / 25.4 * 72 = 595.2756 and 297 / 25.4 * 72 = 841.8898.
    return {595.2756, 841.8898};
}

// Builds the description string pango parses, family first and size last. `scale` shrinks a style
// without a new one: bold at 0.9 is set at 9 points.
std::string fontOf(TextStyle style, double scale = 1) {
    const auto size = [&](double points) { return std::to_string(points * scale); };
    switch (style) {
        case TextStyle::bold:
            return "Sans Bold " + size(10);
        case TextStyle::mono:
            return "Monospace " + size(8.5);
        case TextStyle::large:
            return "Sans Bold " + size(40);
        case TextStyle::small:
            return "Sans " + size(8);
        case TextStyle::normal:
            break;
    }
    return "Sans " + size(10);
}

// Layouts are reference-counted GObjects; the unique_ptr holds the one reference pango_layout_new
// hands out and gives it back here.
struct LayoutDeleter {
    void operator()(PangoLayout* layout) const { g_object_unref(layout); }
};
using LayoutPtr = std::unique_ptr<PangoLayout, LayoutDeleter>;

// Walks down the pages with a cursor: page_ is the current page and y_ the top of its free room. A
// block's method reserves height with ensure, draws at y_, then moves y_ on. With draw_ false the
// same steps run without painting, so page breaks fall in the same places. The PageSetup is held
// by reference and must outlive the pager.
class Pager {
public:
    Pager(cairo_t* cr, const PageSetup& setup, int totalPages, bool draw)
        : cr_(cr), setup_(setup), size_(sizeOf(setup.paper)), total_(totalPages), draw_(draw) {
        context_ = pango_cairo_create_context(cr_);
        // Points as the unit of fonts, and no hinting: both passes and every surface measure alike.
        pango_cairo_context_set_resolution(context_, 72);
        cairo_font_options_t* options = cairo_font_options_create();
        cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
        cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
        pango_cairo_context_set_font_options(context_, options);
        cairo_font_options_destroy(options);
        // Comes last, since beginPage makes its layouts from context_ and needs the resolution and
        // font options already set.
        beginPage();
    }
    // A copy would release the same context_ a second time in its destructor.
    Pager(const Pager&) = delete;
    Pager& operator=(const Pager&) = delete;
    ~Pager() { g_object_unref(context_); }

    // Emits the last page, which newPage has not done. Counting starts at 1, so a document without
    // blocks still has one page.
    int finish() {
        if (draw_) cairo_show_page(cr_);
        return page_;
    }

    // Takes the whole list with an index, not one block, because a heading looks ahead at what
    // follows it.
    void block(std::span<const Block> blocks, std::size_t i) {
        const Block& block = blocks[i];
        switch (block.kind) {
            case Block::Kind::heading:
                heading(blocks, i);
                break;
            case Block::Kind::paragraph:
                paragraph(block.text, block.style);
                break;
            case Block::Kind::banner:
                banner(block.text);
                break;
            case Block::Kind::table:
                table(block.table);
                break;
            case Block::Kind::signatures:
                signatures(block.names);
                break;
            case Block::Kind::rule:
                rule();
                break;
            case Block::Kind::pageBreak:
                newPage();
                break;
        }
    }

private:
    double left() const { return kMargin; }
    double right() const { return size_.width - kMargin; }
    double contentWidth() const { return right() - left(); }
    double top() const { return kMargin + kBand; }
    // On A4 the content runs from 76 to 765.89, a height of 689.89. The header's line lies 14
    // points above it and the footer's 12 below.
    double bottom() const { return size_.height - kMargin - kBand; }

    LayoutPtr layout(const std::string& text, const std::string& font, double width,
                     PangoWrapMode wrap = PANGO_WRAP_WORD_CHAR) const {
        LayoutPtr l(pango_layout_new(context_));
        PangoFontDescription* description = pango_font_description_from_string(font.c_str());
        pango_layout_set_font_description(l.get(), description);
        pango_font_description_free(description);
        // Pango counts in 1/1024 of a unit: a width of 499.2756 points becomes 511258.
        pango_layout_set_width(l.get(), static_cast<int>(width * PANGO_SCALE));
        pango_layout_set_wrap(l.get(), wrap);
        // The length is in bytes, as pango expects, not in characters.
        pango_layout_set_text(l.get(), text.c_str(), static_cast<int>(text.size()));
        // A hash or a command broken across lines must not gain a hyphen people would read
        // aloud or type: lines break without one.
        PangoAttrList* attributes = pango_attr_list_new();
        pango_attr_list_insert(attributes, pango_attr_insert_hyphens_new(FALSE));
        pango_layout_set_attributes(l.get(), attributes);
        // The layout holds its own reference to the list, so ours can go.
        pango_attr_list_unref(attributes);
        return l;
    }

    static double heightOf(PangoLayout* l) {
        int w = 0;
        int h = 0;
        pango_layout_get_size(l, &w, &h);
        return static_cast<double>(h) / PANGO_SCALE;
    }

    // The width the set lines really take, not the wrapping width given to layout; centring and
    // right alignment depend on that.
    static double widthOf(PangoLayout* l) {
        int w = 0;
        int h = 0;
        pango_layout_get_size(l, &w, &h);
        return static_cast<double>(w) / PANGO_SCALE;
    }

    // x and y name the layout's top left corner, not its baseline. Each caller moves y_ itself, so
    // skipping the drawing changes no position.
    void show(PangoLayout* l, double x, double y) const {
        if (!draw_) return;
        cairo_move_to(cr_, x, y);
        pango_cairo_show_layout(cr_, l);
    }

    // Starts a new page when `height` does not fit below y_: on A4, 80 points at y_ = 700 would
    // end at 780, past 765.89. At the top of a page nothing moves, as a further page would offer
    // no more room and leave this one blank.
    void ensure(double height) {
        if (y_ + height > bottom() && y_ > top()) newPage();
    }

    void newPage() {
        if (draw_) cairo_show_page(cr_);
        // Raised before beginPage, which prints the number in the footer.
        ++page_;
        beginPage();
    }

    // The watermark, the header and the footer: drawn first, so that the page's text lies on them.
    void beginPage() {
        y_ = top();
        // The counting pass needs no more than the cursor: header and footer lie outside the
        // content area and do not move y_.
        if (!draw_) return;
        if (setup_.practice) {
            // The shift and rotation below apply to everything drawn after them until
            // cairo_restore takes them back.
            cairo_save(cr_);
            cairo_set_source_rgba(cr_, 0.8, 0.1, 0.1, 0.10);
            const LayoutPtr mark = layout("PRACTICE", "Sans Bold 96", size_.height, PANGO_WRAP_WORD);
            cairo_translate(cr_, size_.width / 2, size_.height / 2);
            // Cairo's y axis points down, so a negative angle turns the text upwards, from bottom
            // left to top right. On A4 it is about 54.7 degrees, the slope of the page's diagonal.
            cairo_rotate(cr_, -std::atan2(size_.height, size_.width));
            // The origin is now the middle of the page; half the text's size back from it centres
            // the mark.
            cairo_move_to(cr_, -widthOf(mark.get()) / 2, -heightOf(mark.get()) / 2);
            pango_cairo_show_layout(cr_, mark.get());
            cairo_restore(cr_);
        }
        cairo_set_source_rgb(cr_, 0.25, 0.25, 0.25);
        const std::string title = setup_.title + " \u2014 " + setup_.document;
        // The left text wraps within 0.7 of the width and the right one within 0.3, so the two
        // cannot meet; the footer shares its line the same way.
        const LayoutPtr head = layout(title, fontOf(TextStyle::small), contentWidth() * 0.7);
        show(head.get(), left(), kMargin);
        if (setup_.practice) {
            cairo_set_source_rgb(cr_, 0.75, 0.05, 0.05);
            const LayoutPtr mark = layout("PRACTICE", "Sans Bold 10", contentWidth() * 0.3);
            show(mark.get(), right() - widthOf(mark.get()), kMargin);
            cairo_set_source_rgb(cr_, 0.25, 0.25, 0.25);
        }
        cairo_set_line_width(cr_, 0.5);
        cairo_move_to(cr_, left(), kMargin + 14);
        cairo_line_to(cr_, right(), kMargin + 14);
        cairo_move_to(cr_, left(), size_.height - kMargin - 16);
        cairo_line_to(cr_, right(), size_.height - kMargin - 16);
        cairo_stroke(cr_);
        const LayoutPtr plan = layout("Plan SHA-256 " + setup_.planSha256.substr(0, 16) + "\u2026",
                                      fontOf(TextStyle::small), contentWidth() * 0.7);
        show(plan.get(), left(), size_.height - kMargin - 12);
        // total_ is the count from the first pass; during that pass it is 0, but this line is not
        // reached then.
        const LayoutPtr number = layout("Page " + std::to_string(page_) + " of " + std::to_string(total_),
                                        fontOf(TextStyle::small), contentWidth() * 0.3);
        show(number.get(), right() - widthOf(number.get()), size_.height - kMargin - 12);
        // Blocks draw their text in the current colour and count on finding black here.
        cairo_set_source_rgb(cr_, 0, 0, 0);
    }

    // Includes the space above (6 points for level 1, else 2) and 4 points below, which heading
    // relies on when it moves y_.
    double headingHeight(const Block& block) const {
        const LayoutPtr l = layout(block.text, headingFont(block.level), contentWidth());
        return heightOf(l.get()) + (block.level == 1 ? 6 : 2) + kGap / 2;
    }

    static std::string headingFont(int level) { return level == 1 ? "Sans Bold 15" : "Sans Bold 11.5"; }

    // The height `block` takes, drawn from the top of a page.
    double measure(const Block& block) {
        // Each case has to match what the drawing method adds to y_ for that kind, the gap after
        // it included; otherwise a heading would reserve the wrong room for its section.
        switch (block.kind) {
            case Block::Kind::heading:
                return headingHeight(block);
            case Block::Kind::paragraph: {
                const LayoutPtr l = paragraphLayout(block.text, block.style);
                return heightOf(l.get()) + (block.style == TextStyle::mono ? 2 * kPadding : 0) + kGap;
            }
            case Block::Kind::banner: {
                const LayoutPtr l = layout(block.text, fontOf(TextStyle::large), contentWidth(), PANGO_WRAP_WORD);
                return heightOf(l.get()) + 3 * kGap;
            }
            case Block::Kind::table:
                return tableHeight(block.table) + kGap;
            case Block::Kind::signatures:
                return kSignatureHeight * static_cast<double>(block.names.size());
            case Block::Kind::rule:
                return kGap;
            case Block::Kind::pageBreak:
                return 0;
        }
        return 0;
    }

    void heading(std::span<const Block> blocks, std::size_t i) {
        const Block& block = blocks[i];
        const double h = headingHeight(block);
        if (block.keepWithNext) {
            // What follows, up to the next heading or page break: together if a page holds it,
            // else the heading with the first block of it.
            double together = h;
            double first = 0;
            for (std::size_t j = i + 1; j < blocks.size(); ++j) {
                if (blocks[j].kind == Block::Kind::heading || blocks[j].kind == Block::Kind::pageBreak) break;
                const double m = measure(blocks[j]);
                // At most 120 points of the first block are asked for, so a long table does not
                // push its heading to a new page: a heading of 30 before a table of 300 reserves
                // 150. A block that measures 0 is passed over and the next one counts.
                if (first == 0) first = std::min(m, 120.0);
                together += m;
            }
            // On A4 a section of 500 points at y_ = 300 would end at 800 and moves to a new page
            // whole. One of 900 fits on no page, so just h + first is reserved and the rest flows
            // on.
            ensure(together <= bottom() - top() ? together : h + first);
        } else {
            ensure(h);
        }
        y_ += block.level == 1 ? 6 : 2;
        const LayoutPtr l = layout(block.text, headingFont(block.level), contentWidth());
        show(l.get(), left(), y_);
        // The space above was added before drawing; with it subtracted here, the heading moves y_
        // by exactly h.
        y_ += h - (block.level == 1 ? 6 : 2);
    }

    // A command as a shell takes it over several lines: broken between words only, each line
    // but the last ending in " \\", so that the paper never splits a word at one of its
    // hyphens and the lines, typed or pasted, are the one command.
    std::string commandLines(const std::string& text, double width) const {
        // In a fixed-width font the average of ten letters is the width of any Latin one. The
        // layout gets four times the line's width so that the probe itself does not wrap.
        const LayoutPtr probe = layout(std::string(10, 'M'), fontOf(TextStyle::mono), width * 4);
        // Rounded down: with 483.28 points and letters 5.1 wide, 94 fit on a line.
        const auto perLine = static_cast<std::size_t>(width / (widthOf(probe.get()) / 10));
        // On so narrow a line the indent and the backslash would take up too much; the text goes
        // back unbroken and is wrapped by pango.
        if (perLine < 20) return text;
        std::string out;
        std::string line;
        std::size_t start = 0;
        // After the last word start becomes size + 1, which ends the loop. Testing with <= lets an
        // empty text or a final space through as one empty word.
        while (start <= text.size()) {
            auto end = text.find(' ', start);
            if (end == std::string::npos) end = text.size();
            const std::string word = text.substr(start, end - start);
            // Counts the space before the word and the two characters of " \\" after it. With 94
            // to a line, a line of 80 and a word of 12 make 80 + 1 + 12 + 2 = 95, so the word
            // moves to the next line.
            if (!line.empty() && line.size() + 1 + word.size() + 2 > perLine) {
                out += line + " \\\n";
                // The indent already separates the words, so the next one is appended without a
                // further space.
                line = "    ";
            } else if (!line.empty()) {
                line += ' ';
            }
            line += word;
            start = end + 1;
        }
        return out + line;
    }

    // Used by both measure and paragraph, so that the height reserved and the height drawn come
    // from the same line breaks.
    LayoutPtr paragraphLayout(const std::string& text, TextStyle style) const {
        if (style != TextStyle::mono) return layout(text, fontOf(style), contentWidth(), PANGO_WRAP_WORD_CHAR);
        const double width = contentWidth() - 2 * kMonoIndent;
        return layout(commandLines(text, width), fontOf(style), width, PANGO_WRAP_CHAR);
    }

    void paragraph(const std::string& text, TextStyle style) {
        const bool mono = style == TextStyle::mono;
        const LayoutPtr l = paragraphLayout(text, style);
        const double h = heightOf(l.get());
        // The gap after the paragraph is left out: it may run past the bottom, and the next block
        // then starts a new page.
        ensure(h + (mono ? 2 * kPadding : 0));
        // The grey box is painted before the text, which would otherwise vanish under it, and the
        // colour goes back to black for that text.
        if (mono && draw_) {
            cairo_set_source_rgb(cr_, 0.94, 0.94, 0.94);
            cairo_rectangle(cr_, left(), y_, contentWidth(), h + 2 * kPadding);
            cairo_fill(cr_);
            cairo_set_source_rgb(cr_, 0, 0, 0);
        }
        show(l.get(), left() + (mono ? kMonoIndent : 0), y_ + (mono ? kPadding : 0));
        y_ += h + (mono ? 2 * kPadding : 0) + kGap;
    }

    void banner(const std::string& text) {
        const LayoutPtr l = layout(text, fontOf(TextStyle::large), contentWidth(), PANGO_WRAP_WORD);
        const double h = heightOf(l.get());
        ensure(h + 2 * kGap);
        y_ += kGap;
        // The layout is left-aligned, so it is centred by hand: a text 300 wide on A4 starts at 48
        // + (499.28 - 300) / 2 = 147.64.
        show(l.get(), left() + (contentWidth() - widthOf(l.get())) / 2, y_);
        y_ += h + 2 * kGap;
    }

    void rule() {
        ensure(kGap);
        if (draw_) {
            cairo_set_line_width(cr_, 0.75);
            cairo_move_to(cr_, left(), y_);
            cairo_line_to(cr_, right(), y_);
            cairo_stroke(cr_);
        }
        y_ += kGap;
    }

    // One row of a table: each cell's text in its column, boxes drawn, a frame around every cell.
    double row(const Table& table, const std::vector<double>& widths, const std::vector<Cell>& cells, bool header,
               bool measureOnly) {
        double h = header ? 0 : table.rowHeight;  // room to write is for the rows, not the titles
        std::vector<LayoutPtr> layouts;
        constexpr double kBox = 10;
        // The columns set the count: a row with fewer cells is filled up with empty ones that
        // still get a frame, and cells beyond the last column are not shown.
        for (std::size_t c = 0; c < widths.size(); ++c) {
            const Cell empty;
            const Cell& cell = c < cells.size() ? cells[c] : empty;
            const double boxRoom = cell.box ? kBox + 4 : 0;
            const TextStyle style = header ? TextStyle::bold : cell.mono ? TextStyle::mono : TextStyle::normal;
            // What the padding and the box leave over: 124 points with a box give 124 - 8 - 14 =
            // 102. The floor of 10 keeps a very narrow column from passing pango a negative width,
            // which would turn wrapping off.
            layouts.push_back(layout(cell.text, fontOf(style, header ? 0.9 : 1),
                                     std::max(10.0, widths[c] - 2 * kPadding - boxRoom),
                                     cell.mono ? PANGO_WRAP_CHAR : PANGO_WRAP_WORD_CHAR));
            // The tallest cell sets the row's height, with rowHeight as the least: a text 12 high
            // needs 20 with its padding, but a rowHeight of 30 makes the row 30.
            h = std::max(h, std::max(heightOf(layouts.back().get()), cell.box ? kBox : 0.0) + 2 * kPadding);
        }
        // Measuring leaves y_ alone. A real call moves it below even when draw_ is false, or the
        // counting pass would miss page breaks.
        if (measureOnly) return h;
        if (draw_) {
            double x = left();
            // The shading goes down first, so that frames and titles are drawn on top of it.
            if (header) {
                cairo_set_source_rgb(cr_, 0.88, 0.88, 0.88);
                cairo_rectangle(cr_, left(), y_, contentWidth(), h);
                cairo_fill(cr_);
                cairo_set_source_rgb(cr_, 0, 0, 0);
            }
            cairo_set_line_width(cr_, 0.6);
            for (std::size_t c = 0; c < widths.size(); ++c) {
                cairo_rectangle(cr_, x, y_, widths[c], h);
                cairo_stroke(cr_);
                const bool box = c < cells.size() && cells[c].box;
                if (box) {
                    cairo_rectangle(cr_, x + kPadding, y_ + kPadding + 1, kBox, kBox);
                    cairo_stroke(cr_);
                }
                show(layouts[c].get(), x + kPadding + (box ? kBox + 4 : 0), y_ + kPadding);
                x += widths[c];
            }
        }
        y_ += h;
        return h;
    }

    // Turns relative widths into points that add up to the content's width: on A4, columns of 1
    // and 3 become 124.82 and 374.46.
    std::vector<double> columnWidths(const Table& table) const {
        double total = 0;
        for (const Column& c : table.columns) total += c.width;
        std::vector<double> widths;
        for (const Column& c : table.columns) widths.push_back(contentWidth() * c.width / total);
        return widths;
    }

    // One title is enough for a title row; without any, the table starts straight with its rows.
    static bool hasTitles(const Table& table) {
        return std::ranges::any_of(table.columns, [](const Column& c) { return !c.title.empty(); });
    }

    static std::vector<Cell> titlesOf(const Table& table) {
        std::vector<Cell> titles;
        for (const Column& c : table.columns) titles.push_back({.text = c.title});
        return titles;
    }

    // Adds up rows in measuring mode, so y_ stays put. The gap after the table is not included;
    // measure adds it.
    double tableHeight(const Table& table) {
        const auto widths = columnWidths(table);
        double h = hasTitles(table) ? row(table, widths, titlesOf(table), true, true) : 0;
        for (const auto& cells : table.rows) h += row(table, widths, cells, false, true);
        return h;
    }

    void table(const Table& table) {
        const auto widths = columnWidths(table);
        const bool titled = hasTitles(table);
        const std::vector<Cell> titles = titlesOf(table);
        // A table that fits on a page is not broken; a longer one breaks between rows, its
        // titles again at the top of the next page.
        const double whole = tableHeight(table);
        if (whole <= bottom() - top()) {
            ensure(whole);
        } else {
            const double titleHeight = titled ? row(table, widths, titles, true, true) : 0;
            const double first = table.rows.empty() ? 0 : row(table, widths, table.rows.front(), false, true);
            // Titles and first row are reserved together, so that the titles do not stand alone at
            // the foot of a page.
            ensure(titleHeight + first);
        }
        if (titled) row(table, widths, titles, true, false);
        for (const auto& cells : table.rows) {
            // Measured before drawing, as the row must know its page first: 30 points at y_ = 745
            // would end at 775, past 765.89 on A4, so the row goes below fresh titles on the next
            // page.
            const double h = row(table, widths, cells, false, true);
            if (y_ + h > bottom()) {
                newPage();
                if (titled) row(table, widths, titles, true, false);
            }
            row(table, widths, cells, false, false);
        }
        y_ += kGap;
    }

    static constexpr double kSignatureHeight = 100;

    void signatures(const std::vector<std::string>& names) {
        for (const std::string& name : names) {
            // Reserved name by name: a list of signers may spread over pages, but one signer's
            // lines stay together.
            ensure(kSignatureHeight);
            const LayoutPtr l = layout(name, fontOf(TextStyle::bold), contentWidth());
            show(l.get(), left(), y_);
            const double lineY = y_ + 40;
            if (draw_) {
                cairo_set_line_width(cr_, 0.6);
                // Two lines side by side with 24 points between them: on A4 from 48 to 285.64 for
                // the name and from 309.64 to 547.28 for the signature.
                const double half = contentWidth() / 2;
                cairo_move_to(cr_, left(), lineY);
                cairo_line_to(cr_, left() + half - 12, lineY);
                cairo_move_to(cr_, left() + half + 12, lineY);
                cairo_line_to(cr_, right(), lineY);
                cairo_move_to(cr_, left(), lineY + 34);
                cairo_line_to(cr_, right(), lineY + 34);
                cairo_stroke(cr_);
            }
            const LayoutPtr nameLabel = layout("Name (printed)", fontOf(TextStyle::small), contentWidth() / 2);
            show(nameLabel.get(), left(), lineY + 2);
            const LayoutPtr signLabel = layout("Signature", fontOf(TextStyle::small), contentWidth() / 2);
            show(signLabel.get(), left() + contentWidth() / 2 + 12, lineY + 2);
            const LayoutPtr dateLabel = layout("Date, time and time zone", fontOf(TextStyle::small), contentWidth());
            show(dateLabel.get(), left(), lineY + 36);
            y_ += kSignatureHeight;
        }
    }

    cairo_t* cr_;
    const PageSetup& setup_;
    PageSize size_;
    int total_;
    bool draw_;
    PangoContext* context_ = nullptr;
    int page_ = 1;
    // Points from the page's top edge, growing downwards.
    double y_ = 0;
};

// Cairo calls this repeatedly with the next piece of the file; `closure` is the pointer given to
// lay and must be a std::string.
cairo_status_t appendTo(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

// For the counting pass, where the page count is wanted and not the bytes.
cairo_status_t discard(void*, const unsigned char*, unsigned int) {
    return CAIRO_STATUS_SUCCESS;
}

// Lays out `document` on a new PDF surface writing through `write`; returns the page count.
std::expected<int, std::string> lay(const Document& document, cairo_write_func_t write, void* closure, int totalPages,
                                    bool draw) {
    const PageSize size = sizeOf(document.setup().paper);
    cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(write, closure, size.width, size.height);
    cairo_pdf_surface_restrict_to_version(surface, CAIRO_PDF_VERSION_1_5);
    const PageSetup& setup = document.setup();
    cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_TITLE,
                                   (setup.title + " \u2014 " + setup.document).c_str());
    cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_CREATOR, "keysplit-ceremony");
    // The ceremony's date stands for both dates: a render today and one tomorrow are the same file.
    const std::string date = (setup.date.empty() ? std::string("2000-01-01") : setup.date) + "T00:00:00Z";
    cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_CREATE_DATE, date.c_str());
    cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_MOD_DATE, date.c_str());
    cairo_t* cr = cairo_create(surface);
    int pages = 0;
    {
        // The inner scope ends the pager, and with it its pango context, while cr still exists.
        Pager pager(cr, setup, totalPages, draw);
        const auto& blocks = document.blocks();
        for (std::size_t i = 0; i < blocks.size(); ++i) pager.block(blocks, i);
        pages = pager.finish();
    }
    cairo_destroy(cr);
    cairo_surface_finish(surface);
    // Asked after finishing, because finishing writes the end of the file and can still fail, and
    // before the surface is destroyed. An error stays with the surface, so one look here covers
    // the earlier writes as well.
    const cairo_status_t status = cairo_surface_status(surface);
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) return std::unexpected(std::string(cairo_status_to_string(status)));
    return pages;
}

// The font caches pango, cairo and fontconfig keep for the life of the process, given back
// once a document is made: a program that renders one document and ends leaves nothing for
// a leak checker to report, and the next document (if any) loads them again.
void releaseFontCaches() {
    // From the top layer down: pango's font map holds cairo fonts, and those hold fontconfig data.
    // All layouts, contexts and surfaces must be gone by now, so this runs after lay has returned.
    // The caches belong to the whole process, so no other thread may be using these libraries
    // meanwhile.
    pango_cairo_font_map_set_default(nullptr);
    cairo_debug_reset_static_data();
    FcFini();
}

}  // namespace

std::expected<std::string, std::string> renderPdf(const Document& document) {
    // The first pass draws nothing and its total of 0 is not printed. If it returns 7, the second
    // pass prints "Page 1 of 7" on the first page.
    const auto pages = lay(document, discard, nullptr, 0, false);
    if (!pages) {
        releaseFontCaches();
        return std::unexpected(pages.error());
    }
    std::string pdf;
    const auto drawn = lay(document, appendTo, &pdf, *pages, true);
    // Before the result is looked at, so that the caches go whether or not drawing worked.
    releaseFontCaches();
    if (!drawn) return std::unexpected(drawn.error());
    return pdf;
}

std::expected<void, std::string> writePdf(const Document& document, const std::string& path) {
    auto pdf = renderPdf(document);
    if (!pdf) return std::unexpected(path + ": cannot make the PDF: " + pdf.error());
    // Whole under a name of its own in the same folder, then renamed: never half a document.
    const auto slash = path.rfind('/');
    // "out/a.pdf" gives "out", "a.pdf" gives "." and "/a.pdf" gives "/". The same folder means the
    // same file system as a rule, which rename needs.
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string temporary = folder + "/.keysplit-ceremony-XXXXXX";
    // mkstemp writes the chosen name over the X's in place, so `temporary` names the real file
    // from here on.
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) return std::unexpected(path + ": " + std::strerror(errno));
    // Takes errno as an argument, copied before close and unlink can change it.
    const auto fail = [&](int error) {
        ::close(fd);
        ::unlink(temporary.c_str());
        return std::unexpected(path + ": " + std::strerror(error));
    };
    // mkstemp creates the file readable by its owner alone; this opens it to other readers.
    if (::fchmod(fd, 0644) != 0) return fail(errno);
    // write may take less than it was offered: of 10000 bytes it may accept 4096, and the next
    // round offers the other 5904.
    for (std::size_t done = 0; done < pdf->size();) {
        const ssize_t n = ::write(fd, pdf->data() + done, pdf->size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(errno);
        done += static_cast<std::size_t>(n);
    }
    // The content reaches the disk before the new name does, or a crash after the rename could
    // leave `path` with missing content.
    if (::fsync(fd) != 0) return fail(errno);
    // Some file systems report a failed write only at close. `fail` is not used here, since it
    // would close fd a second time.
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return std::unexpected(path + ": " + std::strerror(error));
    }
    // Replaces an existing file in one step; if it fails, whatever stood at `path` is still there.
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return std::unexpected(path + ": " + std::strerror(error));
    }
    return {};
}

}  // namespace keysplit::ceremony
