// Test doubles for the programs' streams.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

#include "tool/input.hpp"
#include "tool/output.hpp"

namespace keysplit_test {

// Collects everything written.
class StringOutput final : public keysplit::tool::Output {
public:
    std::expected<void, std::string> write(std::string_view s) override {
        text += s;
        return {};
    }
    std::string text;
};

// Standard input holding a fixed text, read in pieces of at most `chunk` bytes, as a pipe
// delivers them; optionally posing as a terminal.
class StringInput final : public keysplit::tool::Input {
public:
    explicit StringInput(std::string text = {}, std::size_t chunk = 4096, bool terminal = false)
        : text_(std::move(text)), chunk_(chunk), terminal_(terminal) {}
    std::expected<std::size_t, std::string> read(std::span<char> buffer) override {
        const std::size_t n = std::min({buffer.size(), chunk_, text_.size() - at_});
        std::copy_n(text_.data() + at_, n, buffer.data());
        at_ += n;
        return n;
    }
    bool isTerminal() const override { return terminal_; }
    std::expected<void, std::string> showOnTerminal(std::string_view text) override {
        terminalText += text;
        return {};
    }
    std::expected<void, std::string> setEcho(bool on) override {
        terminalText += on ? "<echo on>" : "<echo off>";
        return {};
    }

    // How many bytes of the text have been read.
    std::size_t consumed() const { return at_; }

    std::string terminalText;  // what was shown on the terminal, with the echo changes marked

private:
    std::string text_;
    std::size_t chunk_;
    bool terminal_;
    std::size_t at_ = 0;
};

}  // namespace keysplit_test
