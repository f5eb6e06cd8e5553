// Where a program reads: an interface so that a whole program runs in-process in tests and
// fuzzing with input it is given, and a file-descriptor implementation for real runs.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace keysplit::tool {

class Input {
public:
    virtual ~Input() = default;
    // Reads at most buffer.size() bytes into `buffer` and returns how many; 0 means the end
    // of the input. On failure returns the reason (strerror's text).
    virtual std::expected<std::size_t, std::string> read(std::span<char> buffer) = 0;
    // True when the input is a terminal that a person types at.
    virtual bool isTerminal() const = 0;
    // For a terminal: shows `text` on the terminal itself, not on standard output. Fails
    // when the input is no terminal.
    virtual std::expected<void, std::string> showOnTerminal(std::string_view text) = 0;
    // For a terminal: turns the echo of typed characters off (false) or back on (true).
    // Whoever turns it off turns it back on, on every path; the real terminal also restores
    // it when the process is interrupted. Fails when the input is no terminal.
    virtual std::expected<void, std::string> setEcho(bool on) = 0;
    // For a terminal whose echo is off: the question being asked, shown again when the
    // process continues after a stop (Ctrl-Z, then fg), since what was typed before the stop
    // is discarded. Forgotten when the echo goes back on. Does nothing elsewhere.
    virtual void showAgainAfterStop(std::string_view /*prompt*/) {}
};

// Reads from a file descriptor, retrying on interruption.
//
// showOnTerminal writes to the terminal the descriptor reads from (opening it again for
// writing if the descriptor is read-only), never to /dev/tty, which may be another terminal.
// setEcho(false) saves the terminal's settings, discards what was typed before (as
// readpassphrase does) and, until setEcho(true) restores the saved settings, catches SIGINT,
// SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGPIPE, SIGTSTP, SIGTTIN and SIGTTOU: each restores the
// settings and then takes its default action. After a stop and a continue in the foreground
// (continued in the background, the process stops again) the echo is off again, what was
// typed before the stop is discarded and the question given to showAgainAfterStop is shown
// again. Signals the process ignores stay ignored. One terminal at a time per process has
// its echo off.
class FdInput final : public Input {
public:
    explicit FdInput(int fd) noexcept : fd_(fd) {}
    std::expected<std::size_t, std::string> read(std::span<char> buffer) override;
    bool isTerminal() const override;
    std::expected<void, std::string> showOnTerminal(std::string_view text) override;
    std::expected<void, std::string> setEcho(bool on) override;
    void showAgainAfterStop(std::string_view prompt) override;
    int fd() const noexcept { return fd_; }

private:
    int fd_;
    // Asked once: whether a descriptor is a terminal does not change while it is open, and a
    // run asks several times.
    mutable signed char terminal_ = -1;  // -1 not asked yet, else 0 or 1
};

}  // namespace keysplit::tool
