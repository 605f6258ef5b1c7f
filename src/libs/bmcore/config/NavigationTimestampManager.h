#pragma once
// The moment of a plug-in's last navigation request, one small file per host instance: the tray
// agent writes it, the package-update check reads it back.
//
// File: <folder>/<base name>, or <folder>/<base name>_<host instance id>; the base name and folder
// come from the constructor or from navigation.timestamp-file and navigation.timestamp-directory.
// Content: whole seconds since 1970-01-01 UTC in decimal ASCII, no line end.
//
// The id comes from a plug-in, so the whole file name must be one plain name (no "/" or "\", no
// control character, valid UTF-8, not "." or "..", at most 255 bytes) inside an absolute folder;
// otherwise nothing is written and nothing is read, with a warning. Neither operation throws a
// standard exception: failures are logged.
#include "bmcore/config/Configuration.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bw::bm {

class NavigationTimestampManager {
public:
    // For a navigation request: base name and folder from (a copy of) the configuration.
    NavigationTimestampManager(const Configuration& configuration, std::string hostInstanceId);
    // For the package-update check, which read the two configuration values once itself.
    NavigationTimestampManager(std::string fileName, std::string directory, std::string hostInstanceId);

    // Writes the current time to that host instance's file, truncating it; the folder must exist.
    void createNavigationRequestTimestamp(const std::string& hostInstanceId) const;
    // The number in that host instance's file; none without a file (silently), for an unreadable
    // one or a name that is not plain (with a warning). Content without a number reads as 0.
    std::optional<std::int64_t> readNavigationRequestTimestamp(const std::string& hostInstanceId) const;

    void recordNavigation() const { createNavigationRequestTimestamp(hostInstanceId_); }
    std::optional<std::int64_t> lastNavigation() const { return readNavigationRequestTimestamp(hostInstanceId_); }

private:
    Configuration configuration_;
    std::string fileName_;
    std::string directory_;
    std::string hostInstanceId_;
};

// The number at the start of a timestamp file's text: leading white space skipped, an optional
// sign and the longest run of digits; past the 64-bit range the nearest limit; no digits, 0.
std::int64_t parseNavigationTimestamp(std::string_view text) noexcept;

// A timestamp as a time of the system clock (whole seconds, never scaled by another unit), held at
// the clock's limits where the seconds lie beyond them.
std::chrono::system_clock::time_point navigationTimePoint(std::int64_t seconds) noexcept;

}  // namespace bw::bm
