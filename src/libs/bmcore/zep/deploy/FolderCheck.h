#pragma once
// What a plug-in's folders hold, checked by hash against the revisions its records name: how an
// interrupted change is settled when no journal can tell, and how a mending change knows it is done.
// Every path is reached from the folder its pattern starts at, never through a link below it.
#include <cstdint>
#include <filesystem>
#include <optional>

#include "bmcore/zep/store/PackageStore.h"

namespace bw::bm::zep {

// The folder the pattern starts at: its first variable's value, after the environment's rewrites.
std::filesystem::path revisionFolderOf(const InstallationEnvironment& environment, const PatternSingular& pattern);

// `path` lies below `folder` as spelt, with no ".", ".." or empty element in either.
bool liesInFolder(const std::filesystem::path& folder, const std::filesystem::path& path);

// What lies at `path`, reached from `folder` without passing a link and without leaving it
// (unreachable otherwise). A file's and a link's hash only with `withHash`, and a file's only up to
// `hashUpTo` bytes (a larger one is told by its size and mode).
PriorEntry entryAt(const std::filesystem::path& folder, const std::filesystem::path& path, bool withHash = true,
                   std::uint64_t hashUpTo = UINT64_MAX);

// The largest file of the person's whose bytes the record of what lay there before holds by hash:
// a larger one is known by its size and mode, so that no change waits on reading it whole.
inline constexpr std::uint64_t kPriorHashBound = 64ull << 20;

// What lies at each path the revision names and `own` (the revision it replaces) does not: taken
// before a change touches them. Throws when a path does not resolve.
PriorRecord priorOf(const InstalledPackageInstance& revision, const InstalledPackageInstance* own = nullptr);

// Every file the revision's manifest names lies at its path as a regular file (a link is not one)
// with the recorded size and hash. False also when a path does not resolve or a file cannot be read.
bool holdsRevisionFiles(const InstalledPackageInstance& revision);

// No file the revision's manifest names is present at its path, as anything (a dangling link
// counts), except at the paths `keep` names; where `prior` names a path, what lay there before is
// there again instead. False also when a path does not resolve.
bool holdsNoneOfRevisionFiles(const InstalledPackageInstance& revision, const InstalledPackageInstance* keep = nullptr,
                              const PriorRecord* prior = nullptr);

// The folders hold exactly `revision`: all its files, and none of the files of `other` that it does
// not name. Files neither names are not looked at.
bool holdsExactly(const InstalledPackageInstance& revision, const InstalledPackageInstance* other);

// Which side of a change between `before` and `after` (either may be absent: nothing of it) the
// folders hold exactly; "after" when both would do. None when they hold neither. With `prior`, the
// "before" side holds at the paths of `after` what lay there before the change.
std::optional<PackageStore::IntentSide> settledSide(const std::optional<InstalledPackageInstance>& before,
                                                    const std::optional<InstalledPackageInstance>& after,
                                                    const PriorRecord* prior = nullptr);

}  // namespace bw::bm::zep
