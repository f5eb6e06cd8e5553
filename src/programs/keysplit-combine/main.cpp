#include <new>

#include "run.hpp"
#include "tool/process.hpp"

int main(int argc, char** argv) {
    keysplit::tool::setUpProcess("keysplit-combine");
    keysplit::tool::FdInput in(0);
    keysplit::tool::FdOutput out(1);
    keysplit::tool::FdOutput err(2);
    try {
        return keysplit::combine::run({argv, static_cast<std::size_t>(argc)}, in, out, err);
    } catch (const std::bad_alloc&) {
        return keysplit::tool::reportOutOfMemory("keysplit-combine", err);
    }
}
