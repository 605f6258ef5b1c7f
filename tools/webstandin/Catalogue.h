#pragma once
// The stand-in's package catalogue, kept in a folder: one folder per package (package.json with its
// name and description), one folder per revision inside it (revision.json, manifest.json and the
// content: content.tar.xz for an archive revision, files/<n> for a file-reference revision).
// Revisions come from folders of plain files (addFromFolder) or from the programs' Make and Push
// uploads (createPending, then the content); a revision counts once its content is complete.
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace bw::webstandin {

struct RevisionInfo {
    std::string id;             // "r1", "r2", ... within its package
    std::int64_t sequence = 0;  // order of creation
    std::string format;         // "archive" or "file-reference"
    std::string createdAt;      // UTC, ISO-8601
    std::string origin;         // "folder" or "upload"
    bool complete = false;      // its content is all there
    std::uint64_t fileCount = 0;
    std::uint64_t contentSize = 0;  // the files' bytes
    std::uint64_t archiveSize = 0;  // announced (uploads) or written (folders); archive revisions only
    nlohmann::json constraints = nlohmann::json::object();
    std::map<std::string, std::string> fileNames;  // file-reference: manifest key -> name under files/
};

struct PackageInfo {
    std::string id;
    std::string name;
    std::string description;
    std::vector<RevisionInfo> revisions;  // by sequence
};

// A name that may be a folder of the catalogue: letters, digits, ".", "_", "-"; 1 to 64 bytes; not
// starting with ".". Throws std::invalid_argument naming `what` otherwise.
void checkCatalogueName(const std::string& name, const std::string& what);

class Catalogue {
public:
    // Makes the folder when it is missing.
    explicit Catalogue(std::filesystem::path root);

    const std::filesystem::path& root() const noexcept { return root_; }

    // Every package with its revisions, by id.
    std::vector<PackageInfo> packages() const;
    std::optional<PackageInfo> package(const std::string& id) const;
    // A complete revision by id, or the newest complete one for "latest".
    std::optional<RevisionInfo> revision(const std::string& packageId, const std::string& revisionId) const;
    // Any revision, also one still waiting for its content.
    std::optional<RevisionInfo> anyRevision(const std::string& packageId, const std::string& revisionId) const;
    nlohmann::json manifest(const std::string& packageId, const std::string& revisionId) const;
    std::filesystem::path archivePath(const std::string& packageId, const std::string& revisionId) const;
    // The stored file of a file-reference revision's manifest entry, if there is one.
    std::optional<std::filesystem::path> filePath(const std::string& packageId, const std::string& revisionId,
                                                  const std::string& key) const;

    // Sets the package's name and description (made when missing).
    void describe(const std::string& packageId, const std::string& name, const std::string& description);

    // A new archive revision of the files below `folder` (links and special files refused): each file
    // is installed as "${plugins}/<installFolder>/<its path below folder>", where the template
    // variable "plugins" is the host's plug-ins folder ("${app_install}/Plug-ins").
    RevisionInfo addFromFolder(const std::string& packageId, const std::filesystem::path& folder,
                               const std::string& installFolder);

    // A revision announced by a Make or Push upload; its content follows with storeArchive or
    // storeFile. `archiveSize` is the announced size (archive revisions).
    RevisionInfo createPending(const std::string& packageId, const nlohmann::json& manifest, const std::string& format,
                               const nlohmann::json& constraints, std::uint64_t archiveSize);
    // The archive of a pending archive revision; std::runtime_error when its size is not the one
    // announced or the revision is no pending archive revision.
    void storeArchive(const std::string& packageId, const std::string& revisionId, const std::string& bytes);
    // One file of a pending file-reference revision; its size and hash must match the manifest.
    void storeFile(const std::string& packageId, const std::string& revisionId, const std::string& key,
                   const std::string& bytes);

private:
    std::filesystem::path packageFolder(const std::string& packageId) const;
    std::filesystem::path revisionFolder(const std::string& packageId, const std::string& revisionId) const;
    std::optional<PackageInfo> readPackage(const std::string& id) const;
    RevisionInfo newRevision(const std::string& packageId, const std::string& format, const std::string& origin);
    void writeRevision(const std::string& packageId, const RevisionInfo& info) const;

    std::filesystem::path root_;
    mutable std::mutex mutex_;
};

// SHA-256 of bytes as lower-case hexadecimal, as the programs' manifests carry it.
std::string sha256Hex(const std::string& bytes);

}  // namespace bw::webstandin
