/*
 * Splits a count of seconds into whole days and a time of day, then finds the date by integer
 * arithmetic alone. The formatters take the finished UtcTime, so one conversion can serve both
 * forms.
 */
#include "text/utc_time.hpp"

namespace keysplit::text {
namespace {

std::string two(int n) {
    return std::string(n < 10 ? "0" : "") + std::to_string(n);
}

}  // namespace

UtcTime utcTime(std::time_t t) noexcept {
    // Days since 1970-01-01 to a civil date, counted from 0000-03-01 so that a year's leap
    // day comes last.
    const std::int64_t seconds = t;
    std::int64_t days = seconds / 86400;
    std::int64_t inDay = seconds % 86400;
    // Division truncates towards zero: -1 second gives day 0 and remainder -1, corrected here to
    // day -1 and 86399, which is 23:59:59.
    if (inDay < 0) {
        inDay += 86400;
        --days;
    }
    days += 719468;
    // An era is 400 years, 146097 days. Subtracting 146096 first rounds negative days down, which
    // keeps dayOfEra within 0 to 146096.
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t dayOfEra = days - era * 146097;
    const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Five months from March span 153 days. Day 31 of the year gives (155 + 2) / 153 = 1, April,
    // and then day 31 - 31 + 1 = 1.
    const std::int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
    const std::int64_t day = dayOfYear - (153 * monthFromMarch + 2) / 5 + 1;
    const std::int64_t month = monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9;
    return UtcTime{.year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0),
                   .month = static_cast<int>(month),
                   .day = static_cast<int>(day),
                   .hour = static_cast<int>(inDay / 3600),
                   .minute = static_cast<int>(inDay / 60 % 60),
                   .second = static_cast<int>(inDay % 60)};
}

std::string isoTimestamp(const UtcTime& t) {
    return std::to_string(t.year) + "-" + two(t.month) + "-" + two(t.day) + "T" + two(t.hour) + ":" + two(t.minute) +
           ":" + two(t.second) + "Z";
}

std::string utcTimestamp(std::time_t t) {
    return isoTimestamp(utcTime(t));
}

std::string compactTimestamp(const UtcTime& t) {
    return std::to_string(t.year) + two(t.month) + two(t.day) + two(t.hour) + two(t.minute) + two(t.second) + "Z";
}

}  // namespace keysplit::text
