/*
 * Maps hook points to the names manifests use and back, and decides whether a registered hook runs
 * for a package. The reverse lookup walks allHookPoints through hookPointName, so a new point must
 * be added to both before its name is recognised.
 */
#include "bmcore/zep/model/Hook.h"

#include <algorithm>

namespace bw::bm::zep {

std::string_view hookPointName(HookPoint point) {
    switch (point) {
        case HookPoint::createBefore: return createBeforeHookPoint;
        case HookPoint::createAfter: return createAfterHookPoint;
        case HookPoint::installBefore: return installBeforeHookPoint;
        case HookPoint::installAfter: return installAfterHookPoint;
        case HookPoint::removeBefore: return removeBeforeHookPoint;
        case HookPoint::removeAfter: return removeAfterHookPoint;
    }
    return {};
}

std::optional<HookPoint> hookPointFromName(std::string_view name) {
    for (const auto point : allHookPoints) {
        if (hookPointName(point) == name) return point;
    }
    return std::nullopt;
}

bool isHookSelected(std::string_view point, std::string_view hookName, const ManifestHookLists& packageHooks) {
    // Decided before the lists are looked at, so an unnamed hook runs even for a package that
    // lists nothing.
    if (hookName.empty()) return true;
    const auto listed = packageHooks.find(std::string(point));
    if (listed == packageHooks.end()) return false;
    return std::any_of(listed->second.begin(), listed->second.end(),
                       [&](const ManifestHookEntry& entry) { return entry.name == hookName; });
}

}  // namespace bw::bm::zep
