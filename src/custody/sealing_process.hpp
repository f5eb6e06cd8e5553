// Sealing forms in a process of their own. The OpenPGP library makes working copies of what
// it encrypts, on its heap and deep in the stack, out of this program's reach to wipe; so the
// clear forms meet the library only in a child process, which exits once it has sealed them,
// and its memory goes with it. Only the armoured messages come back, through a pipe.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "custody/openpgp.hpp"
#include "keysplit/secret_bytes.hpp"

namespace keysplit::custody {

// One text to seal and the key to seal it to.
struct SealJob {
    SecretBytes* plaintext;  // wiped by sealApart in this process
    const OpenPgpRecipient* recipient;
};

// Why sealing failed: the job concerned (jobs.size() when the sealing process itself
// failed, for no job of its own) and one line saying why.
struct SealFailure {
    std::size_t job;
    std::string reason;
};

// Seals every job's plaintext to its recipient (OpenPgpRecipient::seal) in a child process,
// and returns the armoured messages in the order of `jobs`. The child is not dumpable, as this
// process is not, and locks its memory where RLIMIT_MEMLOCK lets it (mlockall; it seals
// unlocked otherwise, as this process would); it writes nothing but the messages and exits
// without running this process's exit handlers. Each plaintext is wiped in this process as
// soon as the child holds its copy, whether sealing succeeds or not. On failure returns the
// first job that could not be sealed and the library's reason, or (job == jobs.size()) why
// the child could not be started or ended without an answer.
std::expected<std::vector<std::string>, SealFailure> sealApart(std::span<const SealJob> jobs);

}  // namespace keysplit::custody
