// The exit statuses of both programs.
#pragma once

namespace keysplit::tool {

inline constexpr int kExitSuccess = 0;  // the program did its work and printed its report
inline constexpr int kExitFailure = 1;  // a failure line was printed, or the output could not be written
inline constexpr int kExitUsage = 2;    // a help request or an option error

}  // namespace keysplit::tool
