#pragma once
// Whether a file is the plug-in's: asked alike by the deployment before it removes a file, and by
// the core when it tells what a removal or a mending left.
#include <set>
#include <string>

namespace bw::bm::zep {

// A file is the plug-in's when its bytes' digest is a hash known for the plug-in at its path (of
// any revision its records name). One whose digest could not be made is never the plug-in's.
inline bool holdsPluginBytes(const std::string& digest, const std::set<std::string>& known) {
    return !digest.empty() && known.count(digest) != 0;
}

}  // namespace bw::bm::zep
