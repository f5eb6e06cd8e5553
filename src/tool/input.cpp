#include "tool/input.hpp"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "tool/system_calls.hpp"

namespace keysplit::tool {
namespace {

std::string reason(int error) {
    return std::string(std::strerror(error));
}

// Returns 0 or the errno of the write that failed.
int writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

// The signals that end or stop a process from the terminal or from outside: a timer, a
// closed pipe, a background job's read or write, besides the keys and the kill of a user.
// While the echo is off, each restores the terminal first and then takes its default action,
// as readpassphrase(3) does, so that no way of leaving the program leaves the echo off.
constexpr std::array<int, 9> kSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGALRM, SIGPIPE, SIGTTIN, SIGTTOU};

// The question on the terminal while its echo is off, shown again after a stop; a prompt is
// one short line, and a longer one is shown cut.
constexpr std::size_t kMaxPrompt = 256;

// One terminal at a time has its echo turned off; the signal handler reads this state, so it
// lives outside any object and is written only with the signals blocked.
struct QuietTerminal {
    int fd = -1;
    termios saved{};  // the settings to restore
    termios quiet{};  // the same without echo
    std::array<struct sigaction, kSignals.size()> previous{};
    std::array<bool, kSignals.size()> handled{};
    std::array<char, kMaxPrompt> prompt{};
    std::size_t promptSize = 0;
    std::array<char, 32> writablePath{};  // /proc/self/fd/N, to show the prompt when fd is read-only
};
QuietTerminal quietTerminal;
volatile sig_atomic_t echoIsOff = 0;

sigset_t signalSet() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : kSignals) sigaddset(&set, s);
    return set;
}

extern "C" void restoreAndRaise(int signal);

struct sigaction restoringAction() {
    struct sigaction action {};
    action.sa_handler = restoreAndRaise;
    action.sa_mask = signalSet();  // one handler at a time
    action.sa_flags = SA_RESTART;
    return action;
}

// The signal's default action, from within its handler: the process ends, or stops and
// returns here once continued, with the handler in place again.
void takeDefaultAction(int signal) {
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    sigaction(signal, &byDefault, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    sys::raise(signal);                        // pending: the handler blocks it
    sigprocmask(SIG_UNBLOCK, &only, nullptr);  // the default action: the process ends or stops here
    sigprocmask(SIG_BLOCK, &only, nullptr);
    const struct sigaction again = restoringAction();
    sigaction(signal, &again, nullptr);
}

bool isStop(int signal) {
    return signal == SIGTSTP || signal == SIGTTIN || signal == SIGTTOU;
}

// True when the handler is in place for `signal`: the caller did not ignore it.
bool handles(int signal) {
    for (std::size_t i = 0; i < kSignals.size(); ++i)
        if (kSignals[i] == signal) return quietTerminal.handled[i];
    return false;
}

// True when the terminal is the process's controlling terminal and another process group is
// in its foreground: `bg` continued the process rather than `fg`.
bool inBackground(int fd) {
    const pid_t foreground = sys::tcgetpgrp(fd);
    return foreground != -1 && foreground != sys::getpgrp();
}

// Shows the question again on the terminal; write(2) and open(2) only.
void showPromptAgain() {
    const QuietTerminal& q = quietTerminal;
    if (q.promptSize == 0) return;
    if (::write(q.fd, q.prompt.data(), q.promptSize) >= 0 || errno != EBADF) return;
    const int fd = sys::open(q.writablePath.data(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return;
    static_cast<void>(!::write(fd, q.prompt.data(), q.promptSize));
    sys::close(fd);
}

// Only async-signal-safe calls: tcsetattr, tcgetpgrp, getpgrp, sigaction, sigprocmask, raise,
// write, open, close.
extern "C" void restoreAndRaise(int signal) {
    const int savedErrno = errno;
    if (echoIsOff) tcsetattr(quietTerminal.fd, TCSANOW, &quietTerminal.saved);
    takeDefaultAction(signal);
    // Only after a stop, once continued. Continued in the background, the process stops
    // again as a background read would, until it is brought to the foreground (a bounded
    // number of times: a stop sent to an orphaned process group is discarded).
    if (isStop(signal) && echoIsOff) {
        for (int stops = 0; stops < 8 && handles(SIGTTIN) && inBackground(quietTerminal.fd); ++stops)
            takeDefaultAction(SIGTTIN);
    }
    // Back to reading without echo; what was typed before the stop is discarded, as the
    // question is asked again.
    if (echoIsOff) {
        tcsetattr(quietTerminal.fd, TCSAFLUSH, &quietTerminal.quiet);
        if (isStop(signal)) showPromptAgain();
    }
    errno = savedErrno;
}

// Runs `change` with the terminal signals blocked, so that the handler never sees half of it.
template <class Change>
auto withSignalsBlocked(Change change) {
    const sigset_t set = signalSet();
    sigset_t old;
    sigprocmask(SIG_BLOCK, &set, &old);
    auto result = change();
    sigprocmask(SIG_SETMASK, &old, nullptr);
    return result;
}

std::expected<void, std::string> turnEchoOff(int fd) {
    if (echoIsOff) return {};
    termios saved{};
    if (tcgetattr(fd, &saved) != 0) return std::unexpected(reason(errno));
    QuietTerminal& q = quietTerminal;
    q.fd = fd;
    q.promptSize = 0;
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    q.writablePath = {};
    std::copy_n(path.data(), std::min(path.size(), q.writablePath.size() - 1), q.writablePath.data());
    q.saved = saved;
    q.quiet = saved;
    q.quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    const struct sigaction action = restoringAction();
    for (std::size_t i = 0; i < kSignals.size(); ++i) {
        sigaction(kSignals[i], nullptr, &q.previous[i]);
        // A signal the caller chose to ignore (a background job's SIGINT) stays ignored.
        q.handled[i] = q.previous[i].sa_handler != SIG_IGN;
        if (q.handled[i]) sigaction(kSignals[i], &action, nullptr);
    }
    echoIsOff = 1;
    // TCSAFLUSH, as readpassphrase: what was typed before the question, with the echo on,
    // is not taken as the answer.
    if (tcsetattr(fd, TCSAFLUSH, &q.quiet) != 0) {
        const int error = errno;
        echoIsOff = 0;
        for (std::size_t i = 0; i < kSignals.size(); ++i)
            if (q.handled[i]) sigaction(kSignals[i], &q.previous[i], nullptr);
        return std::unexpected(reason(error));
    }
    return {};
}

std::expected<void, std::string> turnEchoOn(int fd) {
    QuietTerminal& q = quietTerminal;
    if (!echoIsOff) {
        termios now{};
        if (tcgetattr(fd, &now) != 0) return std::unexpected(reason(errno));
        if ((now.c_lflag & ECHO) != 0) return {};
        now.c_lflag |= ECHO;
        if (tcsetattr(fd, TCSADRAIN, &now) != 0) return std::unexpected(reason(errno));
        return {};
    }
    // TCSADRAIN, not TCSAFLUSH: lines typed ahead stay for the next question.
    const int result = tcsetattr(q.fd, TCSADRAIN, &q.saved);
    const int error = errno;
    echoIsOff = 0;
    q.promptSize = 0;
    for (std::size_t i = 0; i < kSignals.size(); ++i)
        if (q.handled[i]) sigaction(kSignals[i], &q.previous[i], nullptr);
    if (result != 0) return std::unexpected(reason(error));
    return {};
}

}  // namespace

std::expected<std::size_t, std::string> FdInput::read(std::span<char> buffer) {
    for (;;) {
        const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(reason(errno));
    }
}

bool FdInput::isTerminal() const {
    if (terminal_ < 0) terminal_ = isatty(fd_) == 1 ? 1 : 0;
    return terminal_ == 1;
}

// The prompt goes to the very terminal the answer is read from: usually its descriptor is
// open for writing too. When it was opened for reading only (`< /dev/pts/3`), the same
// terminal is opened again for writing. Not /dev/tty, the controlling terminal, which may be
// another one or none at all.
std::expected<void, std::string> FdInput::showOnTerminal(std::string_view text) {
    if (!isTerminal()) return std::unexpected(reason(ENOTTY));
    int error = writeAll(fd_, text);
    if (error == EBADF) {
        const std::string path = "/proc/self/fd/" + std::to_string(fd_);
        const int fd = sys::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) return std::unexpected(reason(errno));
        error = writeAll(fd, text);
        sys::close(fd);
    }
    if (error != 0) return std::unexpected(reason(error));
    return {};
}

std::expected<void, std::string> FdInput::setEcho(bool on) {
    return withSignalsBlocked([&] { return on ? turnEchoOn(fd_) : turnEchoOff(fd_); });
}

void FdInput::showAgainAfterStop(std::string_view prompt) {
    withSignalsBlocked([&] {
        QuietTerminal& q = quietTerminal;
        if (!echoIsOff || q.fd != fd_) return 0;
        q.promptSize = std::min(prompt.size(), q.prompt.size());
        std::copy_n(prompt.data(), q.promptSize, q.prompt.data());
        return 0;
    });
}

}  // namespace keysplit::tool
