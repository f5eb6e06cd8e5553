// Calendar time in UTC from seconds since the epoch, without the C library's gmtime_r (one
// more import for every run to bind, where only a few runs need a date).
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace keysplit::text {

struct UtcTime {
    std::int64_t year;
    int month;  // 1-12
    int day;    // 1-31
    int hour;
    int minute;
    int second;
};

// `t` in the proleptic Gregorian calendar, UTC.
UtcTime utcTime(std::time_t t) noexcept;

// "2026-12-16T08:30:00Z": ISO 8601 extended form.
std::string isoTimestamp(const UtcTime& time);

// "20261216083000Z": the compact form of key block time stamps.
std::string compactTimestamp(const UtcTime& time);

// "2026-12-16T08:30:00Z": `t` in UTC as ISO 8601, as the forms and the ceremony record write it.
std::string utcTimestamp(std::time_t t);

}  // namespace keysplit::text
