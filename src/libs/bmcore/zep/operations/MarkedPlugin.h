#pragma once
// A plug-in instance that an interrupted change left marked damaged: what a change over it may
// remove (only the files its records name) and when its folders count as mended.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bmcore/zep/store/PackageStore.h"

namespace bw::bm::zep {

// The mark of the instance; none when it is not marked.
std::optional<DamagedPlugin> damageMarkOf(PackageStore& store, std::int64_t instanceId);

// The revisions whose files a change over the marked instance removes where the new revision does
// not name them: its row's and the two the mark recorded.
std::vector<std::pair<InstallationEnvironment, Manifest>> recordedRevisionsOf(const DamagedPlugin& mark,
                                                                              const InstalledPackageInstance& row);

// The folders hold exactly `chosen` (all its files, none of the files of the row's revision and of
// the revisions the mark recorded that it does not name), or, without `chosen`, none of those files.
// For a mark of an older version, which records no revision, the row's revision alone is known.
bool markedFoldersSettled(const DamagedPlugin& mark, const InstalledPackageInstance& row,
                          const InstalledPackageInstance* chosen);

// Why the mark stays after a change over it: the first paths that still hold what the row or the
// mark recorded (or what to do when nothing recorded is left).
std::string markedFoldersLeftText(const DamagedPlugin& mark, const InstalledPackageInstance& row,
                                  const InstalledPackageInstance* chosen);

}  // namespace bw::bm::zep
