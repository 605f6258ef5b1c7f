#pragma once
// What --loglevel and the configuration key "context.loglevel" choose: the least severity that
// the terminal (standard error) and the log files take.
//
//   name (any letter case)   terminal        log files
//   Default                  info and up     everything
//   Verbose                  everything      everything
//   Debug                    debug and up    debug and up
//   Info                     info and up     info and up
//   Warning                  warning and up  warning and up
//   Error                    error and up    error and up
//   Fatal                    critical only   critical only
//   Disable                  nothing         nothing
#include <optional>
#include <string>
#include <string_view>

#include "bmcore/logging/Log.h"

namespace bw::bm::loggingutils {

struct LogLevels {
    // Empty: the sink takes nothing.
    std::optional<bw::log::Severity> console = bw::log::Severity::info;
    std::optional<bw::log::Severity> files = bw::log::Severity::trace;

    friend bool operator==(const LogLevels&, const LogLevels&) = default;
};

// The levels of a name of the table; none for any other text.
std::optional<LogLevels> logLevelsFromName(std::string_view name);

// The names of the table, for messages: "Default, Verbose, Debug, Info, Warning, Error, Fatal, Disable".
const char* logLevelNames() noexcept;

// The levels of `name`; an unknown name gives the default levels and, in `warning`, the sentence
// to log once logging runs.
LogLevels logLevelsOrDefault(std::string_view name, std::string* warning);

}  // namespace bw::bm::loggingutils
