// What a program's main does before anything else.
#pragma once

namespace keysplit::tool {

// Sets the core-file limit to zero, so that a crash never writes key material to disk.
void setUpProcess() noexcept;

}  // namespace keysplit::tool
