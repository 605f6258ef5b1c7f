#pragma once
// Revision content adaptors: send a package's local files to the package service as a new
// revision, and fetch and deploy a revision's content inside a journal transaction. One adaptor
// per storage format: the whole revision as one archive, or file by file.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bmcore/config/Configuration.h"
#include "bmcore/zep/deploy/DeploymentPlan.h"
#include "bmcore/zep/model/InstallOverrides.h"
#include "bmcore/zep/model/InstallationEnvironment.h"
#include "bmcore/zep/model/Manifest.h"
#include "bmcore/zep/model/PackageTypes.h"
#include "bmcore/zep/revision/PackageService.h"
#include "bmcore/zep/store/ApplicationHost.h"
#include "bmcore/zep/store/Discovery.h"
#include "bmcore/zep/store/Operation.h"
#include "bmcore/zep/store/PackageStore.h"

namespace bw::bm::zep {

class RevisionContentAdaptor {
public:
    // What a new revision is created for.
    struct UploadTarget {
        std::string packageId;
        std::map<std::string, std::string> constraints;  // requirement name to value
    };
    struct UploadContext {
        UploadTarget target;
        DeploymentMode mode = DeploymentMode::default_;  // how the local files are read
    };
    struct ContentResult {
        std::string revisionId;
        Manifest manifest;
    };
    struct DeployContext {
        std::string packageId;
        std::string revisionId;
        Manifest manifest;
        InstallationEnvironment environment;
        InstallOverrides installOverrides;  // only force_permissions is read
        DeploymentModificationOptions deploymentOptions;
        // The instance the revision replaces; null for none. Must outlive the deploy.
        const InstalledPackageInstance* installedInstance = nullptr;
        // Of a plug-in marked damaged: the revisions recorded of it, whose files the new revision
        // does not name are removed (DeploymentPlan::addRecordedRemovals).
        std::vector<std::pair<InstallationEnvironment, Manifest>> recordedRevisions;
        // Of such a plug-in: what lay at its paths before the recorded changes, never removed.
        std::optional<PriorRecord> priorFiles;
        // Manifest key to the local path of a file already on this machine; never fetched.
        DeploymentPlan::KnownFiles knownFiles;
        // Called after the plan ran and before the transaction commits; a throw rolls back.
        std::function<void(ContentResult)> onDeployed;
        // Called with the transaction's id and its journal once the plan is ready, before it
        // touches the first file; a throw stops the change.
        std::function<void(std::uint64_t, const std::filesystem::path&)> beforeFirstFile;
        // Called when the deploy fails once its transaction started, before that transaction ends:
        // whether its commit mark was written (it then goes forward, else back), and what to ask
        // once it has ended: true when its undo is not known to have been exact.
        std::function<void(bool, std::function<bool()>)> onFailure;
    };
    // May change the manifest before it is sent.
    using ManifestCallback = std::function<void(Manifest&)>;

    virtual ~RevisionContentAdaptor();

    // `installed` (may be null) is not read by either adaptor.
    virtual ContentResult upload(UploadContext context, const InstallationEnvironment& environment,
                                 const FileDiscoveryResult& files, const InstalledPackageInstance* installed,
                                 ManifestCallback manifestCallback) = 0;
    virtual ContentResult deploy(DeployContext context) = 0;
};

class PackageStoreRevisionContentAdaptorBase : public RevisionContentAdaptor {
public:
    using PreAccess = std::function<void(std::set<std::filesystem::path>)>;

    // `configuration` must outlive the adaptor. `preAccess` is handed to every plan (the store's
    // pre-access callbacks with the operation's emitter).
    PackageStoreRevisionContentAdaptorBase(const Configuration& configuration,
                                           ApplicationHost::StartTransaction startTransaction, Emitter emitter,
                                           PreAccess preAccess);

    // `serverorigin.zep`, read afresh each time.
    std::string serverOrigin() const;

protected:
    // Upload mode: auto becomes service when a source of `files` lies under the Program Files
    // folder, default otherwise; other modes as given.
    static DeploymentMode resolveUploadMode(DeploymentMode mode, const FileDiscoveryResult& files);
    // A fresh "%%%%-%%%%-%%%%-%%%%" path in `zep.temp_dir` (made 0700 when missing).
    std::filesystem::path freshTempPath() const;
    void report(const std::string& step, std::uint64_t current, std::uint64_t total) const;
    // Moves `progress` to `current`, never beyond its total, and reports it when it moved.
    void reportCapped(Progress& progress, std::uint64_t current) const;
    // The multipart create request; fills the reply's body. `archive` empty for file references.
    std::string postCreateRevision(const UploadTarget& target, const Manifest& manifest,
                                   const std::filesystem::path* archive) const;

    const Configuration& configuration_;
    ApplicationHost::StartTransaction startTransaction_;
    Emitter emitter_;
    PreAccess preAccess_;
};

class RevisionContentArchiveAdaptor : public PackageStoreRevisionContentAdaptorBase {
public:
    struct RevisionCreationResult {
        std::string id;
        UploadFlow uploadTo;
    };

    using PackageStoreRevisionContentAdaptorBase::PackageStoreRevisionContentAdaptorBase;

    ContentResult upload(UploadContext context, const InstallationEnvironment& environment,
                         const FileDiscoveryResult& files, const InstalledPackageInstance* installed,
                         ManifestCallback manifestCallback) override;
    ContentResult deploy(DeployContext context) override;

    // POST "{origin}/cpp/zep/packages/{package}" with the manifest and the archive's size.
    // "Created package must not be empty." for an empty archive, before any request.
    RevisionCreationResult createRemoteRevision(const UploadTarget& target, const Manifest& manifest,
                                                const std::filesystem::path& archive) const;
    // Sends the archive to the reply's destination.
    void uploadArchiveContent(const RevisionCreationResult& created, const std::filesystem::path& archive) const;
    // GET of the archive into `target`; any failure deletes `target` and is std::runtime_error
    // "Unable to download revision content.".
    void downloadArchiveContent(const std::string& address, const std::filesystem::path& target) const;
};

class RevisionContentFileRefAdaptor : public PackageStoreRevisionContentAdaptorBase {
public:
    struct RevisionCreationResult {
        std::string id;
        BatchTargets batch;  // empty when the reply's batch is null
        std::int32_t batchCount = 0;
        std::int32_t fileCount = 0;
        std::uint64_t fileSize = 0;
    };

    using PackageStoreRevisionContentAdaptorBase::PackageStoreRevisionContentAdaptorBase;

    ContentResult upload(UploadContext context, const InstallationEnvironment& environment,
                         const FileDiscoveryResult& files, const InstalledPackageInstance* installed,
                         ManifestCallback manifestCallback) override;
    ContentResult deploy(DeployContext context) override;

    // POST "{origin}/cpp/zep/packages/{package}" with the manifest.
    RevisionCreationResult createRemoteRevision(const UploadTarget& target, const Manifest& manifest) const;
    // GET ".../{package}/{revision}/batch/{number}"; the destinations of a non-null "batch".
    std::optional<BatchTargets> readBatch(const std::string& packageId, const std::string& revisionId,
                                          std::uint32_t number) const;
    // Sends each file of the batch, in key order; `progress` carries the running total.
    void uploadBatch(const BatchTargets& batch, const Manifest& manifest, const FileDiscoveryResult& files,
                     Progress& progress) const;
    // GET of one file (key in "X-ZEP-Filename") into `target`, checked against `expected` as it is
    // written. Any failure deletes `target` and is std::runtime_error "Unable to download revision
    // file content.". `progress.current` grows by the bytes received, each reported.
    void downloadContent(const std::string& address, const PatternSingular& key, const std::filesystem::path& target,
                         const Manifest::FileEntry& expected, Progress& progress) const;
    // Names every remote source of the plan ("0", "1", ... in plan order) in `folder` and fetches it.
    void downloadRemoteSource(DeploymentPlan& plan, const std::string& address, const Manifest& manifest,
                              const std::filesystem::path& folder, Progress& progress) const;
};

// The last step of every destination path gets `permissions` when it adds or modifies a file or a
// folder; removals are left as they are, and a path without steps is skipped.
void forcePermissions(DeploymentPlan& plan, const FilePermissions& permissions);

}  // namespace bw::bm::zep
