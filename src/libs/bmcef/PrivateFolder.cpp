/*
 * Creates the folder if needed and then checks what really lies at the path, throwing before the
 * caller can use a folder that breaks a rule.
 */
#include "bmcef/PrivateFolder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace bw::bmcef::detail {

namespace fs = std::filesystem;

void preparePrivateFolder(const fs::path& folder) {
    if (folder.has_parent_path()) fs::create_directories(folder.parent_path());
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        throw fs::filesystem_error("Cannot create a folder", folder, std::error_code(errno, std::generic_category()));
    struct stat info {};
    // lstat, unlike stat, describes a link itself, so the link test below can see one.
    if (::lstat(folder.c_str(), &info) != 0)
        throw fs::filesystem_error("Cannot read a folder", folder, std::error_code(errno, std::generic_category()));
    if (S_ISLNK(info.st_mode)) throw std::runtime_error("The browser folder '" + folder.string() + "' is a symbolic link.");
    if (!S_ISDIR(info.st_mode)) throw std::runtime_error("The browser folder '" + folder.string() + "' is not a folder.");
    if (info.st_uid != ::geteuid()) throw std::runtime_error("The browser folder '" + folder.string() + "' belongs to another user.");
    if (info.st_mode & (S_IWGRP | S_IWOTH))
        throw std::runtime_error("The browser folder '" + folder.string() + "' can be written by other users.");
    // Reached only for a folder of our own; mode 0500 becomes 0700, while read access for others,
    // as in 0755, is left as it is.
    if ((info.st_mode & S_IRWXU) != S_IRWXU) fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add);
}

}  // namespace bw::bmcef::detail
