/*
 * Maps a level name to a pair of least severities by scanning a fixed table, ignoring letter case.
 * logLevelsFromName reports an unknown name as no value, and logLevelsOrDefault turns that into
 * the default pair plus a warning text.
 */
#include "bmcore/logging/LogLevels.h"

#include <array>
#include <cctype>
#include <utility>

namespace bw::bm::loggingutils {

namespace {

using bw::log::Severity;

struct LogLevelName {
    std::string_view name;
    LogLevels levels;
};

const std::array<LogLevelName, 8>& logLevelTable() {
    static const std::array<LogLevelName, 8> table = {{
        {"default", LogLevels{Severity::info, Severity::trace}},
        {"verbose", LogLevels{Severity::trace, Severity::trace}},
        {"debug", LogLevels{Severity::debug, Severity::debug}},
        {"info", LogLevels{Severity::info, Severity::info}},
        {"warning", LogLevels{Severity::warning, Severity::warning}},
        {"error", LogLevels{Severity::error, Severity::error}},
        {"fatal", LogLevels{Severity::critical, Severity::critical}},
        {"disable", LogLevels{std::nullopt, std::nullopt}},
    }};
    return table;
}

// Only text is folded, so lower must already be lower case, as the table's names are. The cast
// keeps bytes above 127 valid for tolower.
bool logLevelNameEquals(std::string_view lower, std::string_view text) {
    if (lower.size() != text.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != lower[i]) return false;
    return true;
}

}  // namespace

std::optional<LogLevels> logLevelsFromName(std::string_view name) {
    for (const auto& entry : logLevelTable())
        if (logLevelNameEquals(entry.name, name)) return entry.levels;
    return std::nullopt;
}

const char* logLevelNames() noexcept { return "Default, Verbose, Debug, Info, Warning, Error, Fatal, Disable"; }

// warning may be null, and it is left untouched when the name is known.
LogLevels logLevelsOrDefault(std::string_view name, std::string* warning) {
    if (auto levels = logLevelsFromName(name)) return *levels;
    if (warning)
        *warning = "Unknown log level '" + std::string(name) + "'; using Default (the known levels are " +
                   logLevelNames() + ").";
    // The member defaults, info and trace, match the table's "default" row.
    return LogLevels{};
}

}  // namespace bw::bm::loggingutils
