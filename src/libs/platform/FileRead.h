#pragma once
// Reading small files whole (documents, settings, /proc entries).
//
// Keeps nothing of Windows; exists so that every file the layer reads is opened close-on-exec:
// a program started by another thread while the read is under way must not inherit the file.
#include <filesystem>
#include <string>

namespace bw::platform {

// Reads the whole file at `path` into `out`. Returns 0, or the errno of the failure.
int readWholeFile(const std::filesystem::path& path, std::string& out);

}  // namespace bw::platform
