#include "bmcore/config/ApplicationReset.h"

#include "bmcore/config/Configuration.h"
#include "bmcore/logging/Log.h"

#include <mutex>

namespace bw::bm::ApplicationReset {

namespace fs = std::filesystem;

namespace {

std::mutex g_removerLock;  // guards g_remover
FolderRemover g_remover;

void removeAll(const fs::path& folder, std::error_code& ec) {
    FolderRemover remover;
    {
        std::lock_guard lock(g_removerLock);
        remover = g_remover;
    }
    if (remover)
        remover(folder, ec);
    else
        fs::remove_all(folder, ec);
}

}  // namespace

void setFolderRemover(FolderRemover remover) {
    std::lock_guard lock(g_removerLock);
    g_remover = std::move(remover);
}

void removeFolder(const Configuration& configuration, const std::string& key) {
    const fs::path folder = configuration.getPath(key);
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(folder, ec);
    if (ec && status.type() != fs::file_type::not_found)
        throw fs::filesystem_error("Cannot examine a folder", folder, ec);
    if (!fs::exists(status)) {
        LOG(warning) << "Folder marked for deletion does not exist " << folder.string();
        return;
    }
    ec.clear();
    removeAll(folder, ec);
    if (ec) LOG(warning) << "Unable to remove folder " << folder.string();
}

fs::path markerPath(const Configuration& configuration) {
    return configuration.getPath("application.base-folder") / "marked_for_deletion";
}

bool isMarkedForDeletion(const Configuration& configuration) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(markerPath(configuration), ec));
}

bool setMarkedForDeletion(const Configuration& configuration, bool) { return isMarkedForDeletion(configuration); }

void resetApplicationData(const Configuration&) {}

}  // namespace bw::bm::ApplicationReset
