#include "BrindleManagerNext/BrindleManagerUI/CoreLaunch.h"

#include <stdexcept>
#include <string>

#include "platform/Process.h"
#include "platform/Win32Error.h"

namespace bw::bm {

std::filesystem::path coreExecutablePath() {
    std::filesystem::path self;
    try {
        self = platform::currentExecutablePath();
    } catch (const std::exception&) {
        self.clear();
    }
    if (self.empty() || !self.has_parent_path()) {
        throw std::runtime_error("Internal error: can't get the path of the UI executable");
    }
    return self.parent_path() / "BrindleManager";
}

void launchCoreProgram(const std::filesystem::path& corePath) {
    platform::SpawnOptions options;
    options.argv = {corePath.string()};
    options.stdinMode = platform::StdioMode::Null;
    options.stdoutMode = platform::StdioMode::Null;
    options.stderrMode = platform::StdioMode::Null;
    try {
        // Dropping the Process leaves the core program running and reaps it when it ends.
        platform::Process::spawn(options);
    } catch (const platform::Win32Error& e) {
        throw std::runtime_error("Failed to launch the BM process (Hint: executables missing?); error code " +
                                 std::to_string(e.code()));
    }
}

}  // namespace bw::bm
