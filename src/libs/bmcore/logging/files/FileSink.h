#pragma once
// The rotating log files of one module folder of a session.
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

#include "bmcore/logging/files/LoggingGroup.h"

namespace bw::bm::loggingutils {

class LoggingSetup;

// Runs on the stream of every newly opened log file before its first record.
using OpenHandler = std::function<void(std::ostream&)>;

// makeFileSink on the module folder `module` (UTF-8) of the group's session folder.
void addFileSink(const std::string& module, const LoggingGroup& group, LoggingSetup& setup,
                 const OpenHandler& openHandler, const FileSinkSettings& settings);

// Creates the module folder and attaches, through setup.addSink, a synchronous sink writing
// 000<extension>, 001<extension>, ... in it: rotation at totalBytes / fileCount bytes, at most
// fileCount files kept, numbering continued after the highest file already there (a program
// started again within the session never overwrites a file). Throws the file-system error when
// the folder cannot be created or is a link.
void makeFileSink(const std::filesystem::path& moduleFolder, LoggingSetup& setup, const OpenHandler& openHandler,
                  const FileSinkSettings& settings);

}  // namespace bw::bm::loggingutils
