#include "tool/process.hpp"

#include <sys/resource.h>

namespace keysplit::tool {

void setUpProcess() noexcept {
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
}

}  // namespace keysplit::tool
