/*
 * Starts the program: runMain supplies the argument span and the three streams, the lambda hands
 * them to combine::run with the argument pointers made const, and runMain's result is the exit
 * status.
 */
#include "run.hpp"
#include "tool/process.hpp"

int main(int argc, char** argv) {
    return keysplit::tool::runMain("keysplit-combine", argc, argv,
                                   [](std::span<char* const> args, keysplit::tool::Input& in,
                                      keysplit::tool::Output& out, keysplit::tool::Output& err) {
                                       return keysplit::combine::run(
                                           std::span<const char* const>(args.data(), args.size()), in, out, err);
                                   });
}
