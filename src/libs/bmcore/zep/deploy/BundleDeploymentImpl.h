#pragma once
// The file work of one deployment inside the process that owns the files: executes a plan under
// the deployment's own journal, each change recorded before it is made, and later commits or
// rolls that journal back. Also builds manifests and archives of given files. The same class runs
// in the core program and, for protected destinations, in the root service.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bmcore/transactional/FileRoots.h"
#include "bmcore/transactional/Journal.h"
#include "bmcore/zep/deploy/DeploymentPlan.h"
#include "bmcore/zep/model/InstallationEnvironment.h"
#include "bmcore/zep/model/Manifest.h"
#include "bmcore/zep/model/PatternDstSrcEntry.h"
#include "bmcore/zep/model/PatternValue.h"
#include "bmcore/zep/store/Operation.h"

namespace bw::bm::zep {

// The files of a new package: destination pattern to source file.
using ManifestSourceEntries = std::map<PatternSingular, PatternDstSrcEntry, PatternLess>;

class BundleDeploymentImpl {
public:
    // The file-system identity with which sources are read and remote sources deleted, when the
    // process runs with more rights than the user who asked (the root service).
    struct SourceIdentity {
        uid_t uid = 0;
        gid_t gid = 0;
    };

    struct ExecuteOptions {
        // When set, the deployment writes with more rights than whoever shaped the plan (the
        // root service): every destination must lie inside one of these folders and outside
        // `excludedFolders`, hold no NUL and no empty, "." or ".." element, and be reached
        // through no symbolic link; no step may ask for a file or folder owned by the user, and
        // whatever is made belongs to the process. Anything else refuses the plan before any
        // change ("Deployment destination is outside the allowed folders: ", "Deployment
        // destination is reached through a symbolic link: ", ...). Every change is then made
        // through the file roots (setFileRoots), which must be confined to these folders.
        std::optional<std::vector<std::filesystem::path>> allowedRoots;
        // Folders inside the allowed ones that no destination may be or lie in: the system's own
        // program folder, the service's own folders.
        std::vector<std::filesystem::path> excludedFolders;
        // When set, sources and archives are opened and remote sources deleted with these rights
        // only; overrides setSourceIdentity for this call.
        std::optional<SourceIdentity> sourceIdentity;
    };

    // `targetUserSid`: the SID text ("S-1-22-1-<uid>") of the user who owns user-owned files.
    BundleDeploymentImpl(transactional::Journal journal, Emitter emitter, std::string targetUserSid);
    BundleDeploymentImpl(const BundleDeploymentImpl&) = delete;
    BundleDeploymentImpl& operator=(const BundleDeploymentImpl&) = delete;

    // Runs the plan's removals and additions of the first pass, then those of the second pass.
    // Returns each path removed, created or found in place, in the order of processing. The
    // first failure throws with every change made so far in the journal; the owner rolls back.
    // Ends by flushing the written file systems to disk.
    std::vector<std::filesystem::path> execute(const DeploymentPlan& plan, const ExecuteOptions& options = {});

    // Writes the commit mark, then keeps the changes, deletes the parked copies and temporary
    // files, then the journal. A walk cut short runs again on the same journal. Refused once a
    // rollback has begun.
    void commit();
    // Undoes the changes newest first, resuming below what an earlier walk undid, then deletes
    // the journal; false. A journal with the commit mark is committed instead (its parked copies
    // may be gone): true.
    bool rollback();

    // A manifest of the files: hash, size and permissions of each, and the folders between the
    // root variable and each file.
    Manifest createManifest(const InstallationEnvironment& environment, const ManifestSourceEntries& entries);
    // The manifest and a new tar.xz archive of the files in `tempFolder`, recorded in the journal
    // as a temporary file so that commit and rollback delete it.
    std::pair<Manifest, std::filesystem::path> createArchive(const InstallationEnvironment& environment,
                                                             const ManifestSourceEntries& entries,
                                                             const std::filesystem::path& tempFolder);

    // The rights with which every later operation reads sources and archives, writes the archive
    // of createArchive, deletes remote sources, and lets commit and rollback delete temporary
    // files. The journal itself is always written with the process's own rights.
    void setSourceIdentity(std::optional<SourceIdentity> identity) { sourceIdentity_ = identity; }

    // Where execute, commit and rollback act, and how they reach each path: anywhere unless set, or
    // beneath the folders a journal of an earlier run names. Confined roots are named in the
    // journal by execute, before its first change.
    void setFileRoots(std::shared_ptr<const transactional::FileRoots> roots) { fileRoots_ = std::move(roots); }
    const transactional::FileRoots& fileRoots() const noexcept { return *fileRoots_; }
    // Confined to the folders and to the folders where root's writes park copies of their files.
    static std::shared_ptr<const transactional::FileRoots> confinedRoots(
        const std::vector<std::filesystem::path>& folders);
    // Confined to `folders` and to every folder where copies of files of `destinations` may be
    // parked (by root's writes when `serviceParking` is set, else by the process's own), the
    // parking folders of a random name at the root of a volume included.
    static std::shared_ptr<const transactional::FileRoots> confinedRoots(
        std::vector<std::filesystem::path> folders, const std::vector<std::filesystem::path>& destinations,
        const std::filesystem::path& serviceParking);
    // Where root's writes park what they move aside on the volume of the service's own folders:
    // "journal_temp" in the deployment folder, which is the service's and goes with the package.
    static std::filesystem::path serviceParkingFolder();
    const std::optional<SourceIdentity>& sourceIdentity() const noexcept { return sourceIdentity_; }

    transactional::Journal& journal() noexcept { return journal_; }
    const Emitter& emitter() const noexcept { return emitter_; }
    const std::string& targetUserSid() const noexcept { return targetUserSid_; }

private:
    class Execution;

    void emitProgress(const Progress& progress) const;
    void commitWalk();

    transactional::Journal journal_;
    Emitter emitter_;
    std::string targetUserSid_;
    std::optional<SourceIdentity> sourceIdentity_;
    std::shared_ptr<const transactional::FileRoots> fileRoots_ = transactional::FileRoots::anywhere();
};

// Refuses the plan unless every destination, each step's own path included, lies inside one of
// `allowedRoots` and outside `excludedFolders`, holds no NUL and no empty, "." or ".." element, is
// reached through no symbolic link, and no step asks for a file or folder owned by the user (see
// ExecuteOptions); changes nothing.
void checkDeploymentDestinations(const DeploymentPlan& plan, const std::vector<std::filesystem::path>& allowedRoots,
                                 const std::vector<std::filesystem::path>& excludedFolders = {});

// Takes the identity's file-system rights (user, group and its groups) for the calling thread
// only, for as long as it lives; does nothing without an identity.
class SourceIdentityScope {
public:
    explicit SourceIdentityScope(const std::optional<BundleDeploymentImpl::SourceIdentity>& identity);
    ~SourceIdentityScope();
    SourceIdentityScope(const SourceIdentityScope&) = delete;
    SourceIdentityScope& operator=(const SourceIdentityScope&) = delete;

private:
    void restore() noexcept;
    bool active_ = false;
    uid_t savedUid_ = 0;
    gid_t savedGid_ = 0;
    std::vector<gid_t> savedGroups_;
};

}  // namespace bw::bm::zep
