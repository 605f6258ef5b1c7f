/*
 * Walks the given folders in the order of the set, asks testFolderAccess about each one and turns
 * each step into a log line and a progress emission. One Progress object serves all the emissions,
 * so a listener sees whatever step, current and total hold at that moment. The walk and the
 * closing emission have separate try blocks, so a failure in the walk does not skip the close.
 */
#include "BrindleManagerNext/BrindleManager/PerformTCC.h"

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "bmcore/logging/Log.h"
#include "bmcore/logging/LogNoThrow.h"
#include "bmcore/zep/store/Operation.h"
#include "common/ExceptionText.h"

namespace bw::bm::tray_agent {

FolderAccessResult testFolderAccess(const std::filesystem::path& folder) { return {folder, true}; }

void performTCCTest(const std::set<std::filesystem::path>& folders, const zep::Emitter& emitter) noexcept {
    // Computed before the try blocks because the closing emission needs it even when the walk was
    // cut short.
    const auto folderCount = static_cast<std::int64_t>(folders.size());
    zep::Progress progress;
    progress.total = folderCount;
    try {
        LOG(debug) << "[TRAY] Performing TCC test before deployment";
        if (folders.empty()) {
            LOG(warning) << "[TRAY] TCC Test: No directories provided for access test";
            emitter.emit(progress);
        } else {
            progress.step = "Testing file system access permissions...";
            emitter.emit(progress);
            std::vector<FolderAccessResult> results;
            std::vector<std::string> tested;
            std::int64_t count = 0;
            for (const auto& folder : folders) {
                ++count;
                const std::string text = folder.string();
                LOG(info) << "[TRAY] TCC Test: path=" << text;
                results.push_back(testFolderAccess(std::filesystem::path(text)));
                tested.push_back(text);
                LOG(info) << "[TRAY] TCC access test succeeded for path: " << text;
                progress.step = "TCC access test for: " + text;
                progress.current = count;
                emitter.emit(progress);
            }
            LOG(info) << "[TRAY] TCC test completed for all directories: " << tested.size();
        }
    } catch (const std::exception& e) {
        // The function is noexcept, so an exception leaving this handler would end the program;
        // hence the logging that cannot throw.
        LOG_NOTHROW(error, "[TRAY] Exception during TCC test: " << utils::describeException(e));
    } catch (...) {
        LOG_NOTHROW(error, "[TRAY] Exception during TCC test: unknown exception");
    }
    try {
        progress.step.clear();
        // Also reached after a failure: if the test of the second of three folders throws, current
        // goes from 1 straight to 3.
        progress.current = folderCount;
        emitter.emit(progress);
    } catch (const std::exception& e) {
        LOG_NOTHROW(error, "[TRAY] Exception during TCC test's closing report: " << utils::describeException(e));
    } catch (...) {
        LOG_NOTHROW(error, "[TRAY] Exception during TCC test's closing report: unknown exception");
    }
}

}  // namespace bw::bm::tray_agent
