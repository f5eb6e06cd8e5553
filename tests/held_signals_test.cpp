// The one held-signals guard and a run's hold: what waits, what is taken when, and what is
// dropped; memory running out met from the memory set aside.
#include "tool/held_signals.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <new>
#include <string>

#include "tool/process.hpp"
#include "tool/system_calls.hpp"

namespace {

using keysplit::tool::HeldSignals;
using keysplit::tool::RunHold;

// Signals taken by the handler, by number.
volatile sig_atomic_t taken[65];
extern "C" void count(int signal) {
    taken[signal] = taken[signal] + 1;
}

// Counts SIGINT, SIGTERM and SIGPIPE instead of their default actions while it lives, and
// leaves none held.
class Counted {
public:
    Counted() {
        struct sigaction action {};
        action.sa_handler = count;
        sigemptyset(&action.sa_mask);
        for (const int s : {SIGINT, SIGTERM, SIGPIPE}) {
            sigaction(s, &action, &before_[s]);
            taken[s] = 0;
        }
    }
    ~Counted() {
        sigset_t all;
        sigemptyset(&all);
        for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) sigaddset(&all, s);
        sigprocmask(SIG_UNBLOCK, &all, nullptr);
        for (const int s : {SIGINT, SIGTERM, SIGPIPE}) sigaction(s, &before_[s], nullptr);
    }

private:
    struct sigaction before_[65]{};
};

struct CollectedOutput final : keysplit::tool::Output {
    std::string text;
    std::expected<void, std::string> write(std::string_view s) override {
        text += s;
        return {};
    }
};

TEST(HeldSignals, ATerminationSignalWaitsForTheOutermostGuard) {
    const Counted counted;
    {
        const HeldSignals outer;
        {
            const HeldSignals inner;
            keysplit::tool::sys::raise(SIGTERM);
            EXPECT_EQ(HeldSignals::arrived(), SIGTERM);
        }
        // The inner guard ended: still held.
        EXPECT_EQ(taken[SIGTERM], 0);
        EXPECT_EQ(HeldSignals::arrived(), SIGTERM);
    }
    EXPECT_EQ(taken[SIGTERM], 1);
    EXPECT_EQ(HeldSignals::arrived(), 0);
}

TEST(HeldSignals, AClosedPipesSignalGoesWithTheWriteItFailed) {
    const Counted counted;
    {
        const HeldSignals held;
        keysplit::tool::sys::raise(SIGPIPE);
        EXPECT_EQ(HeldSignals::arrived(), 0);  // not a termination signal
    }
    EXPECT_EQ(taken[SIGPIPE], 0);
}

TEST(RunHold, NothingStopsARunBeforeItsHoldBegins) {
    const Counted counted;
    RunHold hold;
    EXPECT_FALSE(RunHold::stopped().has_value());
    CollectedOutput err;
    EXPECT_EQ(hold.end(0, "keysplit", err), 0);
    EXPECT_EQ(err.text, "");
}

TEST(RunHold, ASignalStopsTheRunAndIsTakenWhenTheRunSaysItWasStopped) {
    const Counted counted;
    RunHold hold;
    RunHold::begin();
    keysplit::tool::sys::raise(SIGINT);
    const auto stop = RunHold::stopped();
    ASSERT_TRUE(stop.has_value());
    EXPECT_EQ(stop->signal, SIGINT);
    EXPECT_EQ(stop->line(), "interrupted by SIGINT");
    EXPECT_EQ(stop->status(), 130);
    EXPECT_EQ(taken[SIGINT], 0);
    CollectedOutput err;
    EXPECT_EQ(hold.end(130, "keysplit", err), 130);
    EXPECT_EQ(taken[SIGINT], 1);
    EXPECT_EQ(err.text, "");
}

TEST(RunHold, ASignalAfterTheOutcomeIsDroppedAndSaid) {
    const Counted counted;
    RunHold hold;
    RunHold::begin();
    keysplit::tool::sys::raise(SIGTERM);
    CollectedOutput err;
    // The run ended well before it looked again: its status stands.
    EXPECT_EQ(hold.end(0, "keysplit-combine", err), 0);
    EXPECT_EQ(err.text, "keysplit-combine: SIGTERM came once the run had ended; the run stands as recorded\n");
    EXPECT_EQ(HeldSignals::arrived(), 0);
    EXPECT_EQ(taken[SIGTERM], 0);
}

TEST(RunHold, MemoryRunningOutIsMetFromTheMemorySetAsideAndStopsTheRun) {
    const Counted counted;
    keysplit::tool::setUpProcess("keysplit");
    RunHold hold;
    EXPECT_FALSE(keysplit::tool::memorySetAsideSpent());
    RunHold::begin();
    // As operator new does when malloc finds no memory: the handler, then a new try.
    std::new_handler handler = std::get_new_handler();
    ASSERT_NE(handler, nullptr);
    handler();
    EXPECT_TRUE(keysplit::tool::memorySetAsideSpent());
    const auto stop = RunHold::stopped();
    ASSERT_TRUE(stop.has_value());
    EXPECT_EQ(stop->signal, 0);
    EXPECT_EQ(stop->line(), "out of memory");
    EXPECT_EQ(stop->status(), 1);
    CollectedOutput err;
    EXPECT_EQ(hold.end(1, "keysplit", err), 1);
    EXPECT_FALSE(keysplit::tool::memorySetAsideSpent());
}

}  // namespace
