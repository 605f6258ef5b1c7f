#pragma once
// Hooks that the host registers on the package store's six hook points. An unnamed hook runs for
// every package; a named one only for packages whose manifest lists its name under that point.
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bmcore/zep/model/ManifestHooks.h"

namespace bw::bm::zep {

enum class HookPoint { createBefore, createAfter, installBefore, installAfter, removeBefore, removeAfter };

// The names under which manifests list hooks.
inline constexpr std::string_view createBeforeHookPoint = "create:before";
inline constexpr std::string_view createAfterHookPoint = "create:after";
inline constexpr std::string_view installBeforeHookPoint = "install:before";
inline constexpr std::string_view installAfterHookPoint = "install:after";
inline constexpr std::string_view removeBeforeHookPoint = "remove:before";
inline constexpr std::string_view removeAfterHookPoint = "remove:after";

inline constexpr std::array<HookPoint, 6> allHookPoints{HookPoint::createBefore,  HookPoint::createAfter,
                                                        HookPoint::installBefore, HookPoint::installAfter,
                                                        HookPoint::removeBefore,  HookPoint::removeAfter};

std::string_view hookPointName(HookPoint point);
std::optional<HookPoint> hookPointFromName(std::string_view name);

// One registration: a callable refuses an operation by throwing.
template <class Args>
struct Hook {
    std::string name;  // empty: runs for every package
    std::function<void(const Args&)> callable;
};

// Registration order is run order; lists are filled before any operation runs and never change
// afterwards, so operations read them without a lock.
template <class Args>
using HookList = std::vector<Hook<Args>>;

// Whether a hook registered under `hookName` runs at `point` for a package with these hook lists.
bool isHookSelected(std::string_view point, std::string_view hookName, const ManifestHookLists& packageHooks);

// Runs the selected hooks of one point in registration order, each at most once. A hook's
// exception ends the run at once and reaches the caller; later hooks do not run.
template <class Args>
void invokeHooks(HookPoint point, const HookList<Args>& hooks, const ManifestHookLists& packageHooks,
                 const Args& args) {
    const auto pointName = hookPointName(point);
    for (const auto& hook : hooks) {
        if (isHookSelected(pointName, hook.name, packageHooks))
            hook.callable(args);  // an empty callable throws std::bad_function_call
    }
}

}  // namespace bw::bm::zep
