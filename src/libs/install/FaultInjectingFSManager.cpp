/*
 * Wraps another file-system manager and makes chosen calls fail. Most operations first ask strike
 * for a planned result and return it without touching the inner manager; otherwise the call goes
 * through unchanged. The fault list and the counter share one mutex, which is released before the
 * inner manager is called.
 */
#include "install/FaultInjectingFSManager.h"

#include <stdexcept>
#include <utility>

namespace bw::bm::install {

namespace fs = std::filesystem;

// A null manager is refused at once, since the forwarding calls use inner_ without a check.
FaultInjectingFSManager::FaultInjectingFSManager(std::shared_ptr<FSManager> inner) : inner_(std::move(inner)) {
    if (!inner_) throw std::invalid_argument("A fault-injecting file-system manager needs a manager to pass calls to.");
}

void FaultInjectingFSManager::addFault(const Fault& fault) {
    const bw::MutexLock lock(mutex_);
    faults_.push_back(fault);
}

// The count of struck faults is kept.
void FaultInjectingFSManager::clearFaults() {
    const bw::MutexLock lock(mutex_);
    faults_.clear();
}

unsigned FaultInjectingFSManager::faultsStruck() const {
    const bw::MutexLock lock(mutex_);
    return struck_;
}

// Faults are tried in the order they were added, and the first one ready to strike decides the
// result.
std::optional<FSResult> FaultInjectingFSManager::strike(Operation operation, const fs::path& path) {
    const bw::MutexLock lock(mutex_);
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (it->operation != Operation::Any && it->operation != operation) continue;
        if (it->path && *it->path != path) continue;
        // With skip at 2, two matching calls pass and the third fails. The search goes on after
        // counting down, so one call can lower the skip of several faults, or be struck by a later
        // one.
        if (it->skip > 0) {
            --it->skip;
            continue;
        }
        // The result is copied first because erase destroys the fault it belongs to.
        const FSResult result = it->result;
        if (!it->persistent) faults_.erase(it);
        ++struck_;
        return result;
    }
    return std::nullopt;
}

FSResult FaultInjectingFSManager::createDirectory(const fs::path& path, const FSPermissions& permissions) {
    if (auto r = strike(Operation::CreateDirectory, path)) return *r;
    return inner_->createDirectory(path, permissions);
}

FSResult FaultInjectingFSManager::removeDirectory(const fs::path& path) {
    if (auto r = strike(Operation::RemoveDirectory, path)) return *r;
    return inner_->removeDirectory(path);
}

FSResult FaultInjectingFSManager::writeFile(const fs::path& path, IDataStream& stream, const FSPermissions& permissions,
                                            const Progress& progress) {
    // A struck call returns before the inner manager sees the stream, so nothing is read from it
    // and progress is not called.
    if (auto r = strike(Operation::WriteFile, path)) return *r;
    return inner_->writeFile(path, stream, permissions, progress);
}

FSResult FaultInjectingFSManager::moveFile(const fs::path& from, const fs::path& to) {
    if (auto r = strike(Operation::MoveFile, from)) return *r;
    return inner_->moveFile(from, to);
}

FSResult FaultInjectingFSManager::moveToUniqueName(const fs::path& path, fs::path& newPath,
                                                   const BeforeMove& beforeMove) {
    // Cleared before the fault check, so a struck call does not leave an old path behind.
    newPath.clear();
    if (auto r = strike(Operation::MoveToUniqueName, path)) return *r;
    return inner_->moveToUniqueName(path, newPath, beforeMove);
}

FSResult FaultInjectingFSManager::deleteFile(const fs::path& path) {
    if (auto r = strike(Operation::DeleteFile, path)) return *r;
    return inner_->deleteFile(path);
}

FSResult FaultInjectingFSManager::readFile(const fs::path& path, std::string& content) {
    content.clear();
    if (auto r = strike(Operation::ReadFile, path)) return *r;
    return inner_->readFile(path, content);
}

FSResult FaultInjectingFSManager::entryType(const fs::path& path, fs::file_type& type) {
    return inner_->entryType(path, type);
}

FSResult FaultInjectingFSManager::listDirectory(const fs::path& path, FolderEntries& entries) {
    return inner_->listDirectory(path, entries);
}

}  // namespace bw::bm::install
