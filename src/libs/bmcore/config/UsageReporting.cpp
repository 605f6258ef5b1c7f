/*
 * Turns the presence of a marker file into an on/off answer. The switch creates or deletes the
 * marker and then asks the same question as a reader, so its result is what the disk shows, not
 * what was requested.
 */
#include "bmcore/config/UsageReporting.h"

#include "bmcore/config/ApplicationReset.h"
#include "bmcore/config/Configuration.h"
#include "bmcore/logging/Log.h"

#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace bw::bm::UsageReporting {

namespace fs = std::filesystem;

namespace {

fs::path markerPath(const Configuration& configuration) {
    return configuration.getPath("application.base-folder") / "no_usage_reporting";
}

bool markerExists(const fs::path& marker) {
    std::error_code ec;
    // The link itself is examined, so a dangling one still counts as a marker. On an error the
    // status has no known type, which exists() answers with false.
    return fs::exists(fs::symlink_status(marker, ec));
}

}  // namespace

bool isUsageReportingEnabled(const Configuration& configuration) { return !markerExists(markerPath(configuration)); }

bool enableUsageReporting(const Configuration& configuration, bool on) {
    const fs::path marker = markerPath(configuration);
    if (on) {
        std::error_code ec;
        // The result is false for a missing marker and for a failed removal alike; the return
        // value below tells them apart.
        if (!fs::remove(marker, ec)) LOG(warning) << "[config] Usage Reporting is already enabled";
    } else if (!markerExists(marker)) {
        // O_NOFOLLOW: a link planted here is never written through. A failure leaves reporting on,
        // which the result tells.
        const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) ::close(fd);
    } else {
        LOG(warning) << "[config] Usage Reporting is already disabled";
    }
    return isUsageReportingEnabled(configuration);
}

void clearUsageData(const Configuration& configuration) {
    ApplicationReset::removeFolder(configuration, "usage.cache");
    ApplicationReset::removeFolder(configuration, "usage.prefix");
}

}  // namespace bw::bm::UsageReporting
