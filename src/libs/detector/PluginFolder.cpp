#include "detector/PluginFolder.h"

#include <unistd.h>

#include <algorithm>
#include <system_error>

namespace bw::bm::detector {

namespace fs = std::filesystem;

namespace {

// `inner` equals `outer` or lies below it, element by element.
bool atOrBelow(const fs::path& inner, const fs::path& outer) {
    if (outer.empty()) return false;
    auto i = inner.begin();
    for (const auto& o : outer) {
        if (o.empty()) continue;  // the empty element a trailing separator leaves; `i` must not step past the end
        if (i == inner.end() || *i != o) return false;
        ++i;
    }
    return true;
}

fs::path resolved(const fs::path& p) {
    std::error_code ec;
    auto r = fs::weakly_canonical(p, ec);
    return ec ? fs::path() : r;
}

}  // namespace

bool isAcceptablePluginFolder(const entities::HostAppInstance& detected, const fs::path& folder) {
    std::error_code ec;
    if (folder.empty() || !folder.is_absolute()) return false;
    const fs::path real = fs::canonical(folder, ec);
    if (ec || !fs::is_directory(real, ec)) return false;
    if (detected.pluginPath() && atOrBelow(real, resolved(fs::path(*detected.pluginPath())))) return true;
    if (detected.mainExecutablePath() && atOrBelow(real, resolved(detected.mainExecutablePath()->parent_path()))) {
        return true;
    }
    return ::access(real.c_str(), W_OK) == 0;
}

}  // namespace bw::bm::detector
