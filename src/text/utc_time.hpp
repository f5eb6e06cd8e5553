// Times as the forms and the ceremony record write them.
#pragma once

#include <ctime>
#include <string>

namespace keysplit::text {

// "2026-12-16T08:30:00Z": `t` in UTC as ISO 8601.
std::string utcTimestamp(std::time_t t);

}  // namespace keysplit::text
