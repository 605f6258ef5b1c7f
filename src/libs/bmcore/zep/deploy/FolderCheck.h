#pragma once
// What a plug-in's folders hold, checked by hash against the revisions its records name: how an
// interrupted change is settled when no journal can tell, and how a mending change knows it is done.
#include <optional>

#include "bmcore/zep/store/PackageStore.h"

namespace bw::bm::zep {

// Every file the revision's manifest names lies at its path as a regular file (a link is not one)
// with the recorded size and hash. False also when a path does not resolve or a file cannot be read.
bool holdsRevisionFiles(const InstalledPackageInstance& revision);

// No file the revision's manifest names is present at its path, as anything (a dangling link
// counts), except at the paths `keep` names. False also when a path does not resolve.
bool holdsNoneOfRevisionFiles(const InstalledPackageInstance& revision, const InstalledPackageInstance* keep = nullptr);

// The folders hold exactly `revision`: all its files, and none of the files of `other` that it does
// not name. Files neither names are not looked at.
bool holdsExactly(const InstalledPackageInstance& revision, const InstalledPackageInstance* other);

// Which side of a change between `before` and `after` (either may be absent: nothing of it) the
// folders hold exactly; "after" when both would do. None when they hold neither.
std::optional<PackageStore::IntentSide> settledSide(const std::optional<InstalledPackageInstance>& before,
                                                    const std::optional<InstalledPackageInstance>& after);

}  // namespace bw::bm::zep
