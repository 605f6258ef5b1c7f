#pragma once
// The user-interface program's own settings file, ui.config: INI text whose dotted keys are tree
// paths ("window.size-x" is the key size-x of the section window).
#include <boost/property_tree/ptree.hpp>

#include <filesystem>

namespace bw::bm {

// localAppFolder()/ui.config. Creates the folder and its parents first; a failure there is left to
// the reading or writing of the file.
std::filesystem::path uiConfigPath();

// Reads `path` into a new tree and, when that succeeded, replaces `tree` by it; a missing,
// unreadable or malformed file leaves `tree` as it was and reports nothing. Then puts
// window.size-x 1024 and window.size-y 768 where absent.
void loadUIConfigFile(const std::filesystem::path& path, boost::property_tree::ptree& tree);

// Writes `tree` as INI text to `path` (truncating). Every failure is swallowed: losing the window
// size must never stop the program.
void saveUIConfigFile(const std::filesystem::path& path, const boost::property_tree::ptree& tree);

// The key "open-in-browser" as a flag: "1"/"true" give true, "0"/"false", another text or no key
// give false.
bool openInBrowserSettingOf(const boost::property_tree::ptree& tree);

}  // namespace bw::bm
