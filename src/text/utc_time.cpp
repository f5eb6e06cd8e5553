#include "text/utc_time.hpp"

#include <cstdint>

namespace keysplit::text {

std::string utcTimestamp(std::time_t t) {
    // The proleptic Gregorian calendar from days since 1970-01-01 (the C library's
    // gmtime_r and strftime would be two more imports for every run to bind).
    const std::int64_t seconds = t;
    std::int64_t days = seconds / 86400;
    std::int64_t inDay = seconds % 86400;
    if (inDay < 0) {
        inDay += 86400;
        --days;
    }
    days += 719468;  // from 0000-03-01, so that a year's leap day comes last
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t dayOfEra = days - era * 146097;
    const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const std::int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
    const std::int64_t day = dayOfYear - (153 * monthFromMarch + 2) / 5 + 1;
    const std::int64_t month = monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9;
    const std::int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    const auto two = [](std::int64_t n) { return std::string(n < 10 ? "0" : "") + std::to_string(n); };
    return std::to_string(year) + "-" + two(month) + "-" + two(day) + "T" + two(inDay / 3600) + ":" +
           two(inDay / 60 % 60) + ":" + two(inDay % 60) + "Z";
}

}  // namespace keysplit::text
