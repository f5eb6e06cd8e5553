/*
 * Collects a paper's content as a list of blocks, without measuring or drawing anything. Each
 * method takes a fresh Block from blockOf, fills in what its kind needs and appends it, so the
 * order of calls is the order on paper. Fields a kind does not use keep their defaults.
 */
#include "ceremony/document.hpp"

namespace keysplit::ceremony {
namespace {

Block blockOf(Block::Kind kind) {
    Block block;
    block.kind = kind;
    return block;
}

}  // namespace

void Document::heading(std::string text, int level) {
    Block block = blockOf(Block::Kind::heading);
    block.text = std::move(text);
    block.level = level;
    // Set for every heading made here; the PDF pager reads it to decide how much room to reserve
    // below the heading.
    block.keepWithNext = true;
    blocks_.push_back(std::move(block));
}

void Document::paragraph(std::string text, TextStyle style) {
    Block block = blockOf(Block::Kind::paragraph);
    block.text = std::move(text);
    block.style = style;
    blocks_.push_back(std::move(block));
}

void Document::banner(std::string text) {
    Block block = blockOf(Block::Kind::banner);
    block.text = std::move(text);
    block.style = TextStyle::large;
    blocks_.push_back(std::move(block));
}

void Document::table(Table table) {
    Block block = blockOf(Block::Kind::table);
    block.table = std::move(table);
    blocks_.push_back(std::move(block));
}

void Document::signatures(std::vector<std::string> names) {
    Block block = blockOf(Block::Kind::signatures);
    block.names = std::move(names);
    blocks_.push_back(std::move(block));
}

void Document::rule() {
    blocks_.push_back(blockOf(Block::Kind::rule));
}

void Document::pageBreak() {
    blocks_.push_back(blockOf(Block::Kind::pageBreak));
}

}  // namespace keysplit::ceremony
