/*
 * Checks the conversion between time points and ISO 8601 text in both directions. Time points
 * count from the start of 1970 in UTC, and text carries milliseconds at most, with finer digits
 * cut off. The tests run their checks under several machine time zones through underTimeZones,
 * because local settings must not change a result. Parsing needs a zone, either Z or a numeric
 * offset, and refuses malformed text by returning an empty optional.
 */
#include "common/Iso8601.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <optional>

using bw::bm::utils::formatIso8601;
using bw::bm::utils::parseIso8601;
using bw::bm::utils::Ticks;
using bw::bm::utils::TimePoint;

namespace {

TimePoint at(std::int64_t ticks) { return TimePoint(Ticks(ticks)); }
// Ticks in one second: a tick is 100 ns, and a millisecond is 10'000 ticks.
constexpr std::int64_t kSec = 10'000'000;

// Runs the body under each machine time zone: the results must not depend on it.
template <typename F>
void underTimeZones(F body) {
    // In these POSIX zone strings the sign is reversed: <+0530>-5:30 lies 5 hours 30 minutes ahead
    // of UTC. The third zone has daylight saving time.
    for (const char* tz : {"UTC0", "<+0530>-5:30", "EST5EDT,M3.2.0,M11.1.0", "<+1345>-13:45"}) {
        SCOPED_TRACE(tz);
        ::setenv("TZ", tz, 1);
        ::tzset();
        // setenv changes only the variable; the tzset call makes the C library take up the new
        // zone before the body runs.
        body();
    }
}

}  // namespace

TEST(Iso8601, FormatTable) {
    struct Case {
        std::int64_t ticks;
        const char* withMs;
        const char* withoutMs;
    };
    // Fractions are cut, not rounded: kSec - 1 is 0.9999999 s and prints as .999, or as second 00
    // without milliseconds.
    const Case cases[] = {
        {0, "1970-01-01T00:00:00.000Z", "1970-01-01T00:00:00Z"},
        {15 * kSec / 10, "1970-01-01T00:00:01.500Z", "1970-01-01T00:00:01Z"},
        {kSec + 9'999, "1970-01-01T00:00:01.000Z", "1970-01-01T00:00:01Z"},  // sub-millisecond dropped
        {kSec + 19'999, "1970-01-01T00:00:01.001Z", "1970-01-01T00:00:01Z"},
        {kSec - 1, "1970-01-01T00:00:00.999Z", "1970-01-01T00:00:00Z"},
        {1'709'294'400LL * kSec + 1'234'567, "2024-03-01T12:00:00.123Z", "2024-03-01T12:00:00Z"},
        {951'782'400LL * kSec, "2000-02-29T00:00:00.000Z", "2000-02-29T00:00:00Z"},
        {32'535'215'999LL * kSec + 9'990'000, "3000-12-31T23:59:59.999Z", "3000-12-31T23:59:59Z"},
    };
    underTimeZones([&] {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.withMs);
            EXPECT_EQ(formatIso8601(at(c.ticks), true), c.withMs);
            EXPECT_EQ(formatIso8601(at(c.ticks), false), c.withoutMs);
        }
    });
}

TEST(Iso8601, ParseTable) {
    const std::int64_t noon = 1'709'294'400LL;  // 2024-03-01T12:00:00Z
    struct Case {
        const char* text;
        std::optional<std::int64_t> ticks;
    };
    // The offset is subtracted to reach UTC: 12:00 at +01:00 is noon - 3600, and -05:30 adds 19800
    // seconds, giving 17:30. Fraction digits count by place and stop at milliseconds, so .05 is
    // 500'000 ticks and .1234567 is 1'230'000. A day up to 31 that the month lacks carries over,
    // while day 32 is refused.
    const Case cases[] = {
        {"2024-03-01T12:00:00Z", noon * kSec},
        {"2024-03-01T12:00:00+01:00", (noon - 3600) * kSec},
        {"2024-03-01T12:00:00+0100", (noon - 3600) * kSec},
        {"2024-03-01T12:00:00+01", (noon - 3600) * kSec},
        {"2024-03-01T12:00:00+01:", (noon - 3600) * kSec},  // the colon alone is allowed
        {"2024-03-01T11:00:00Z", (noon - 3600) * kSec},
        {"2024-03-01T12:00:00-05:30", (noon + 5 * 3600 + 1800) * kSec},
        {"2024-03-01T17:30:00Z", (noon + 5 * 3600 + 1800) * kSec},
        {"2024-03-01T12:00:00+05:30", (noon - 5 * 3600 - 1800) * kSec},
        {"2024-03-01T12:00:00-00:45", (noon + 45 * 60) * kSec},
        {"2024-03-01T12:00:00.5Z", noon * kSec + 5'000'000},
        {"2024-03-01T12:00:00.05Z", noon * kSec + 500'000},
        {"2024-03-01T12:00:00.1234567Z", noon * kSec + 1'230'000},
        {"2024-03-01T12:00:00.999999+01:00", (noon - 3600) * kSec + 9'990'000},
        {"1970-01-01T00:00:00Z", 0},
        {"1970-01-01T00:00:00+01:00", -3600 * kSec},
        {"2024-02-31T00:00:00Z", 1'709'337'600LL * kSec},  // carried into 2 March
        {"2023-02-29T00:00:00Z", 1'677'628'800LL * kSec},  // 1 March 2023
        {"3000-12-31T23:59:59Z", 32'535'215'999LL * kSec},
        {"2024-03-01T12:00:00", std::nullopt},
        {"2024-03-01t12:00:00Z", std::nullopt},
        {"2024-03-01T12:00:00z", std::nullopt},
        {"2024-03-01 12:00:00Z", std::nullopt},
        {"2024-03-01T12:00:00Z ", std::nullopt},
        {" 2024-03-01T12:00:00Z", std::nullopt},
        {"2024-03-01T12:00:00+01:00x", std::nullopt},
        {"2024-03-01T12:00:00+1", std::nullopt},
        {"2024-03-01T12:00:00+010", std::nullopt},
        {"2024-03-01T12:00:00.Z", std::nullopt},
        {"2024-13-01T12:00:00Z", std::nullopt},
        {"2024-00-01T12:00:00Z", std::nullopt},
        {"2024-03-00T12:00:00Z", std::nullopt},
        {"2024-03-32T12:00:00Z", std::nullopt},
        {"2024-03-01T24:00:00Z", std::nullopt},
        {"2024-03-01T12:60:00Z", std::nullopt},
        {"2024-03-01T12:00:60Z", std::nullopt},
        {"1969-12-31T23:59:59Z", std::nullopt},  // outside the calendar conversion
        {"3001-01-01T00:00:00Z", std::nullopt},
        {"24-03-01T12:00:00Z", std::nullopt},
        {"", std::nullopt},
    };
    underTimeZones([&] {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.text);
            // The lower limit applies to the date as written: midnight on 1 January 1970 at +01:00
            // is accepted and gives a negative count, though 1969-12-31T23:59:59Z is refused.
            const auto t = parseIso8601(c.text);
            // A failed ASSERT leaves only this lambda, so the remaining zones are still tried.
            ASSERT_EQ(t.has_value(), c.ticks.has_value());
            if (t) {
                EXPECT_EQ(t->time_since_epoch().count(), *c.ticks);
            }
        }
    });
}

TEST(Iso8601, RoundTripDropsSubMilliseconds) {
    underTimeZones([] {
        for (std::int64_t ticks :
             {0LL, 1LL, 9'999LL, 10'000LL, 1'709'294'400LL * kSec + 1'234'567, 4'102'444'799LL * kSec + 9'999'999}) {
            SCOPED_TRACE(ticks);
            const auto parsed = parseIso8601(formatIso8601(at(ticks), true));
            ASSERT_TRUE(parsed);
            // Subtracting the remainder gives the start of the millisecond: 9'999 comes back as 0,
            // 10'000 is unchanged, and a fraction of 1'234'567 becomes 1'230'000.
            EXPECT_EQ(parsed->time_since_epoch().count(), ticks - ticks % 10'000);
        }
        // The current time adds a value that no table fixes. Without milliseconds it must come
        // back cut to the full second, which duration_cast does by truncating.
        const auto now = std::chrono::system_clock::now();
        const auto parsed = parseIso8601(formatIso8601(now, false));
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->time_since_epoch().count(),
                  std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() * kSec);
    });
}
