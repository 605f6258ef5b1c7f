#pragma once
// Starting the real user-interface program for a test, and reading its logs.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace bw::test {

// Starts `args` (args[0] the program's path) with standard input from /dev/null and standard
// output and error written to `out` and `err`, in this process's environment without DISPLAY, and
// with DISPLAY=`display` when that is not empty. Throws std::runtime_error when it cannot start.
pid_t spawnUIProgram(const std::vector<std::string>& args, const std::filesystem::path& out,
                     const std::filesystem::path& err, const std::string& display = std::string());
// The text of every file under `folder` (the program's log group), one after another.
std::string uiLogText(const std::filesystem::path& folder);

}  // namespace bw::test
