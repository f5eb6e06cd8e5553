#include "run.hpp"
#include "tool/process.hpp"

int main(int argc, char** argv) {
    return keysplit::tool::runMain("keysplit-ceremony", argc, argv, keysplit::ceremony_program::run);
}
