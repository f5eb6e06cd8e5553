/*
 * Fills a caller's buffer with random bytes from the kernel and turns error numbers into message
 * text.
 */
#include <cstring>

#include "kernel_random.hpp"
#include "keysplit/part_code.hpp"

namespace keysplit {

std::string detail::randomErrorText(int error) {
    return std::string(std::strerror(error));
}

std::expected<void, std::string> systemRandom(std::span<std::uint8_t> out) {
    return detail::drawFromKernel(out);
}

}  // namespace keysplit
