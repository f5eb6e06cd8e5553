#include "tool/held_signals.hpp"

#include <array>

#include "tool/process.hpp"
#include "tool/system_calls.hpp"

namespace keysplit::tool {
namespace {

constexpr std::array<int, 4> kTermination = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

sigset_t heldSet() noexcept {
    sigset_t set;
    sigemptyset(&set);
    for (const int s : kTermination) sigaddset(&set, s);
    sigaddset(&set, SIGPIPE);
    return set;
}

// The run whose hold begin() begins: one at a time.
RunHold* currentRun = nullptr;

}  // namespace

HeldSignals::HeldSignals() noexcept {
    const sigset_t set = heldSet();
    sigprocmask(SIG_BLOCK, &set, &before_);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGXFSZ, &ignore, &fileSizeBefore_);
}

HeldSignals::~HeldSignals() {
    sigaction(SIGXFSZ, &fileSizeBefore_, nullptr);
    // Outermost: a closed pipe's signal goes with the write it failed.
    if (sigismember(&before_, SIGPIPE) == 0)
        while (sys::signalPending(SIGPIPE) && sys::takePendingSignal(SIGPIPE) == SIGPIPE) {
        }
    sigprocmask(SIG_SETMASK, &before_, nullptr);
}

int HeldSignals::arrived() noexcept {
    const unsigned long long pending = sys::pendingSignals();  // read once: all of them at one moment
    for (const int s : kTermination)
        if ((pending >> (s - 1) & 1U) != 0) return s;
    return 0;
}

void ignoreClosedPipes() noexcept {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
}

std::string signalName(int signal) {
    switch (signal) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        case SIGHUP:
            return "SIGHUP";
        case SIGQUIT:
            return "SIGQUIT";
        case SIGPIPE:
            return "SIGPIPE";
        default:
            return "signal " + std::to_string(signal);
    }
}

std::string RunStop::line() const {
    return signal == 0 ? std::string("out of memory") : "interrupted by " + signalName(signal);
}

int RunStop::status() const noexcept {
    return signal == 0 ? 1 : 128 + signal;
}

RunHold::RunHold() noexcept {
    currentRun = this;
}

RunHold::~RunHold() {
    if (currentRun == this) currentRun = nullptr;
    if (begun_) giveMemoryBack();
}

void RunHold::begin() noexcept {
    if (currentRun == nullptr || currentRun->begun_) return;
    currentRun->begun_ = true;
    const sigset_t set = heldSet();
    sigprocmask(SIG_BLOCK, &set, &currentRun->before_);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGXFSZ, &ignore, nullptr);
    setMemoryAside();
}

std::optional<RunStop> RunHold::stopped() noexcept {
    if (currentRun == nullptr || !currentRun->begun_) return std::nullopt;
    return stoppedBegun();
}

std::optional<RunStop> RunHold::stoppedBegun() noexcept {
    if (const int signal = HeldSignals::arrived(); signal != 0) return RunStop{signal};
    if (memorySetAsideSpent()) return RunStop{0};
    return std::nullopt;
}

int RunHold::end(int status, std::string_view programName, Output& err) noexcept {
    if (currentRun == this) currentRun = nullptr;
    if (!begun_) return status;  // a plain run: nothing held, nothing set aside
    return endBegun(status, programName, err);
}

// The end of a run whose hold began (a ceremony's).
int RunHold::endBegun(int status, std::string_view programName, Output& err) noexcept {
    giveMemoryBack();
    // A closed pipe's signal goes with the write it failed.
    while (sys::signalPending(SIGPIPE) && sys::takePendingSignal(SIGPIPE) == SIGPIPE) {
    }
    // Every signal that came too late to stop the run is dropped, one of each at most.
    for (int signal = HeldSignals::arrived(); signal != 0 && status != 128 + signal; signal = HeldSignals::arrived()) {
        if (sys::takePendingSignal(signal) != signal) break;
        try {
            static_cast<void>(err.write(std::string(programName) + ": " + signalName(signal) +
                                        " came once the run had ended; the run stands as recorded\n"));
        } catch (...) {
        }
    }
    // The signal that stopped the run is taken here; without it, the signals stay held to
    // the exit (one that came after the look above among them).
    if (status > 128 && status - 128 < 65 && sys::signalPending(status - 128))
        sigprocmask(SIG_SETMASK, &before_, nullptr);
    return status;
}

}  // namespace keysplit::tool
