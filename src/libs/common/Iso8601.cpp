/*
 * Converts between ticks since 1970 and ISO-8601 text by integer arithmetic alone, independent of
 * the process's time zone. Both directions pass through a day number: formatting splits the ticks
 * into days and seconds of the day, then turns the day into a date; parsing walks the text with
 * one shared position, checks the ranges and goes back from date to ticks. The two calendar
 * functions are inverses for real dates and count years from 1 March, which puts the leap day
 * last.
 */
#include "common/Iso8601.h"

#include <cstdio>

namespace bw::bm::utils {

namespace {

constexpr std::int64_t kTicksPerSecond = 10'000'000;
constexpr std::int64_t kTicksPerMilli = 10'000;
// The calendar conversion covers 1970-01-01T00:00:00 to 3000-12-31T23:59:59.
constexpr std::int64_t kLastSecond = 32'535'215'999;

// Days since 1970-01-01 of a proleptic Gregorian date; a day past the month's end carries into
// the next month.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // January and February count as the end of the year before.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // With March as month 0, (153 * month + 2) / 5 is the number of days before that month: 31 for
    // April, 61 for May. The -3 wraps in unsigned arithmetic and still comes out right, since m is
    // at least 3 there.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 400 years have 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For
    // 2000-03-01, era is 5 and doe 0, which gives 11017.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
    std::int64_t year;
    unsigned month, day;
};
Civil civilFromDays(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // The corrections take out the leap days before dividing: day 1460, the first leap day of an
    // era, gives year 3, where a plain division by 365 would give 4.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    // Months 10 and 11 counted from March are January and February, which belong to the next
    // calendar year.
    return {y + (m <= 2), m, d};
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly n digits at pos.
bool digits(const std::string& s, std::size_t& pos, int n, int& out) {
    if (pos + static_cast<std::size_t>(n) > s.size()) return false;
    int v = 0;
    for (int i = 0; i < n; ++i) {
        const char c = s[pos + static_cast<std::size_t>(i)];
        if (!digit(c)) return false;
        v = v * 10 + (c - '0');
    }
    // Position and result change only on success, so a failed read leaves both untouched.
    pos += static_cast<std::size_t>(n);
    out = v;
    return true;
}

bool literal(const std::string& s, std::size_t& pos, char c) {
    if (pos >= s.size() || s[pos] != c) return false;
    ++pos;
    return true;
}

}  // namespace

std::string formatIso8601(TimePoint t, bool withMilliseconds) {
    const std::int64_t ticks = t.time_since_epoch().count();
    // Division truncates toward zero, so times before 1970 need a borrow here and again for the
    // day: tick -1 becomes second -1 with 9,999,999 ticks left, then day -1 at second 86399,
    // printed as 1969-12-31T23:59:59.999Z.
    std::int64_t seconds = ticks / kTicksPerSecond;
    std::int64_t rest = ticks - seconds * kTicksPerSecond;
    if (rest < 0) {  // before 1970: keep the text a valid time
        --seconds;
        rest += kTicksPerSecond;
    }
    std::int64_t days = seconds / 86400;
    std::int64_t secOfDay = seconds % 86400;
    if (secOfDay < 0) {
        --days;
        secOfDay += 86400;
    }
    const Civil c = civilFromDays(days);
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d", static_cast<long long>(c.year), c.month,
                          c.day, static_cast<int>(secOfDay / 3600), static_cast<int>(secOfDay / 60 % 60),
                          static_cast<int>(secOfDay % 60));
    std::string text(buf, static_cast<std::size_t>(n));
    if (withMilliseconds) {
        n = std::snprintf(buf, sizeof buf, ".%03d", static_cast<int>(rest / kTicksPerMilli));
        text.append(buf, static_cast<std::size_t>(n));
    }
    text += 'Z';
    return text;
}

std::optional<TimePoint> parseIso8601(const std::string& s) {
    // The grammar of (\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(?:\.(\d+))?(?:Z|([+-]\d{2}):?(\d{2})?)
    // matched against the whole text.
    std::size_t pos = 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!digits(s, pos, 4, year) || !literal(s, pos, '-') || !digits(s, pos, 2, month) || !literal(s, pos, '-') ||
        !digits(s, pos, 2, day) || !literal(s, pos, 'T') || !digits(s, pos, 2, hour) || !literal(s, pos, ':') ||
        !digits(s, pos, 2, minute) || !literal(s, pos, ':') || !digits(s, pos, 2, second))
        return std::nullopt;

    std::int64_t millis = 0;
    // ".5" gives 500 and ".1239" gives 123; a dot without digits is refused.
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        const std::size_t start = pos;
        while (pos < s.size() && digit(s[pos])) ++pos;
        const std::size_t len = pos - start;
        if (len == 0) return std::nullopt;
        // Three digits at most, the rest truncated; fewer are scaled up.
        for (std::size_t i = 0; i < 3; ++i) millis = millis * 10 + (i < len ? s[start + i] - '0' : 0);
    }

    std::int64_t offsetSeconds = 0;
    if (pos >= s.size()) return std::nullopt;
    if (s[pos] == 'Z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        const int sign = s[pos] == '-' ? -1 : 1;
        ++pos;
        int oh = 0, om = 0;
        if (!digits(s, pos, 2, oh)) return std::nullopt;
        literal(s, pos, ':');
        // The colon and the minutes are both optional: "+02", "+0200" and "+02:00" mean the same,
        // while "+021" fails.
        if (pos < s.size() && !digits(s, pos, 2, om)) return std::nullopt;
        offsetSeconds = sign * (static_cast<std::int64_t>(oh) * 3600 + static_cast<std::int64_t>(om) * 60);
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;

    // The day is not checked against its month: 2023-02-31 becomes 3 March.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) return std::nullopt;

    const std::int64_t seconds = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                                 hour * 3600 + minute * 60 + second;
    // The limits apply to the time as written, before the offset: 1970-01-01T00:00:00+01:00 passes
    // and gives a point one hour before 1970.
    if (seconds < 0 || seconds > kLastSecond) return std::nullopt;

    // Local time is ahead of UTC for a positive offset, so 12:00+02:00 becomes 10:00 UTC.
    const std::int64_t ticks = seconds * kTicksPerSecond + millis * kTicksPerMilli - offsetSeconds * kTicksPerSecond;
    return TimePoint(Ticks(ticks));
}

}  // namespace bw::bm::utils
