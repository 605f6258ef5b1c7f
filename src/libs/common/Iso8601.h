#pragma once
// ISO-8601 time text in UTC.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace bw::bm::utils {

// A system-clock time point counted in 100-nanosecond ticks since 1970-01-01 00:00:00 UTC.
using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
using TimePoint = std::chrono::time_point<std::chrono::system_clock, Ticks>;

// "YYYY-MM-DDTHH:MM:SS[.mmm]Z"; sub-millisecond ticks are dropped, never rounded.
std::string formatIso8601(TimePoint t, bool withMilliseconds);
inline std::string formatIso8601(std::chrono::system_clock::time_point t, bool withMilliseconds) {
    return formatIso8601(std::chrono::time_point_cast<Ticks>(t), withMilliseconds);
}

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH[[:]MM])", the whole text; anything else gives nothing.
// Milliseconds are kept (further fraction digits are dropped); the offset is subtracted.
std::optional<TimePoint> parseIso8601(const std::string& text);

}  // namespace bw::bm::utils
