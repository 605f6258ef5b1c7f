#pragma once
// Gathering a session's log files for upload and packing them into "<session>.tar.xz".
#include <filesystem>
#include <string>
#include <vector>

#include "bmcore/logging/files/LoggingGroup.h"

namespace bw::bm::loggingutils {

struct ModuleLogfiles {
    std::string module;                        // the module folder's name ("Tray", "UI", "Deployment")
    std::vector<std::filesystem::path> files;  // ascending by path
};

// The sessions in `groupFolder` (folders whose names parse as session names; links are skipped),
// oldest first: by the time in the name, then by the numeric suffix ("-1", "-2"). The session at
// `runningSession` (the one the running programs write; may be empty) is left out.
std::vector<LoggingGroup> listLoggingSessions(const std::filesystem::path& groupFolder,
                                              const std::filesystem::path& runningSession);

// The log files of each module folder of the session, modules ordered by name. Only regular files
// with the extension ".bwlog" are taken, never through a link; every other entry of a module
// folder is logged at warning and skipped.
std::vector<ModuleLogfiles> collectLogfiles(const LoggingGroup& session);

// Packs the session's log files into "<session folder>.tar.xz" beside the session, replacing an
// archive of that name, and returns its path. Entry names are "<module>/<file>".
std::filesystem::path createLogArchive(const LoggingGroup& session);

}  // namespace bw::bm::loggingutils
