#include "tool/input.hpp"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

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

// The signals that end or stop a process from the terminal or from outside. While the echo
// is off, each restores the terminal first and then takes its default action, as
// readpassphrase(3) does, so that no way of leaving the program leaves the echo off.
constexpr std::array<int, 5> kSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};

// One terminal at a time has its echo turned off; the signal handler reads this state, so it
// lives outside any object and is written only with the signals blocked.
struct QuietTerminal {
    int fd = -1;
    termios saved{};  // the settings to restore
    termios quiet{};  // the same without echo
    std::array<struct sigaction, kSignals.size()> previous{};
    std::array<bool, kSignals.size()> handled{};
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

// Only async-signal-safe calls: tcsetattr, sigaction, sigprocmask, raise.
extern "C" void restoreAndRaise(int signal) {
    const int savedErrno = errno;
    if (echoIsOff) tcsetattr(quietTerminal.fd, TCSANOW, &quietTerminal.saved);
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    sigaction(signal, &byDefault, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    raise(signal);                             // pending: the handler blocks it
    sigprocmask(SIG_UNBLOCK, &only, nullptr);  // the default action: the process ends or stops here
    // Only after a stop, once continued: back to reading without echo.
    const struct sigaction again = restoringAction();
    sigaction(signal, &again, nullptr);
    if (echoIsOff) tcsetattr(quietTerminal.fd, TCSANOW, &quietTerminal.quiet);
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
    return isatty(fd_) == 1;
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
        const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) return std::unexpected(reason(errno));
        error = writeAll(fd, text);
        ::close(fd);
    }
    if (error != 0) return std::unexpected(reason(error));
    return {};
}

std::expected<void, std::string> FdInput::setEcho(bool on) {
    return withSignalsBlocked([&] { return on ? turnEchoOn(fd_) : turnEchoOff(fd_); });
}

}  // namespace keysplit::tool
