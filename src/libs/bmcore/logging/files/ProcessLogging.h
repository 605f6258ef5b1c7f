#pragma once
// Start-up of a program's logging: console and rotating files in the program's module folder of
// a session ("Tray" for the core program, "UI", "Deployment").
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "bmcore/logging/LogLevels.h"
#include "bmcore/logging/files/FileSink.h"
#include "bmcore/logging/files/LoggingGroup.h"

namespace bw::bm::loggingutils {

// Removes the user information ("user:password@") of every URL in every string of `value`, and
// of bare "user:password@host" proxy forms, so that no credential reaches a log file.
void redactCredentials(nlohmann::json& value);
std::string redactCredentials(const std::string& text);

// The header of a core-program log file: the redacted context as compact JSON (non-ASCII kept,
// invalid UTF-8 replaced), then "\n---\n".
std::string logFileHeader(const nlohmann::json& uploaderContext);

}  // namespace bw::bm::loggingutils

namespace bw::bm {

// The core program's start of logging, once, before other threads log: a new session in
// `groupFolder` (the configuration value "log.group-folder") and the module "Tray", whose every
// file begins with the header made from `uploaderContext` (the application's uploader context:
// "application", "configuration", "platform"). `levels` come from "context.loglevel".
loggingutils::LoggingGroup startLogging(const std::filesystem::path& groupFolder, const nlohmann::json& uploaderContext,
                                        const loggingutils::LogLevels& levels = {});

// Replaces the logging core's sinks by the console and the rotating files of `module` in the
// group's session, excluding the channel "jsonroller" from the files, and logs
// "Initialized logging for module <module>". A sink whose level is empty is not attached; with
// both empty the process logs nothing at all.
void initializeProcessLogging(const std::string& module, const loggingutils::LoggingGroup& group,
                              const loggingutils::OpenHandler& openHandler = {},
                              const loggingutils::LogLevels& levels = {});

}  // namespace bw::bm
