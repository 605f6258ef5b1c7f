#pragma once
// Starting the core program when the user-interface program finds none to talk to: the core
// program then starts a user-interface program of its own with the proper arguments.
#include <filesystem>
#include <optional>

namespace bw::bm {

// The file BrindleManager in the folder of the running executable. Throws std::runtime_error
// "Internal error: can't get the path of the UI executable" when that path cannot be read.
std::filesystem::path coreExecutablePath();

// The process id of this process's parent when that is the core program beside this one (the same
// file as coreExecutablePath()): the program was started by its core program. Else nothing.
std::optional<int> parentCoreProgram();

// Starts `corePath` with no argument (argv is the path alone), no descriptor of this process
// handed on, and lets it run on its own (it is reaped in the background). Throws
// std::runtime_error "Failed to launch the BM process (Hint: executables missing?); error code N"
// with the start's Win32 code (2 for a missing file).
void launchCoreProgram(const std::filesystem::path& corePath);

}  // namespace bw::bm
