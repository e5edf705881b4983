/*
 * Formats the cells of a CSV row. LocalTimeFormat::write turns UTC milliseconds into local civil
 * time by plain arithmetic and consults the system's time zone just when the minute changes, so
 * rows in time order are cheap. The two cell writers fill a caller's buffer of kCellBytes, add no
 * terminating zero and return the length, while appendField appends to a string.
 */
#include "services/history_csv.h"

#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>

namespace talvero::history {

namespace {

// Rounds towards minus infinity for a positive b, where plain division rounds towards zero: -1 ms
// over 1000 is second -1, not 0. Times before 1970 depend on it.
qint64 floorDivide(qint64 a, qint64 b) {
    return a >= 0 ? a / b : -((-a - 1) / b) - 1;
}

// Days since 1970-01-01 to a civil date (Howard Hinnant's algorithm).
void civilFromDays(qint64 days, qint64& year, int& month, int& day) {
    days += 719468;
    const qint64 era = floorDivide(days, 146097);
    const qint64 dayOfEra = days - era * 146097;
    // Years are counted from March, which puts the leap day last. Day 0 gives era 4, day 135080 of
    // it, year 369 and day 306, hence month 1, day 1 and year 369 + 1600 + 1 = 1970.
    const qint64 yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const qint64 dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const qint64 shifted = (5 * dayOfYear + 2) / 153;
    day = int(dayOfYear - (153 * shifted + 2) / 5 + 1);
    month = int(shifted < 10 ? shifted + 3 : shifted - 9);
    year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
}

char* twoDigits(char* out, int value) {
    out[0] = char('0' + value / 10);
    out[1] = char('0' + value % 10);
    return out + 2;
}

} // namespace

std::size_t LocalTimeFormat::write(qint64 ms, char* out) {
    const qint64 seconds = floorDivide(ms, 1000);
    const qint64 minute = floorDivide(seconds, 60);
    if (minute != cachedMinute_) {
        // Offsets change on whole minutes everywhere; glibc's localtime_r reads
        // the zone (and TZ) as the rest of the system does.
        const auto instant = std::time_t(seconds);
        std::tm local{};
        cachedOffset_ = localtime_r(&instant, &local) ? local.tm_gmtoff : 0;
        cachedMinute_ = minute;
    }
    const qint64 localSeconds = seconds + cachedOffset_;
    const qint64 days = floorDivide(localSeconds, 86400);
    const int secondOfDay = int(localSeconds - days * 86400);
    qint64 year = 0;
    int month = 0, day = 0;
    civilFromDays(days, year, month, day);

    char* at = out;
    // Other years are written with as many digits as they have, since two digit pairs cannot hold
    // them.
    if (year >= 0 && year <= 9999) {
        at = twoDigits(at, int(year / 100));
        at = twoDigits(at, int(year % 100));
    } else {
        at = std::to_chars(at, at + 24, year).ptr;
    }
    *at++ = '-';
    at = twoDigits(at, month);
    *at++ = '-';
    at = twoDigits(at, day);
    *at++ = 'T';
    at = twoDigits(at, secondOfDay / 3600);
    *at++ = ':';
    at = twoDigits(at, secondOfDay / 60 % 60);
    *at++ = ':';
    at = twoDigits(at, secondOfDay % 60);
    *at++ = '.';
    // Lies between 0 and 999 even before 1970, because the seconds were rounded down.
    const int millis = int(ms - seconds * 1000);
    *at++ = char('0' + millis / 100);
    at = twoDigits(at, millis % 100);
    const long offset = cachedOffset_ < 0 ? -cachedOffset_ : cachedOffset_;
    *at++ = cachedOffset_ < 0 ? '-' : '+';
    at = twoDigits(at, int(offset / 3600));
    *at++ = ':';
    at = twoDigits(at, int(offset / 60 % 60));
    return std::size_t(at - out);
}

std::size_t writeNumber(double value, char* out) {
    if (!std::isfinite(value))
        return 0;
    // Fixed notation with the fewest digits that round-trip: spreadsheets and
    // scripts read it, and no value gains or loses a digit. The longest
    // (a subnormal) stays within kCellBytes.
    const auto result = std::to_chars(out, out + kCellBytes, value, std::chars_format::fixed);
    return result.ec == std::errc() ? std::size_t(result.ptr - out) : 0;
}

void appendField(std::string& out, std::string_view field) {
    if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
        out.append(field);
        return;
    }
    // Quotes inside are doubled: a"b becomes "a""b".
    out.push_back('"');
    for (char c : field) {
        if (c == '"')
            out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
}

} // namespace talvero::history
