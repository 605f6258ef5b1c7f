#pragma once
// The command-line manners every tool keeps: --help or -h prints the usage on standard output and
// exits 0, starting nothing; an unknown option prints one line naming it, then the usage, on
// standard error and exits 2.
#include <cstdio>
#include <string>
#include <string_view>

namespace bw::tools {

inline constexpr int kUsageExitCode = 2;

// True when an argument before a "--" is "--help" or "-h".
inline bool toolHelpAsked(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--") return false;
        if (arg == "--help" || arg == "-h") return true;
    }
    return false;
}

// The usage on standard output; the exit code.
inline int toolPrintHelp(std::string_view usage) {
    std::fwrite(usage.data(), 1, usage.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

// "<tool>: <problem>", then the usage, on standard error; the exit code 2.
inline int toolUsageError(std::string_view tool, const std::string& problem, std::string_view usage) {
    const std::string line = std::string(tool) + ": " + problem + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fwrite(usage.data(), 1, usage.size(), stderr);
    return kUsageExitCode;
}

inline int toolUnknownOption(std::string_view tool, std::string_view option, std::string_view usage) {
    return toolUsageError(tool, "unknown option '" + std::string(option) + "'", usage);
}

}  // namespace bw::tools
