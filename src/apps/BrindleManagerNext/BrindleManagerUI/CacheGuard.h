#pragma once
// The guard of the embedded browser's cache folder. `.guard` lives there while a user-interface
// program runs; `.bmcache` tags a cache written by this program. A leftover guard (the previous run
// did not end cleanly) or a missing tag clears the cache before the browser starts.
#include <filesystem>

namespace bw::bm {

// Checks the markers in `cacheFolder`, clears the folder when needed (a link is removed, never
// followed), makes it again as a private folder and creates both markers. Every failure is
// logged; the start goes on.
void handleCefCache(const std::filesystem::path& cacheFolder);

// Removes `cacheFolder`/.guard at a clean end; a failure is logged.
void removeCefCacheGuard(const std::filesystem::path& cacheFolder);

}  // namespace bw::bm
