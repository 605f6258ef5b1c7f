#pragma once
// A file-system manager that passes every call on to another one, except the calls chosen to fail
// with a chosen result: the failures a root-run test cannot make real (access denied, a locked
// file, a full disk). A failed call changes nothing.
#include "common/Mutex.h"
#include "install/FSManager.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace bw::bm::install {

class FaultInjectingFSManager : public FSManager {
public:
    enum class Operation {
        Any,
        CreateDirectory,
        RemoveDirectory,
        WriteFile,
        MoveFile,
        MoveToUniqueName,
        DeleteFile,
        ReadFile,
    };

    struct Fault {
        Operation operation = Operation::Any;
        FSResult result = FSResult::Failed;
        // Only calls naming this path (as the first path of the call); any path when empty.
        std::optional<std::filesystem::path> path;
        // Matching calls let through before the fault strikes.
        unsigned skip = 0;
        // When clear, the fault strikes once and is gone.
        bool persistent = true;
    };

    explicit FaultInjectingFSManager(std::shared_ptr<FSManager> inner);

    void addFault(const Fault& fault);
    void clearFaults();
    // How many calls failed by a fault so far.
    unsigned faultsStruck() const;

    FSResult createDirectory(const std::filesystem::path& path, const FSPermissions& permissions) override;
    FSResult removeDirectory(const std::filesystem::path& path) override;
    FSResult writeFile(const std::filesystem::path& path, IDataStream& stream, const FSPermissions& permissions,
                       const Progress& progress) override;
    FSResult moveFile(const std::filesystem::path& from, const std::filesystem::path& to) override;
    FSResult moveToUniqueName(const std::filesystem::path& path, std::filesystem::path& newPath,
                              const BeforeMove& beforeMove = {}) override;
    FSResult deleteFile(const std::filesystem::path& path) override;
    FSResult readFile(const std::filesystem::path& path, std::string& content) override;
    // Passed on, never failed.
    FSResult entryType(const std::filesystem::path& path, std::filesystem::file_type& type) override;
    FSResult listDirectory(const std::filesystem::path& path, FolderEntries& entries) override;

private:
    std::optional<FSResult> strike(Operation operation, const std::filesystem::path& path);

    std::shared_ptr<FSManager> inner_;
    mutable bw::Mutex mutex_;
    std::vector<Fault> faults_ BM_GUARDED_BY(mutex_);
    unsigned struck_ BM_GUARDED_BY(mutex_) = 0;
};

}  // namespace bw::bm::install
