#pragma once
// The printed form of a path in log lines and error messages.
#include <filesystem>
#include <string>

namespace bw::bm::utils {

// The path's bytes between double quotes, with & written before any double quote or & inside it.
// Unlike the standard library's printing, a backslash is left as it is.
std::string quotedPath(const std::filesystem::path& p);

}  // namespace bw::bm::utils
