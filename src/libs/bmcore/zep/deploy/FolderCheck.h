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
// (unreachable otherwise; unknown where it cannot be looked at, or a file read, whatever the cause).
// A file's and a link's hash only with `withHash`, and a file's only up to
// `hashUpTo` bytes (a larger one is told by its size and mode alone).
PriorEntry entryAt(const std::filesystem::path& folder, const std::filesystem::path& path, bool withHash = true,
                   std::uint64_t hashUpTo = UINT64_MAX);

// What lies at each path the revision names and `own` (the revision it replaces) does not: taken
// before a change touches them, every file hashed whatever its size (read once, in blocks). Throws
// when a path does not resolve.
PriorRecord priorOf(const InstalledPackageInstance& revision, const InstalledPackageInstance* own = nullptr);

// Whether what lay at a path before a change is there again: the one answer the check of the
// folders, the mending's plan and a mark's paths all take.
enum class PriorBack {
    back,     // the same kind, mode and size and, of a file or a link, the same hash
    changed,  // something else lies there
    unknown,  // the record cannot tell: unreadable, or a file's or a link's without its hash (or
              // with one that is no digest); or
              // a file's bytes there again in another mode, which are still the person's
};

// `there` as entryAt gives it. A file or a link is never back on its size and mode alone: without
// both hashes it is unknown, though a different kind or size still tells it changed.
PriorBack priorBack(const PriorEntry& before, const PriorEntry& there);

// The same for what lies at `path` now, reached from `folder` (see entryAt); a file is read only
// when its size is the recorded one.
PriorBack priorBackAt(const std::filesystem::path& folder, const std::filesystem::path& path, const PriorEntry& before);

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
