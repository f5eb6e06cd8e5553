#include "tool/process.hpp"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <new>
#include <utility>

#include "keysplit/secret_bytes.hpp"
#include "tool/exit_status.hpp"
#include "tool/held_signals.hpp"
#include "tool/system_calls.hpp"

namespace keysplit::tool {
namespace {

std::string_view outOfMemoryProgram = "keysplit";

// Memory set aside while a run may have to take back what it delivered (setMemoryAside).
constexpr std::size_t kSetAside = 1 << 20;
void* setAside = nullptr;
bool setAsideSpent = false;

// operator new calls this when malloc fails. Throwing std::bad_alloc from here is no way out:
// the exception object is itself allocated, from the heap or else from the C++ runtime's
// emergency pool, which under the limits that starve a run may be missing too, and the throw
// would then end in std::terminate and an abort.
// So the run ends here, unless memory was set aside for it (setMemoryAside): one line,
// status 1, nothing allocated. Secrets are not wiped on
// this path; their memory goes back to the kernel, and the process can neither dump core
// nor be read by another process.
void onOutOfMemory() {
    if (setAside != nullptr) {
        // Given back: operator new tries again, and the run stops at its next step.
        std::free(std::exchange(setAside, nullptr));
        setAsideSpent = true;
        return;
    }
    const std::string_view rest = ": out of memory\n";
    // If standard error fails too there is no one left to tell.
    static_cast<void>(!::write(2, outOfMemoryProgram.data(), outOfMemoryProgram.size()));
    static_cast<void>(!::write(2, rest.data(), rest.size()));
    _exit(kExitFailure);
}

// Opens each of the standard descriptors 0, 1 and 2 that is closed on /dev/null, so that no
// file the process opens later (a key file, a form, the OpenPGP library's random device)
// takes its number and gets what was meant for standard input, output or error. Each is
// opened the other way round from its use, standard input for writing and the others for
// reading, so that the program's own reads and writes still fail as on a closed descriptor
// (EBADF: "write error: Bad file descriptor"), only now without harm. Ends the process,
// status 1, when /dev/null cannot be opened: then nothing would keep the numbers free.
// One fcntl per descriptor on a plain run.
void openClosedStandardDescriptors(std::string_view programName) noexcept {
    for (int fd = 0; fd <= 2; ++fd) {
        if (sys::descriptorFlags(fd) != -1 || errno != EBADF) continue;
        // The lowest free number is this one: those below it are open by now.
        const int opened = sys::openat(AT_FDCWD, "/dev/null", (fd == 0 ? O_WRONLY : O_RDONLY) | O_NOCTTY, 0);
        if (opened == fd) continue;
        const std::string_view rest = ": cannot open /dev/null for a closed standard descriptor\n";
        static_cast<void>(!::write(2, programName.data(), programName.size()));
        static_cast<void>(!::write(2, rest.data(), rest.size()));
        _exit(kExitFailure);
    }
}

}  // namespace

void setUpProcess(std::string_view programName) noexcept {
    openClosedStandardDescriptors(programName);
    // The C library's start-up reads argv[0] in whole vector blocks, which run on into the
    // arguments after it, and the dynamic linker's lazy binding then saves those registers
    // in the stack below main: where the program's own frames will lie, in slots they may
    // never write, out of reach of the wipe at the end of a run. So that area is cleared, and
    // the registers with it, before the program reads a single argument.
    wipeStack();
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    // LeakSanitizer copes: it makes the process dumpable again for the moment it inspects
    // itself at exit.
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    outOfMemoryProgram = programName;
    std::set_new_handler(onOutOfMemory);
}

void setMemoryAside() noexcept {
    if (setAside == nullptr && !setAsideSpent) setAside = std::malloc(kSetAside);
}

bool memorySetAsideSpent() noexcept {
    return setAsideSpent;
}

void giveMemoryBack() noexcept {
    std::free(std::exchange(setAside, nullptr));
    setAsideSpent = false;
}

int reportOutOfMemory(std::string_view programName, Output& err) noexcept {
    try {
        // FdOutput writes without allocating; a test double may allocate and fail again.
        static_cast<void>(err.write(programName));
        static_cast<void>(err.write(": out of memory\n"));
    } catch (...) {
    }
    return kExitFailure;
}

int runMain(std::string_view programName, int argc, char** argv, ProgramRun run) {
    setUpProcess(programName);
    FdInput in(0);
    FdOutput out(1);
    FdOutput err(2);
    int status;
    // Begun by the run at its first delivery, held to the process's exit (held_signals.hpp).
    RunHold hold;
    try {
        status = run(std::span<char* const>(argv, static_cast<std::size_t>(argc)), in, out, err);
    } catch (const std::bad_alloc&) {
        status = reportOutOfMemory(programName, err);
    }
    status = hold.end(status, programName, err);
    // run wipes below its own frame; its frame and its callees' register spills, which can
    // hold pieces of the key's text, lie below this one.
    wipeStack();
    return status;
}

void warnIfSecretMemoryUnlocked(std::string_view programName, Output& err) {
    const auto why = secretMemoryLockError();
    if (!why) return;
    static_cast<void>(err.write(std::string(programName) + ": warning: cannot lock memory: " + *why + "\n"));
}

}  // namespace keysplit::tool
