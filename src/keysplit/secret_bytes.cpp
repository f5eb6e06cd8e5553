/*
 * Zeroes secret memory through explicit_bzero, which the compiler may not optimise away.
 */
#include "keysplit/secret_bytes.hpp"

#include <string.h>

namespace keysplit {

void secureWipe(void* p, std::size_t n) noexcept {
    if (p != nullptr && n != 0) explicit_bzero(p, n);
}

}  // namespace keysplit
