// What a program's main does before anything else, and the process-level messages it owes
// its user.
#pragma once

#include <span>
#include <string_view>

#include "tool/input.hpp"
#include "tool/output.hpp"

namespace keysplit::tool {

// Sets up the process for handling keys:
// - before anything else, each of the descriptors 0, 1 and 2 that is closed is opened on
//   /dev/null (the other way round from its use, so that reading or writing it still fails
//   with EBADF), so that no file opened later takes a standard descriptor's number; when
//   /dev/null cannot be opened, "<programName>: cannot open /dev/null for a closed standard
//   descriptor" goes to standard error and the process exits with status 1;
// - the core-file limit is zero, so that a crash never writes key material to disk;
// - the process is not dumpable (prctl(PR_SET_DUMPABLE, 0)): processes of the same user can
//   neither attach to it nor read /proc/<pid>/mem;
// - running out of memory never aborts: when operator new finds no memory,
//   "<programName>: out of memory" is written to standard error and the process exits with
//   status 1 at once (a std::bad_alloc could not be relied on: the exception needs memory
//   too), unless memory is set aside (setMemoryAside); main still catches std::bad_alloc
//   from other sources (see reportOutOfMemory).
// - the stack below main and the vector registers are cleared (wipeStack): the start-up code
//   of the C library and the dynamic linker leave blocks of the argument strings there.
// `programName` must live as long as the process (a string literal).
void setUpProcess(std::string_view programName) noexcept;

// Sets memory aside (1 MiB, from the heap) for a run that may have to take back what it
// delivered: when operator new then finds no memory, the memory set aside is given back and
// the allocation tried again, and the run learns it from memorySetAsideSpent at its next
// step, in time to take back what it delivered, record it and say so. Memory running out
// again after that ends the process as without it. Nothing when memory is set aside already.
void setMemoryAside() noexcept;
// Whether the memory set aside was given back because memory ran out.
bool memorySetAsideSpent() noexcept;
// Gives back the memory set aside, if any, and forgets that it was spent.
void giveMemoryBack() noexcept;

// Says "<programName>: out of memory" on `err` and returns kExitFailure: main's answer to a
// std::bad_alloc. Allocates nothing.
int reportOutOfMemory(std::string_view programName, Output& err) noexcept;

// A program as a function: its arguments (the program path first) in the writable memory main
// received them in, its standard input, output and error; returns the exit status.
using ProgramRun = int (*)(std::span<char* const> argv, Input& in, Output& out, Output& err);

// All that a program's main does: sets up the process (setUpProcess), runs `run` on the
// arguments and the standard streams with a run's hold (held_signals.hpp: signals held and
// memory set aside from the run's first delivery to the exit), answers a std::bad_alloc
// with reportOutOfMemory, and wipes the stack that the run used before returning its exit
// status.
// `programName` must live as long as the process (a string literal).
int runMain(std::string_view programName, int argc, char** argv, ProgramRun run);

// Says "<programName>: warning: cannot lock memory: <reason>" on `err` when the pool that
// holds the secrets could not be locked into RAM (a small RLIMIT_MEMLOCK); nothing otherwise.
// A run calls it once, before it takes any secret in.
void warnIfSecretMemoryUnlocked(std::string_view programName, Output& err);

}  // namespace keysplit::tool
