# Cross build for arm64 with Debian's cross compiler (g++-aarch64-linux-gnu) and the multiarch :arm64
# libraries (tools/install-deps --cross); programs built for the target, the unit tests
# among them, run under qemu-aarch64 (qemu-user). Used by tools/cross-test.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# Debian's multiarch folder: find_library and find_package look in /usr/lib/<this>.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)
