#pragma once
// Which plug-ins folder the user may name for a host-application instance.
#include <filesystem>

#include "detector/HostAppInstance.h"

namespace bw::bm::detector {

// True for an existing folder that, links resolved, lies at or below the detected instance's
// plug-ins folder or the folder of its executable, or that the calling user can write. Anything
// else would let a page name a folder where installs write on the user's behalf with rights the
// user lacks.
bool isAcceptablePluginFolder(const entities::HostAppInstance& detected, const std::filesystem::path& folder);

}  // namespace bw::bm::detector
