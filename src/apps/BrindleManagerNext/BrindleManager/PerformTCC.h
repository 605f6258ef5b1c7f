#pragma once
// The folder access test the tray agent runs before a package operation changes files. It only
// reports, through the operation's emitter and the log: it never stops or delays the operation.
#include <filesystem>
#include <set>

namespace bw::bm::zep {
class Emitter;
}

namespace bw::bm::tray_agent {

struct FolderAccessResult {
    std::filesystem::path path;
    bool accessible = false;
};

// Grants every folder; reads and writes nothing.
FolderAccessResult testFolderAccess(const std::filesystem::path& folder);

// Main thread. Emits "Testing file system access permissions..." (current 0), then
// "TCC access test for: <folder>" per folder (current 1, 2, ...), and always closes with an empty
// text and current = the number of folders; with no folder a warning and two empty emissions.
// Nothing escapes: a failure, the closing emission's included, is logged.
void performTCCTest(const std::set<std::filesystem::path>& folders, const zep::Emitter& emitter) noexcept;

}  // namespace bw::bm::tray_agent
