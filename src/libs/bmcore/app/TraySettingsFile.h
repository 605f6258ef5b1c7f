#pragma once
// The tray settings file, tray.config, read where no application exists yet (the core program's
// start, before its application is made).
#include <memory>

#include "bmcore/config/Configuration.h"

namespace bw::bm {

// The settings of tray.config in `configuration`'s application.local-app-folder; empty when the
// file is missing or malformed. Makes nothing.
std::shared_ptr<Configuration> readStoredTraySettings(const Configuration& configuration);

}  // namespace bw::bm
