#pragma once
// The file-system manager over POSIX calls. Acting as root, it touches nothing outside Program
// Files and the service's deployment folder, nor anything in the system's own program folder, and
// reaches every path from a descriptor of one of those roots without following links and without
// a NUL, an empty, "." or ".." element: anything else is AccessDenied, with the reason logged. New
// files and folders get their planned rights, never writable by group or others; the owner stays
// the process's own.
#include "install/FSManager.h"

#include <filesystem>
#include <vector>

namespace bw::bm::install {

class FSManagerWin : public FSManager {
public:
    // The roots of the machine: Program Files and the deployment folder of the system root; the
    // system's own program folder in Program Files excluded.
    FSManagerWin();
    explicit FSManagerWin(std::vector<std::filesystem::path> roots, std::vector<std::filesystem::path> excluded = {});

    FSResult createDirectory(const std::filesystem::path& path, const FSPermissions& permissions) override;
    FSResult removeDirectory(const std::filesystem::path& path) override;
    FSResult writeFile(const std::filesystem::path& path, IDataStream& stream, const FSPermissions& permissions,
                       const Progress& progress) override;
    FSResult moveFile(const std::filesystem::path& from, const std::filesystem::path& to) override;
    FSResult moveToUniqueName(const std::filesystem::path& path, std::filesystem::path& newPath,
                              const BeforeMove& beforeMove = {}) override;
    FSResult deleteFile(const std::filesystem::path& path) override;
    FSResult readFile(const std::filesystem::path& path, std::string& content) override;
    FSResult entryType(const std::filesystem::path& path, std::filesystem::file_type& type) override;
    FSResult listDirectory(const std::filesystem::path& path, FolderEntries& entries) override;

    // errno to a result code.
    static FSResult fromErrno(int error) noexcept;

private:
    std::vector<std::filesystem::path> roots_;
    std::vector<std::filesystem::path> excluded_;
};

}  // namespace bw::bm::install
