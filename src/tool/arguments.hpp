// The program's own arguments as main receives them, in writable memory.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace keysplit::tool {

// Overwrites each of `values` with NUL bytes where it lies inside one of the strings of
// `argv`, so that /proc/<pid>/cmdline and the process list no longer show it. The values were
// visible until then: from the start of the process to this call. A value that does not lie
// inside `argv` (a default, a copy) is left alone. `argv` must be the writable argument
// strings main received, not string literals.
void scrubArguments(std::span<char* const> argv, std::span<const std::string_view> values) noexcept;

// What a secret value is shown as in the ceremony record.
inline constexpr std::string_view kGivenValue = "<given>";

// The arguments `args` (without the program path) as a record may show them: each of
// `secrets` (views into `args`, such as every -input value) replaced by kGivenValue ("-input
// KEY" as "-input" "<given>", "-input=KEY" as "-input=<given>"), except a value "-", which
// says where the secret came from rather than what it is. The words from index `shown` on
// are each replaced by `beyond` unless it is empty: words that were not read as options,
// which may hold a secret typed in the wrong place. Call it before scrubArguments.
std::vector<std::string> argumentsShown(std::span<const char* const> args, std::span<const std::string_view> secrets,
                                        std::size_t shown, std::string_view beyond);

}  // namespace keysplit::tool
