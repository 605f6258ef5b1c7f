/*
 * Answers questions about the process's user, the program folder and the locale from the platform
 * layer and the environment, keeping no results of its own. Failures differ by question: the user
 * query throws, the LocalSystem query says false, and a missing locale is an empty string.
 */
#include "bmcore/zep/fscompat/SystemQueries.h"

#include <boost/filesystem/exception.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "platform/KnownFolders.h"
#include "platform/Sid.h"

namespace bw::bm::zep {

namespace {

// POSIX semantics: an empty variable counts as unset.
const char* localeVariable(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

}  // namespace

std::string currentFilesystemUser() {
    try {
        return bw::platform::currentUserSid().toString();
    } catch (const std::exception&) {
        throw boost::filesystem::filesystem_error("Unable to determine current filesystem user.",
                                                  boost::system::error_code(errno, boost::system::system_category()));
    }
}

bool isLocalSystem() {
    try {
        return bw::platform::currentUserSid().uid() == 0;
    } catch (...) {
        return false;
    }
}

boost::filesystem::path programFilesFolder() {
    return boost::filesystem::path(bw::platform::knownFolderPath(bw::platform::KnownFolder::ProgramFiles).string());
}

std::string localeTagFromName(const std::string& localeName) {
    // POSIX names carry a code set and a modifier that a language tag has no place for.
    std::string name = localeName.substr(0, localeName.find_first_of(".@"));
    // Tested after the cut, so "C.UTF-8" gives an empty tag too.
    if (name == "C" || name == "POSIX") return {};
    std::replace(name.begin(), name.end(), '_', '-');

    // Without this cut, "en-US-x-foo" would end as "en_foo" below instead of "en_US".
    if (const auto privateUse = name.find("-x-"); privateUse != std::string::npos) name.erase(privateUse);
    const auto dashes = std::count(name.begin(), name.end(), '-');
    // Keeps the first and last parts: "zh-Hans-CN" becomes "zh_CN".
    if (dashes >= 2) return name.substr(0, name.find('-')) + "_" + name.substr(name.rfind('-') + 1);
    if (dashes == 1) std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

std::string userLocaleName() {
    // The first non-empty variable decides, even when its tag is empty: LC_ALL=C hides LANG=fr_FR.
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"})
        if (const char* value = localeVariable(variable)) return localeTagFromName(value);
    return {};
}

}  // namespace bw::bm::zep
