// Holding back the signals that end a program from its terminal or from outside while it
// does what must be done whole: a set of forms written, a session with a token, and a run
// from its first delivery to its end.
#pragma once

#include <signal.h>

#include <optional>
#include <string>
#include <string_view>

#include "tool/output.hpp"

namespace keysplit::tool {

// Holds SIGINT, SIGTERM, SIGHUP, SIGQUIT and SIGPIPE while it lives, and ignores SIGXFSZ
// meanwhile: a file-size limit (ulimit -f) then fails the write that meets it (EFBIG)
// instead of killing the process halfway, and a closed pipe fails the write that meets it
// (EPIPE). Guards nest: one made while another lives (or while the run's hold is begun)
// changes nothing when it ends. When the outermost ends, a SIGPIPE held is dropped (the
// write it came with failed, and the run said so), and a termination signal held is taken
// with its own action.
class HeldSignals {
public:
    HeldSignals() noexcept;
    HeldSignals(const HeldSignals&) = delete;
    HeldSignals& operator=(const HeldSignals&) = delete;
    ~HeldSignals();

    // The number of a termination signal (SIGINT, SIGTERM, SIGHUP, SIGQUIT) waiting while
    // signals are held; 0 when none is.
    static int arrived() noexcept;

private:
    sigset_t before_{};
    struct sigaction fileSizeBefore_ {};
};

// Ignores SIGPIPE from now on, for a run that has something to take back (a record, forms,
// a destination): a write to a pipe nobody reads then fails (EPIPE, "Broken pipe") like any
// other write error, and the run takes back what it delivered, as it does on a full disk.
void ignoreClosedPipes() noexcept;

// "SIGINT", "SIGTERM", "SIGHUP", "SIGQUIT", "SIGPIPE", or "signal N".
std::string signalName(int signal);

// What stops a run that has begun to deliver: a termination signal (its number), or memory
// that ran out (signal 0) and was met from the memory set aside.
struct RunStop {
    int signal = 0;
    // "interrupted by SIGINT" or "out of memory".
    std::string line() const;
    // 128 + the signal's number, or 1 for memory.
    int status() const noexcept;
};

// A run's hold, made by runMain for the whole process: from the moment begin() is called
// (the run's first delivery: a form, a key on a token, a file, the record's ending) until
// the process exits, the signals are held as by HeldSignals, and memory is set aside
// (setMemoryAside), so that a signal or memory running out stops the run where it can still
// take back what it delivered, record it and say so. One at a time; it is begun outside any
// HeldSignals. A run called in-process, without runMain, has no hold.
class RunHold {
public:
    RunHold() noexcept;
    RunHold(const RunHold&) = delete;
    RunHold& operator=(const RunHold&) = delete;
    ~RunHold();

    // Begins the hold of the current run, once; nothing without a RunHold.
    static void begin() noexcept;
    // What stops the run now: a termination signal held, else memory that ran out since the
    // hold began; nothing otherwise (and always nothing before begin()).
    static std::optional<RunStop> stopped() noexcept;

    // Ends the run that ended with `status`, and returns it. A termination signal held
    // then, when `status` is 128 plus its number, stopped the run, which said so: it is taken
    // now with its own action. Any other came once the run's outcome was settled: it is
    // dropped, "<programName>: SIGINT came once the run had ended; the run stands as
    // recorded" goes to `err`, and the signals stay held until the process exits, so that
    // its exit status is the one the record holds.
    int end(int status, std::string_view programName, Output& err) noexcept;

private:
    int endBegun(int status, std::string_view programName, Output& err) noexcept;
    static std::optional<RunStop> stoppedBegun() noexcept;
    bool begun_ = false;
    sigset_t before_{};
};

}  // namespace keysplit::tool
