/*
 * Deletes configured data folders and keeps a marker file that records a requested reset. Each
 * folder is looked up by its configuration key, examined without following links, and then handed
 * to a replaceable removal function. The marker's state lives on disk alone, so each query
 * examines the file again. Removing the folders neither reads nor clears the marker; the caller
 * combines the two.
 */
#include "bmcore/config/ApplicationReset.h"

#include "bmcore/config/Configuration.h"
#include "bmcore/logging/Log.h"
#include "common/Mutex.h"

#include <cerrno>
#include <mutex>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace bw::bm::ApplicationReset {

namespace fs = std::filesystem;

namespace {

bw::Mutex g_removerLock;
FolderRemover g_remover BM_GUARDED_BY(g_removerLock);

void removeAll(const fs::path& folder, std::error_code& ec) {
    FolderRemover remover;
    {
        // The remover is copied under the lock and run after its release, so a long removal blocks
        // nobody and a remover may itself call setFolderRemover.
        bw::MutexLock lock(g_removerLock);
        remover = g_remover;
    }
    if (remover)
        remover(folder, ec);
    else
        fs::remove_all(folder, ec);
}

}  // namespace

void setFolderRemover(FolderRemover remover) {
    bw::MutexLock lock(g_removerLock);
    g_remover = std::move(remover);
}

void removeFolder(const Configuration& configuration, const std::string& key) {
    const fs::path folder = configuration.getPath(key);
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(folder, ec);
    // A missing path can set the error code too, together with the type not_found; that case
    // belongs to the warning below, so only other errors throw.
    if (ec && status.type() != fs::file_type::not_found)
        throw fs::filesystem_error("Cannot examine a folder", folder, ec);
    if (!fs::exists(status)) {
        LOG(warning) << "[config] Folder marked for deletion does not exist " << folder.string();
        return;
    }
    // A remover sets the code only on failure, so it has to start clear.
    ec.clear();
    removeAll(folder, ec);
    if (ec) LOG(warning) << "[config] Unable to remove folder " << folder.string();
}

fs::path markerPath(const Configuration& configuration) {
    return configuration.getPath("application.base-folder") / "marked_for_deletion";
}

bool isMarkedForDeletion(const Configuration& configuration) {
    std::error_code ec;
    // The link itself is examined, so even a dangling link at this path counts as a marker.
    return fs::exists(fs::symlink_status(markerPath(configuration), ec));
}

bool setMarkedForDeletion(const Configuration& configuration, bool marked) {
    const fs::path marker = markerPath(configuration);
    if (marked) {
        if (isMarkedForDeletion(configuration)) {
            LOG(warning) << "[config] Reset is already enabled";
            return true;
        }
        // O_NOFOLLOW and O_EXCL: a link planted here is never written through.
        const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        // If another process makes the marker after the check above, O_EXCL fails with EEXIST.
        // That is logged as an error, yet the final check still returns true.
        if (fd < 0) {
            const int error = errno;
            LOG(error) << "[config] Unable to create the reset marker " << marker.string() << ": "
                       << std::generic_category().message(error);
        } else {
            ::fchmod(fd, S_IRUSR | S_IWUSR);
            ::close(fd);
        }
    } else {
        std::error_code ec;
        // An absent marker gives false without an error code, which separates "already disabled"
        // from a real failure.
        const bool removed = fs::remove(marker, ec);
        if (ec)
            LOG(error) << "[config] Unable to remove the reset marker " << marker.string() << ": " << ec.message();
        else if (!removed)
            LOG(warning) << "[config] Reset is already disabled";
    }
    // The answer comes from the disk, not from the request: a marker that could not be removed
    // still returns true.
    return isMarkedForDeletion(configuration);
}

void resetApplicationData(const Configuration& configuration) {
    for (const char* key : {"application.local-app-folder", "usage.cache", "usage.prefix", "application.cef-cache"}) {
        try {
            removeFolder(configuration, key);
        } catch (const fs::filesystem_error& e) {
            // One folder that cannot be examined does not keep the others.
            LOG(error) << "[config] Unable to examine folder marked for deletion: " << e.what();
        }
    }
}

}  // namespace bw::bm::ApplicationReset
