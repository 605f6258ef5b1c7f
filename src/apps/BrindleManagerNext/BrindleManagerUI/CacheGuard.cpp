#include "BrindleManagerNext/BrindleManagerUI/CacheGuard.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>

#include "bmcore/config/StandardFolders.h"
#include "bmcore/logging/Log.h"

namespace bw::bm {

namespace {

// An entry of any type, links included; a status that cannot be read counts as missing.
bool cacheguard_entryExists(const std::filesystem::path& path) {
    std::error_code error;
    const auto status = std::filesystem::symlink_status(path, error);
    return !error && status.type() != std::filesystem::file_type::not_found;
}

// Never through a link: a marker that is one is replaced by a file, its target left alone.
void cacheguard_createEmptyFile(const std::filesystem::path& path) {
    constexpr int flags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0 && errno == ELOOP && ::unlink(path.c_str()) == 0) fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), "cannot create '" + path.string() + "'");
    }
    ::close(fd);
}

}  // namespace

void handleCefCache(const std::filesystem::path& cacheFolder) {
    const std::filesystem::path guard = cacheFolder / ".guard";
    const std::filesystem::path tag = cacheFolder / ".bmcache";
    // A link in the cache's place is not the cache: it goes, whatever it names is left alone,
    // and a private folder of its own is made below.
    std::error_code linkError;
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(cacheFolder, linkError))) {
        LOG(warning) << "The CEF cache folder is a symbolic link; the link is removed.";
        std::filesystem::remove(cacheFolder, linkError);
    }
    std::string reason;
    if (cacheguard_entryExists(guard)) reason = "Previous session did not shut down cleanly";
    if (!cacheguard_entryExists(tag)) {
        if (!reason.empty()) reason += " and ";
        reason += "Cache tag file missing, indicating old and potentially corrupted cache";
    }
    if (!reason.empty()) {
        LOG(warning) << reason << ". Clearing CEF cache.";
        try {
            if (cacheguard_entryExists(cacheFolder)) {
                // remove_all removes links themselves, never what they point to.
                std::filesystem::remove_all(cacheFolder);
                LOG(info) << "Successfully cleared CEF cache";
            }
        } catch (const std::exception& e) {
            LOG(error) << "Failed to clear CEF cache: " << e.what();
        }
    }
    try {
        preparePrivateFolder(cacheFolder);
        cacheguard_createEmptyFile(guard);
        cacheguard_createEmptyFile(tag);
    } catch (const std::exception& e) {
        LOG(error) << "Failed to create cache tag files: " << e.what();
    }
}

void removeCefCacheGuard(const std::filesystem::path& cacheFolder) {
    const std::filesystem::path guard = cacheFolder / ".guard";
    try {
        if (cacheguard_entryExists(guard)) std::filesystem::remove(guard);
    } catch (const std::exception& e) {
        LOG(error) << "Failed to remove guard file on shutdown: " << e.what();
    }
}

}  // namespace bw::bm
