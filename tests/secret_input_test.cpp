// Secret input: lines read through wiped memory, questions asked with the echo off, and the
// file-descriptor input on a real pseudo-terminal, including its behaviour under signals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "support/streams.hpp"
#include "tool/input.hpp"
#include "tool/secret_input.hpp"

namespace {

using keysplit::SecretBytes;
using keysplit::tool::Echo;
using keysplit::tool::kMaxSecretLine;
using keysplit::tool::LineReader;
using keysplit_test::StringInput;

std::string textOf(const SecretBytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Every line the reader returns, then "<end>" or "<error: ...>" for how it stopped.
std::vector<std::string> readAll(keysplit::tool::Input& in) {
    LineReader reader(in);
    std::vector<std::string> seen;
    for (;;) {
        auto line = reader.next();
        // The result of next() has two layers: no outer value is an error, an outer value with
        // nothing inside is the end of input, and an empty line is an inner value of zero bytes.
        if (!line) {
            seen.push_back("<error: " + line.error() + ">");
            break;
        }
        if (!*line) {
            seen.push_back("<end>");
            break;
        }
        seen.push_back(textOf(**line));
        // The line is already in `seen`, so its size is the number of that line counted from 1. A
        // mismatch adds an entry that no expected list holds, which makes the comparison fail.
        if (reader.lineNumber() != seen.size()) seen.push_back("<wrong line number>");
    }
    // A reader that has stopped stays stopped.
    auto after = reader.next();
    // Only a value with nothing inside passes. So after an error too, the next call has to report
    // a plain end, neither the same error again nor the text behind the line that was too long.
    if (!after || *after) seen.push_back("<read past its end>");
    return seen;
}

using Lines = std::vector<std::string>;

TEST(LineReader, SplitsLinesWhereverTheChunksEnd) {
    // The limit counts the text without its line ending. After `longest` and a CR the reader has
    // kMaxSecretLine + 1 bytes and cannot yet tell whether the line is too long: a line feed next
    // makes the CR part of the ending, anything else makes it text.
    const std::string longest(kMaxSecretLine, 'k');
    const std::string tooLong(kMaxSecretLine + 1, 'k');
    struct Case {
        std::string name;
        std::string text;
        Lines expected;
    };
    const std::vector<Case> cases{
        {"one line", "00112233\n", {"00112233", "<end>"}},
        {"CR-LF", "00112233\r\n", {"00112233", "<end>"}},
        {"no final line feed", "00112233", {"00112233", "<end>"}},
        {"nothing", "", {"<end>"}},
        {"an empty line", "\n", {"", "<end>"}},
        {"empty CR-LF lines", "\r\n\r\n", {"", "", "<end>"}},
        {"mixed endings, last unended", "a\nb\r\nc", {"a", "b", "c", "<end>"}},
        {"a CR without LF is text", "a\rb\n", {"a\rb", "<end>"}},
        {"a final CR without LF is text", "a\r", {"a\r", "<end>"}},
        {"CR-CR-LF keeps one CR", "a\r\r\n", {"a\r", "<end>"}},
        {"blanks are text", " a b \t\n", {" a b \t", "<end>"}},
        {"longest line", longest + "\n", {longest, "<end>"}},
        {"longest line with CR-LF", longest + "\r\n", {longest, "<end>"}},
        {"longest line unended", longest, {longest, "<end>"}},
        {"longest lines after one another", longest + "\n" + longest + "\r\nx", {longest, longest, "x", "<end>"}},
        {"one byte too long", tooLong + "\n", {"<error: line 1 is too long>"}},
        {"too long with CR-LF", tooLong + "\r\n", {"<error: line 1 is too long>"}},
        {"too long and unended", tooLong, {"<error: line 1 is too long>"}},
        {"second line too long, rest unread", "ok\n" + tooLong + "\nnext\n", {"ok", "<error: line 2 is too long>"}},
        {"far too long", std::string(10 * kMaxSecretLine, 'k') + "\n", {"<error: line 1 is too long>"}},
    };
    for (const Case& c : cases) {
        // Small chunks put the breaks in awkward places. With 1, CR and LF always come in separate
        // reads; with 3, "00112233\r\n" comes as "001", "122", "33\r", "\n", so the CR has to be
        // remembered across a read.
        for (std::size_t chunk : {1u, 2u, 3u, 7u, 1000u, 4096u}) {
            SCOPED_TRACE(c.name + ", chunks of " + std::to_string(chunk));
            StringInput in(c.text, chunk);
            EXPECT_EQ(readAll(in), c.expected);
        }
    }
}

// Standard input that holds `text` and then fails, and can refuse the terminal calls.
class FailingInput final : public keysplit::tool::Input {
public:
    explicit FailingInput(std::string text, bool terminal = true) : text_(std::move(text)), terminal_(terminal) {}
    std::expected<std::size_t, std::string> read(std::span<char> buffer) override {
        // The error comes only once the text is used up, and at_ stays where it is, so later reads
        // fail the same way.
        if (at_ == text_.size()) return std::unexpected(std::string("Input/output error"));
        // At most three bytes a read, so lines span several reads: "first\nsecond\r\n" comes as
        // "fir", "st\n", "sec", "ond", "\r\n". The other two bounds keep the copy inside the
        // buffer and the text.
        const std::size_t n = std::min({buffer.size(), std::size_t{3}, text_.size() - at_});
        std::copy_n(text_.data() + at_, n, buffer.data());
        at_ += n;
        return n;
    }
    bool isTerminal() const override { return terminal_; }
    std::expected<void, std::string> showOnTerminal(std::string_view text) override {
        // A refused call returns before it records anything, so terminalText holds only what took
        // effect.
        if (refuseShow) return std::unexpected(std::string("cannot show"));
        terminalText += text;
        return {};
    }
    std::expected<void, std::string> setEcho(bool on) override {
        // Only turning the echo off can be refused. The markers go into the same string as the
        // shown text, so one comparison checks the order of prompt, line feed and echo changes.
        if (!on && refuseEchoOff) return std::unexpected(std::string("Inappropriate ioctl for device"));
        terminalText += on ? "<echo on>" : "<echo off>";
        return {};
    }

    bool refuseShow = false;
    bool refuseEchoOff = false;
    std::string terminalText;

private:
    std::string text_;
    bool terminal_;
    std::size_t at_ = 0;
};

TEST(LineReader, ReportsAReadErrorAfterTheLinesBeforeIt) {
    // In the second text "part" has no ending when the read fails, and it must not come back as a
    // line. At a true end of input an unended last line does count, as in the "no final line feed"
    // case above.
    for (const std::string& text : {std::string("first\nsecond\r\n"), std::string("first\nsecond\r\npart")}) {
        SCOPED_TRACE(text);
        FailingInput in(text);
        EXPECT_EQ(readAll(in), (Lines{"first", "second", "<error: Input/output error>"}));
    }
}

// What ask returned, and what the terminal showed meanwhile.
struct Asked {
    std::string answer;  // the line, "<end>" or "<error: ...>"
    std::string terminal;
    bool operator==(const Asked&) const = default;
};

void PrintTo(const Asked& a, std::ostream* os) {
    *os << "answer [" << a.answer << "], terminal [" << a.terminal << "]";
}

// A template, since the shown text is read back from a member of the concrete input class.
template <class In>
Asked askOnce(In& in, Echo echo) {
    LineReader reader(in);
    const auto line = keysplit::tool::ask(in, reader, "Key: ", echo);
    // Copied while the reader still exists, so an "<echo on>" in it was written by the time ask
    // returned and does not depend on the reader's destruction.
    Asked asked{"", in.terminalText};
    if (!line)
        asked.answer = "<error: " + line.error() + ">";
    else if (!*line)
        asked.answer = "<end>";
    else
        asked.answer = textOf(**line);
    return asked;
}

TEST(Ask, PromptsWithTheEchoOffAndAlwaysTurnsItBackOn) {
    struct Case {
        std::string name;
        std::string text;
        Echo echo;
        Asked expected;
    };
    const std::string tooLong(kMaxSecretLine + 1, 'k');
    // With the echo off the terminal does not show the user's Enter, so a line feed is shown in
    // its place, before the echo returns. With Echo::on the expected text has no markers: the echo
    // is not touched at all.
    const std::vector<Case> cases{
        {"echo off", "00112233\r\nrest\n", Echo::off, {"00112233", "<echo off>Key: \n<echo on>"}},
        {"echo on: the Enter was shown", "00112233\n", Echo::on, {"00112233", "Key: "}},
        {"end of input", "", Echo::off, {"<end>", "<echo off>Key: \n<echo on>"}},
        {"line too long", tooLong, Echo::off, {"<error: line 1 is too long>", "<echo off>Key: \n<echo on>"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StringInput in(c.text, 5, true);
        EXPECT_EQ(askOnce(in, c.echo), c.expected);
    }
}

TEST(Ask, TurnsTheEchoBackOnWhenSomethingFails) {
    {
        SCOPED_TRACE("read error");
        FailingInput in("0011");
        EXPECT_EQ(askOnce(in, Echo::off), (Asked{"<error: Input/output error>", "<echo off>Key: \n<echo on>"}));
    }
    {
        SCOPED_TRACE("the prompt cannot be shown: nothing is read");
        FailingInput in("0011\n");
        in.refuseShow = true;
        // The echo goes off before the prompt is tried, so it has to come back on although no
        // question appeared. refuseShow would refuse a line feed as well, so this text cannot tell
        // whether one was tried.
        EXPECT_EQ(askOnce(in, Echo::off), (Asked{"<error: cannot show>", "<echo off><echo on>"}));
    }
    {
        SCOPED_TRACE("the echo cannot be turned off: no prompt, nothing read");
        FailingInput in("0011\n");
        in.refuseEchoOff = true;
        // No "<echo on>" here: a setEcho(false) that failed leaves nothing to undo.
        EXPECT_EQ(askOnce(in, Echo::off), (Asked{"<error: Inappropriate ioctl for device>", ""}));
    }
}

// A pseudo-terminal: the master is what a terminal emulator holds, the slave what a
// program reads from.
class PseudoTerminal {
public:
    PseudoTerminal() {
        // O_NOCTTY keeps this from becoming the controlling terminal of the test process. Its job
        // control then does not apply to the children below, one of which changes the settings
        // from a process group of its own.
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        // A constructor cannot use ASSERT, so a failure leaves slave_ at -1 and each test checks
        // ok() first. The destructor still closes a master that was opened.
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
        slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY);
    }
    ~PseudoTerminal() {
        if (slave_ >= 0) close(slave_);
        if (master_ >= 0) close(master_);
    }
    // Each object owns its two descriptors; a copy would close them a second time.
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    bool ok() const { return slave_ >= 0; }
    int master() const { return master_; }
    int slave() const { return slave_; }
    std::string slaveName() const { return ptsname(master_); }

    // The settings belong to the terminal, not to a descriptor or process, so the parent sees here
    // what a child changed. If tcgetattr fails, the zeroed struct reads as no echo.
    bool echoes() const {
        termios t{};
        tcgetattr(slave_, &t);
        return (t.c_lflag & ECHO) != 0;
    }
    // What the terminal shows: everything written to it so far.
    std::string shown() const {
        // Reading the master takes the text away, so a second call returns only what was written
        // since the first. The tests rely on this: after "Key: " has been read, the next call
        // gives "again: " alone.
        std::string text;
        char buffer[256];
        for (;;) {
            pollWait();
            const ssize_t n = read(master_, buffer, sizeof buffer);
            // With nothing left, the non-blocking read fails at once, and that ends the loop.
            if (n <= 0) break;
            text.append(buffer, static_cast<std::size_t>(n));
        }
        return text;
    }

private:
    // Makes the master non-blocking, without which the last read in shown() would hang, and then
    // waits 20 ms for output still on its way. It changes the descriptor and no member, hence
    // const.
    void pollWait() const {
        const int flags = fcntl(master_, F_GETFL);
        fcntl(master_, F_SETFL, flags | O_NONBLOCK);
        usleep(20000);
    }
    int master_ = -1;
    int slave_ = -1;
};

TEST(FdInput, TurnsTheEchoOffAndRestoresTheTerminal) {
    PseudoTerminal tty;
    ASSERT_TRUE(tty.ok());
    termios before{};
    tcgetattr(tty.slave(), &before);
    ASSERT_TRUE(tty.echoes());

    keysplit::tool::FdInput in(tty.slave());
    EXPECT_TRUE(in.isTerminal());
    ASSERT_TRUE(in.setEcho(false).has_value());
    EXPECT_FALSE(tty.echoes());
    ASSERT_TRUE(in.setEcho(true).has_value());
    termios after{};
    tcgetattr(tty.slave(), &after);
    // Whole flag words are compared, not just ECHO, so any other mode left changed would show as
    // well.
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
}

TEST(FdInput, ShowsTextOnTheTerminalItReadsFrom) {
    PseudoTerminal tty;
    ASSERT_TRUE(tty.ok());
    {
        keysplit::tool::FdInput in(tty.slave());
        ASSERT_TRUE(in.showOnTerminal("Key: ").has_value());
        EXPECT_EQ(tty.shown(), "Key: ");
    }
    {
        SCOPED_TRACE("terminal opened for reading only");
        // A write through this descriptor would fail, so the text has to reach the terminal by
        // some other way than the descriptor the input reads from.
        const int readOnly = open(tty.slaveName().c_str(), O_RDONLY | O_NOCTTY);
        ASSERT_GE(readOnly, 0);
        keysplit::tool::FdInput in(readOnly);
        EXPECT_TRUE(in.showOnTerminal("again: ").has_value());
        close(readOnly);
        EXPECT_EQ(tty.shown(), "again: ");
    }
}

TEST(FdInput, RefusesTerminalCallsOnAPipe) {
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    keysplit::tool::FdInput in(pipeFds[0]);
    EXPECT_FALSE(in.isTerminal());
    // The text is the system's message for ENOTTY, the error a terminal call gives on a descriptor
    // that is no terminal.
    EXPECT_EQ(in.showOnTerminal("Key: "), std::unexpected(std::string("Inappropriate ioctl for device")));
    EXPECT_EQ(in.setEcho(false), std::unexpected(std::string("Inappropriate ioctl for device")));
    close(pipeFds[0]);
    close(pipeFds[1]);
}

// In a child: turns the echo off on `fd`, then raises `signal`. Exits 0 if it lived through
// the signal (a stop, or an ignored one) with the echo off again and then on after setEcho.
[[noreturn]] void echoOffThenRaise(int fd, int signal) {
    keysplit::tool::FdInput in(fd);
    if (!in.setEcho(false)) _exit(10);
    in.showAgainAfterStop("Key: ");
    // Returns only if the signal did not end the process. After a stop signal, the child goes on
    // from here once the parent has sent SIGCONT.
    raise(signal);
    termios t{};
    tcgetattr(fd, &t);
    if ((t.c_lflag & ECHO) != 0) _exit(11);
    if (!in.setEcho(true)) _exit(12);
    tcgetattr(fd, &t);
    _exit((t.c_lflag & ECHO) != 0 ? 0 : 13);
}

TEST(FdInput, RestoresTheEchoWhenASignalEndsTheProcess) {
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGPIPE}) {
        SCOPED_TRACE(strsignal(signal));
        PseudoTerminal tty;
        ASSERT_TRUE(tty.ok());
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) echoOffThenRaise(tty.slave(), signal);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), signal);  // the default action, not an exit
        // The parent's own slave descriptor keeps the terminal open after the child is gone, so
        // this reads the settings the child left.
        EXPECT_TRUE(tty.echoes());
    }
}

// Ctrl-Z, or a background job's read or write: stopped, the terminal echoes; continued,
// the echo is off again and the question is shown again, since what was typed is discarded.
TEST(FdInput, RestoresTheEchoWhileStoppedAndTurnsItOffAgainOnContinue) {
    for (int signal : {SIGTSTP, SIGTTIN, SIGTTOU}) {
        SCOPED_TRACE(strsignal(signal));
        PseudoTerminal tty;
        ASSERT_TRUE(tty.ok());
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // A process group of its own whose parent is in the same session: the kernel
            // discards a stop signal sent to an orphaned group, as the test's own group may be
            // under a runner that started it in a session of its own.
            setpgid(0, 0);
            echoOffThenRaise(tty.slave(), signal);
        }
        int status = 0;
        // WUNTRACED makes waitpid return for a stopped child too. Without it the parent would wait
        // forever, since the SIGCONT that wakes the child is sent only further down.
        ASSERT_EQ(waitpid(child, &status, WUNTRACED), child);
        ASSERT_TRUE(WIFSTOPPED(status)) << status;
        EXPECT_EQ(WSTOPSIG(status), signal);
        EXPECT_TRUE(tty.echoes());
        // The prompt given to showAgainAfterStop has not been shown yet: setting it writes
        // nothing, and neither does the stop.
        EXPECT_EQ(tty.shown(), "");
        kill(child, SIGCONT);
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        // Code 0 means the child found the echo off after it was continued, and on after its own
        // setEcho(true).
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(tty.shown(), "Key: ");
    }
}

TEST(FdInput, LeavesAnIgnoredSignalIgnored) {
    PseudoTerminal tty;
    ASSERT_TRUE(tty.ok());
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Set in the child, so the test process keeps its own handling, and before setEcho(false),
        // so that call meets a signal already ignored. Were the signal acted on after all, the
        // child would end by SIGINT and WIFEXITED would be false.
        signal(SIGINT, SIG_IGN);
        echoOffThenRaise(tty.slave(), SIGINT);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
