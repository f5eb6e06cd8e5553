// The program's own arguments as main receives them, in writable memory.
#pragma once

#include <span>
#include <string_view>

namespace keysplit::tool {

// Overwrites each of `values` with NUL bytes where it lies inside one of the strings of
// `argv`, so that /proc/<pid>/cmdline and the process list no longer show it. The values were
// visible until then: from the start of the process to this call. A value that does not lie
// inside `argv` (a default, a copy) is left alone. `argv` must be the writable argument
// strings main received, not string literals.
void scrubArguments(std::span<char* const> argv, std::span<const std::string_view> values) noexcept;

}  // namespace keysplit::tool
