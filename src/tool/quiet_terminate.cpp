// The programs' terminate handler, put in the place of the C++ runtime's default one by the
// fast-start link (ld --wrap, see CMakeLists.txt). The runtime's handler names the type of an
// uncaught exception, and to name it links in the runtime's whole demangler: with the runtime
// linked statically that is a sixth of the program's code, mapped at every start, and seven
// more C library symbols bound before main. This one ends the same way, with the same first
// words and the exception's what(), only without the type's name.
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <string_view>

namespace {

void say(std::string_view text) noexcept {
    // If standard error fails too there is no one left to tell.
    static_cast<void>(!::write(2, text.data(), text.size()));
}

}  // namespace

// NOLINTNEXTLINE(bugprone-reserved-identifier): the name ld --wrap gives the replacement
extern "C" [[noreturn]] void __wrap__ZN9__gnu_cxx27__verbose_terminate_handlerEv() {
    if (const std::exception_ptr current = std::current_exception()) {
        say("terminate called after throwing an exception\n");
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            say("  what():  ");
            say(e.what());
            say("\n");
        } catch (...) {
        }
    } else {
        say("terminate called without an active exception\n");
    }
    std::abort();
}
