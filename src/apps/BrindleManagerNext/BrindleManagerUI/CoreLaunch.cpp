/*
 * Finds the core executable beside the running one, tells whether the parent process is that file,
 * and starts it detached from this process. Both the parent check and the default place rest on
 * coreExecutablePath, while launchCoreProgram takes the path from its caller.
 */
#include "BrindleManagerNext/BrindleManagerUI/CoreLaunch.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "platform/Process.h"
#include "platform/Win32Error.h"

namespace bw::bm {

namespace {

// The spawn hands on every descriptor without close-on-exec (the log files' among them): none of
// this process's may reach the core program, which outlives it.
void corelaunch_closeOnExecAll() {
    // Marks everything from 3 up in one call; if that fails, the loop below does it one by one.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    std::vector<int> fds;
    std::error_code error;
    // Numbers are gathered first because the listing itself holds a descriptor, which is closed
    // again by the second loop; F_GETFD then fails for it and it is skipped.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        try {
            fds.push_back(std::stoi(entry.path().filename().string()));
        } catch (const std::exception&) {}
    }
    for (const int fd : fds) {
        if (fd <= 2) continue;
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

}  // namespace

std::optional<int> parentCoreProgram() {
    const auto parent = platform::parentProcessId(platform::currentProcessId());
    // Process 1 adopts orphans, so it says nothing about who started this program.
    if (!parent || *parent <= 1) return std::nullopt;
    const auto image = platform::processImagePath(*parent);
    std::filesystem::path core;
    try {
        core = coreExecutablePath();
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!image || !platform::sameFile(*image, core)) return std::nullopt;
    return parent;
}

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
    // Has to precede the spawn. The marked descriptors stay usable here, and 0 to 2 are left to
    // the Null modes above.
    corelaunch_closeOnExecAll();
    try {
        // Dropping the Process leaves the core program running and reaps it when it ends.
        platform::Process::spawn(options);
    } catch (const platform::Win32Error& e) {
        throw std::runtime_error("Failed to launch the BM process (Hint: executables missing?); error code " +
                                 std::to_string(e.code()));
    }
}

}  // namespace bw::bm
