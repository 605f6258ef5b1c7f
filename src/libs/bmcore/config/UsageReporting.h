#pragma once
// The usage-reporting switch: on unless the marker "no_usage_reporting" exists in the base folder
// (any entry of that name counts). Kept only on disk and read afresh at every question.
namespace bw::bm {
class Configuration;
}

namespace bw::bm::UsageReporting {

// True unless the marker exists; also true when its status cannot be read.
bool isUsageReportingEnabled(const Configuration& configuration);

// Removes the marker (on) or creates it empty, 0600 (off); logs at warning when there was nothing
// to do or it could not be done. Returns the state actually reached. Only a missing configuration
// key throws.
bool enableUsageReporting(const Configuration& configuration, bool on);

// Removes the folders of usage.cache and then usage.prefix with their content; failures are
// logged, not thrown (a missing configuration key is).
void clearUsageData(const Configuration& configuration);

}  // namespace bw::bm::UsageReporting
