#pragma once
// A plug-in instance that an interrupted change left marked damaged: what a change over it may
// remove (only the files its records name) and when its folders count as mended.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bmcore/zep/deploy/DeploymentPlan.h"
#include "bmcore/zep/store/PackageStore.h"

namespace bw::bm::zep {

// The mark of the instance; none when it is not marked.
std::optional<DamagedPlugin> damageMarkOf(PackageStore& store, std::int64_t instanceId);

// The revisions the mark recorded, each readable half of the change.
std::vector<InstalledPackageInstance> markedRevisionsOf(const DamagedPlugin& mark);

// The paths the files of every row but `except` lie at, as their records place them.
std::set<std::filesystem::path> pathsOfOtherRows(const std::map<std::int64_t, InstalledPackageInstance>& rows,
                                                 std::int64_t except);

// Files left in the folders a removal was to take that it did not name (`named`): what the person
// added there, or another plug-in's; never this one's.
std::vector<std::filesystem::path> filesAddedIn(const std::set<std::filesystem::path>& folders,
                                                const std::set<std::filesystem::path>& named);

// The revisions whose files a change over the marked instance removes where the new revision does
// not name them: its row's and the two the mark recorded.
std::vector<std::pair<InstallationEnvironment, Manifest>> recordedRevisionsOf(const DamagedPlugin& mark,
                                                                              const InstalledPackageInstance& row);

// The folders hold exactly `chosen` (all its files, none of the files of the row's revision and of
// the revisions the mark recorded that it does not name), or, without `chosen`, none of those files.
// For a mark of an older version, which records no revision, the row's revision alone is known.
bool markedFoldersSettled(const DamagedPlugin& mark, const InstalledPackageInstance& row,
                          const InstalledPackageInstance* chosen);

// The recorded files not named by `chosen` that are still there and are the person's, not the
// plug-in's: the file that lay there before the recorded changes, back or maybe back (see
// priorBack), or one holding bytes no recorded revision gives it. Never removed; they do not keep
// the mark.
std::vector<std::filesystem::path> markedPersonsFilesLeft(const DamagedPlugin& mark,
                                                          const InstalledPackageInstance& row,
                                                          const InstalledPackageInstance* chosen);

// Takes out of the plan the removal of each file that lay there before the recorded changes and is
// back, or may be (see priorBack): it is the person's, whatever a revision's record says of the
// same bytes.
void keepPriorFiles(const DamagedPlugin& mark, DeploymentPlan& plan);

// The text that names files left where a plug-in's records name them; empty for none.
std::string personsFilesLeftText(const std::vector<std::filesystem::path>& left);

// Why the mark stays after a change over it: the first paths that still hold what the row or the
// mark recorded (or what to do when nothing recorded is left).
std::string markedFoldersLeftText(const DamagedPlugin& mark, const InstalledPackageInstance& row,
                                  const InstalledPackageInstance* chosen);

}  // namespace bw::bm::zep
