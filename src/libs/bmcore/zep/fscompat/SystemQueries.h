#pragma once
// Small questions about the running process and its user that the package code asks.
#include <boost/filesystem/path.hpp>

#include <string>

namespace bw::bm::zep {

// The SID text of the process's effective user, "S-1-22-1-<uid>" (root too).
// Throws boost::filesystem::filesystem_error "Unable to determine current filesystem user."
std::string currentFilesystemUser();

// True when the process runs as LocalSystem (root here); false on any failure.
bool isLocalSystem();

// The platform's Program Files folder (<system root>/opt); its errors pass through.
boost::filesystem::path programFilesFolder();

// The user's locale from LC_ALL, LC_MESSAGES or LANG as a short tag: "en_US", "fr", or "" when
// none is set or the locale is "C"/"POSIX".
std::string userLocaleName();

// The tag for one locale name, either POSIX ("zh_CN.UTF-8@mod") or BCP 47 ("zh-Hans-CN").
std::string localeTagFromName(const std::string& localeName);

}  // namespace bw::bm::zep
