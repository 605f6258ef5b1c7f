#pragma once
// The service's log files, one set per user: records made for a session carry its uid and reach
// only the files of that uid, which are written with that user's rights.
#include <sys/types.h>

#include <filesystem>

#include "bmcore/logging/Log.h"

namespace bw::bm::deployment_service {

// The logger whose records belong to `uid`.
bw::log::Logger loggerForUid(uid_t uid);

// Replaces `uid`'s sink by the rotating files of the module "Deployment" in `sessionFolder`, made
// and written as `uid`/`gid` (a folder or link the user may not write through is refused), taking
// the records of at least `minimum` (the files' level of the user's "context.loglevel"), then logs
// "Initialized logging for module Deployment". Throws on failure; the old sink then stays.
void initializeUserLogging(uid_t uid, gid_t gid, const std::filesystem::path& sessionFolder,
                           bw::log::Severity minimum = bw::log::Severity::trace);

}  // namespace bw::bm::deployment_service
