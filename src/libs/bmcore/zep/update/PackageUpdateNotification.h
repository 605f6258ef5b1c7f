#pragma once
// The asset_change message for the plug-ins: the outdated packages, and for each host-application
// instance with updates a ready navigation request that a plug-in sends back when the user asks to
// see the changes.
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "bmcore/zep/update/PackageUpdateManager.h"
#include "common/Iso8601.h"

namespace bw::bm::zep {

// "timestamp" is `now` in whole milliseconds since 1970-01-01 UTC. In a navigation request's
// "arguments" the package id and the host instance id are percent-encoded (all but the unreserved
// characters of URIs), so that an id cannot add a parameter.
nlohmann::json makePackageUpdateNotification(const std::vector<PackageUpdateInfo>& updates, utils::TimePoint now);
// The same at the system clock's now.
nlohmann::json makePackageUpdateNotification(const std::vector<PackageUpdateInfo>& updates);

// Every byte but ALPHA, DIGIT, "-", ".", "_" and "~" as "%XX" (upper-case hex).
std::string percentEncodeNavigationArgument(const std::string& text);

}  // namespace bw::bm::zep
