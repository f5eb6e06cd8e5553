#include <sys/resource.h>

#include "cli/output.hpp"
#include "cli/program.hpp"

int main(int argc, char** argv) {
    // A crash must never write key material to disk.
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);

    keysplit::cli::FdOutput out(1);
    keysplit::cli::FdOutput err(2);
    return keysplit::cli::run({argv, static_cast<std::size_t>(argc)}, out, err);
}
