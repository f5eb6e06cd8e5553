#include <new>

#include "keysplit/secret_bytes.hpp"
#include "run.hpp"
#include "tool/process.hpp"

int main(int argc, char** argv) {
    keysplit::tool::setUpProcess("keysplit-combine");
    keysplit::tool::FdInput in(0);
    keysplit::tool::FdOutput out(1);
    keysplit::tool::FdOutput err(2);
    int status;
    try {
        status = keysplit::combine::run({argv, static_cast<std::size_t>(argc)}, in, out, err);
    } catch (const std::bad_alloc&) {
        status = keysplit::tool::reportOutOfMemory("keysplit-combine", err);
    }
    // run wipes below its own frame; its frame and its callees' register spills, which can
    // hold pieces of the key's text, lie below this one.
    keysplit::wipeStack();
    return status;
}
