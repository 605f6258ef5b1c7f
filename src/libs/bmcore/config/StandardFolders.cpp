/*
 * Builds the application's folder paths from the platform's known folders, and vets a folder that
 * must be private. The path functions stack on one another, so a failed platform lookup passes up
 * through them as an exception with the platform's error nested inside. Known folders are asked
 * for again at each call. preparePrivateFolder stands apart: it takes the caller's path and works
 * in the order look, create, inspect, adjust.
 */
#include "bmcore/config/StandardFolders.h"

#include <cerrno>
#include <exception>
#include <stdexcept>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

namespace bw::bm {

namespace fs = std::filesystem;

fs::path knownFolderPath(platform::KnownFolder folder) {
    try {
        return platform::knownFolderPath(folder);
    } catch (const std::exception&) {
        // Must run inside the handler, where the current exception is the one that gets nested.
        std::throw_with_nested(std::runtime_error("Could not retrieve known folder from ID"));
    }
}

fs::path programDataFolder() { return bm::knownFolderPath(platform::KnownFolder::ProgramData); }

fs::path localAppDataFolder() {
    try {
        // Asks the platform directly, so the message names this folder and the platform's error is
        // nested just one level down.
        return platform::knownFolderPath(platform::KnownFolder::LocalAppData);
    } catch (const std::exception&) {
        std::throw_with_nested(std::runtime_error("Could not retrieve LocalAppData folder"));
    }
}

const std::string& companyFolderName() {
    // A function-local static, so the returned reference stays valid for callers that keep it.
    static const std::string name = "Brindle Works";
    return name;
}

std::string productFolderName() { return "Brindle Manager"; }

fs::path defaultCompanyFolder() { return bm::knownFolderPath(platform::KnownFolder::LocalState) / companyFolderName(); }

fs::path defaultBaseFolder() { return defaultCompanyFolder() / productFolderName(); }

fs::path localCompanyFolder() { return localAppDataFolder() / companyFolderName(); }

fs::path localAppFolder() { return localCompanyFolder() / productFolderName(); }

fs::path cefCacheFolder() { return localAppDataFolder() / "Temp" / companyFolderName() / "cache"; }

fs::path defaultLogGroupFolder() { return bm::knownFolderPath(platform::KnownFolder::Profile) / productFolderName(); }

fs::path configurationOverridePath() { return bm::knownFolderPath(platform::KnownFolder::Profile) / "com.bw.bmconfig"; }

fs::path defaultDeploymentFolder() {
    return programDataFolder() / companyFolderName() / productFolderName() / "deployment";
}

void preparePrivateFolder(const fs::path& folder) {
    std::error_code ec;
    fs::file_status st = fs::status(folder, ec);
    // A missing folder may set the error code too; only other failures stop here.
    if (ec && st.type() != fs::file_type::not_found)
        throw fs::filesystem_error("Cannot read the status of a folder", folder, ec);
    if (fs::exists(st) && !fs::is_directory(st))
        throw std::runtime_error("Path '" + folder.string() + "' is not a folder.");
    if (!fs::exists(st)) {
        // Every missing level 0700, parents included: they are the user's company and product
        // folders, which nobody else may list either.
        fs::path level;
        // For "/a/b" the levels are "/", "/a" and "/a/b". Levels that exist answer EEXIST and keep
        // their mode, and so does one that another process makes in the meantime.
        for (const fs::path& part : folder) {
            level /= part;
            if (::mkdir(level.c_str(), 0700) != 0) {
                // Saved at once, before a later call can overwrite errno.
                const int err = errno;
                if (err != EEXIST)
                    throw fs::filesystem_error("Cannot create a folder", level,
                                               std::error_code(err, std::generic_category()));
            }
        }
    }

    // lstat: a link (planted, say, at the root of a volume others can write) is not our folder,
    // however safe the folder it names looks.
    struct stat info {};
    // Runs for found and newly made folders alike. The first look followed links, so a dangling
    // link counted as missing there, and mkdir answered EEXIST for it.
    if (::lstat(folder.c_str(), &info) != 0) {
        const int err = errno;
        throw fs::filesystem_error("Cannot read the status of a folder", folder,
                                   std::error_code(err, std::generic_category()));
    }
    if (S_ISLNK(info.st_mode))
        throw std::runtime_error("The folder '" + folder.string() + "' is a symbolic link; it is not used.");
    if (!S_ISDIR(info.st_mode)) throw std::runtime_error("Path '" + folder.string() + "' is not a folder.");
    if (info.st_uid != ::geteuid() && info.st_uid != 0)
        throw std::runtime_error("The folder '" + folder.string() + "' belongs to another user; it is not used.");
    // Mode 0755 passes, since others may read; 0775 and 1777 are refused.
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        throw std::runtime_error("The folder '" + folder.string() + "' can be written by other users; it is not used.");
    // Mode 0500 becomes 0700 and 0555 becomes 0755. If the change is not permitted, as for a
    // folder of root's when this user is not root, fs::permissions throws.
    if ((info.st_mode & S_IRWXU) != S_IRWXU) {
        // Only the owner's bits: a read-only folder becomes usable without opening it to others.
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add);
    }
}

}  // namespace bw::bm
