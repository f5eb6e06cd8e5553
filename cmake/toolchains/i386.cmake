# Cross build for i386 with Debian's cross compiler (g++-i686-linux-gnu) and the multiarch :i386
# libraries (tools/install-deps --cross); programs built for the target, the unit tests
# among them, run under qemu-i386 (qemu-user). Used by tools/cross-test.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)
# Debian's multiarch folder: find_library and find_package look in /usr/lib/<this>.
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-i386)
