#pragma once
// Endpoint names and their socket files.
#include <filesystem>
#include <string>

namespace bw::bm::ipc {

// The socket path of endpoint `name` in this user's runtime folder: each `\` separates a
// sub-folder. Text that is not UTF-8 throws utfcpp's errors (utf8::invalid_utf8,
// utf8::invalid_code_point, utf8::not_enough_room); an empty element, "." or ".." throws
// bw::platform::Win32Error(ERROR_INVALID_NAME), a path too long for a socket address
// Win32Error(ERROR_FILENAME_EXCED_RANGE). Makes no folder.
std::filesystem::path pipePath(const std::string& name);

}  // namespace bw::bm::ipc
