#include "run.hpp"
#include "tool/process.hpp"

// Under LeakSanitizer (the test builds), what cairo 1.16 keeps of a finished PDF surface: a
// buffer it never frees, which no call of ours can give back. Nothing else is excused.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libcairo.so\n";
}
extern "C" const char* __lsan_default_options();
extern "C" const char* __lsan_default_options() {
    return "print_suppressions=0";
}

int main(int argc, char** argv) {
    return keysplit::tool::runMain("keysplit-ceremony", argc, argv, keysplit::ceremony_program::run);
}
