#pragma once
// The cells of the history's CSV: local time in ISO 8601 with its offset, and
// numbers with a point, exact and as short as they can be. Both format into a
// caller's buffer: an export writes hundreds of thousands of rows a second, and
// QDateTime's time-zone lookup per value would cost more than the rest.

#include <QtGlobal>
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

namespace talvero::history {

// At least the longest time or number these write.
inline constexpr std::size_t kCellBytes = 400;

class LocalTimeFormat {
public:
    // "2024-05-01T12:34:56.789+03:00": local time, milliseconds, the offset that
    // applied at that instant (daylight-saving time included). Returns the length.
    std::size_t write(qint64 ms, char* out);

private:
    // The local offset is asked for once per minute of samples.
    qint64 cachedMinute_ = std::numeric_limits<qint64>::min();
    long cachedOffset_ = 0;
};

// The shortest fixed-point text that reads back as the same double ("45.3",
// "480", "-0", "0.000001"); nothing for a gap. Returns the length.
std::size_t writeNumber(double value, char* out);

// A CSV field, quoted when it holds a comma, a quote or a line break.
void appendField(std::string& out, std::string_view field);

} // namespace talvero::history
