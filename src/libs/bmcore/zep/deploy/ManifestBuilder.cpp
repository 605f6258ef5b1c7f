/*
 * Builds a package's manifest from its source entries, either alone or together with an archive of
 * the same files. For each entry, both ways demand a regular file, add the folders above its
 * pattern, work out permissions, and record size and SHA-256 digest under the pattern.
 * createManifest reads the source through hashFile, while createArchive hashes the blocks the
 * archive writer hands it. One Hash serves the whole run, because finalise resets it between
 * entries.
 */
#include <sys/stat.h>

#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "bmcore/logging/Log.h"
#include "bmcore/transactional/JournaledFS.h"
#include "bmcore/zep/deploy/BundleDeploymentImpl.h"
#include "bmcore/zep/deploy/Hash.h"
#include "bmcore/zep/fscompat/FSCompatWin.h"
#include "bmcore/zep/fscompat/SystemQueries.h"
#include "bmcore/zep/model/Varparse.h"
#include "common/QuotedPath.h"
#include "common/tarxzer/ArchiveWriter.h"

namespace bw::bm::zep {

namespace {

namespace fs = std::filesystem;

// Every proper ancestor of the file's pattern except its first element becomes a folder entry.
void manifestAddFolderChain(Manifest& manifest, const PatternSingular& file) {
    PatternValue d = parentFolderPattern(file.text());
    for (;;) {
        const PatternValue q = parentFolderPattern(d.text());
        // An empty or unchanged parent means d is the first element, which gets no entry. For
        // R/a/b/f the loop adds R/a/b, then R/a, and stops at R.
        if (q.text().empty() || q.text() == d.text()) return;
        const PatternSingular folder(d.text());
        if (manifest.files.count(folder) != 0) {
            throw std::runtime_error("Unable to add directory to manifest: " + folder.text());
        }
        // A folder already listed had its own ancestors added when it went in, so the walk can end
        // here.
        if (!manifest.directories.emplace(folder, FilePermissions{}).second) return;
        d = q;
    }
}

// Together with the check in manifestAddFolderChain this finds a clash in either order: R/a after
// R/a/b fails here, R/a/b after R/a fails there.
void manifestAddFile(Manifest& manifest, const PatternSingular& pattern, Manifest::FileEntry entry) {
    if (manifest.directories.count(pattern) != 0 || manifest.files.count(pattern) != 0) {
        throw std::runtime_error("Unable to add file to manifest: " + pattern.text());
    }
    manifest.files.emplace(pattern, std::move(entry));
}

// A source must be a regular file itself: the archive stores a link as a link, so a hash of what
// it points at would not describe the entry.
void manifestRequireRegular(const fs::path& source) {
    std::error_code ec;
    // A missing source has a status that is not regular either, so it ends in the same error.
    if (!fs::is_regular_file(fs::symlink_status(source, ec))) {
        throw std::runtime_error("Resolved path isnt a file. " + source.string());
    }
}

FilePermissions manifestPermissionsOf(FSCompatWin& fsCompat, const InstallationEnvironment& environment,
                                      const PatternSingular& pattern, const PatternDstSrcEntry& entry) {
    if (entry.flags.has(DiscoveryFlags::takeSourcePermissions)) {
        FilePermissions permissions;
        permissions.owner = fsCompat.getFileOwner(boost::filesystem::path(entry.value.native()));
        // The mask keeps the nine read, write and execute bits and drops set-user-ID, set-group-ID
        // and sticky.
        permissions.access = static_cast<std::uint32_t>(fs::status(entry.value).permissions()) & 0777;
        return permissions;
    }
    try {
        (void)environment.resolvePath(pattern);
    } catch (const VarparseException&) {}
    return FilePermissions{};
}

}  // namespace

Manifest BundleDeploymentImpl::createManifest(const InstallationEnvironment& environment,
                                              const ManifestSourceEntries& entries) {
    LOG(trace) << "[zep.deploy] BundleDeploymentImpl::createManifest()";
    Manifest manifest;
    manifest.format = supportedManifestFormat;
    Hash hash("sha256");
    Progress progress{"Prepare", 0, static_cast<std::int64_t>(entries.size())};
    emitProgress(progress);
    FSCompatWin fsCompat(targetUserSid_);
    for (const auto& [pattern, entry] : entries) {
        // Taken anew for each entry and released at the end of the pass, also when a step throws.
        const SourceIdentityScope identity(sourceIdentity_);
        manifestRequireRegular(entry.value);
        manifestAddFolderChain(manifest, pattern);
        const FilePermissions permissions = manifestPermissionsOf(fsCompat, environment, pattern, entry);
        const FileDigest digest = hashFile(hash, entry.value);
        manifestAddFile(manifest, pattern, Manifest::FileEntry{permissions, digest.hash, digest.size});
        LOG(trace) << "[zep.deploy] File added to manifest, " << utils::quotedPath(entry.value);
        ++progress.current;
        emitProgress(progress);
    }
    return manifest;
}

std::pair<Manifest, fs::path> BundleDeploymentImpl::createArchive(const InstallationEnvironment& environment,
                                                                  const ManifestSourceEntries& entries,
                                                                  const fs::path& tempFolder) {
    LOG(trace) << "[zep.deploy] BundleDeploymentImpl::createArchive()";
    Manifest manifest;
    manifest.format = supportedManifestFormat;
    Hash hash("sha256");
    Progress progress{"Prepare", 0, static_cast<std::int64_t>(entries.size())};
    emitProgress(progress);
    FSCompatWin fsCompat(targetUserSid_);

    const fs::path archive = transactional::uniqueTempPath(tempFolder);
    // Recorded before the writer creates anything at this path, so a run cut short leaves no
    // archive the journal does not know of.
    journal_.recordFileTemp(transactional::FileTemp{archive});
    try {
        // The archive is the user's file, made and filled with the user's rights.
        std::optional<SourceIdentityScope> identity(std::in_place, sourceIdentity_);
        fs::create_directories(tempFolder);
        tarxzer::ArchiveWriter writer(archive);
        for (const auto& [pattern, entry] : entries) {
            manifestRequireRegular(entry.value);
            manifestAddFolderChain(manifest, pattern);
            std::uint64_t size = 0;
            // Size and digest are taken from the blocks passed through the writer, not from a
            // second reading, so they describe what was archived even if the source changes later.
            writer.addEntry(pattern.text(), entry.value, [&](std::span<unsigned char> block) {
                size += block.size();
                hash.update(block.data(), block.size());
            });
            const FilePermissions permissions = manifestPermissionsOf(fsCompat, environment, pattern, entry);
            manifestAddFile(manifest, pattern, Manifest::FileEntry{permissions, hash.finalise(), size});
            LOG(trace) << "[zep.deploy] File added to manifest, " << utils::quotedPath(entry.value);
            ++progress.current;
            emitProgress(progress);
        }
        writer.close();
        // The writer is closed while the identity still holds; the identity is then given up
        // early, because the change of owner below must run without it.
        identity.reset();
        if (isLocalSystem() && !targetUserSid_.empty())
            fsCompat.setFileOwner(boost::filesystem::path(archive.native()), FileOwner::user);
    } catch (const std::exception&) {
        // Unwinding has already destroyed the writer and the identity scope here. The error code
        // keeps a failed removal from replacing the exception being passed on.
        std::error_code ec;
        fs::remove(archive, ec);
        throw;
    }
    return {std::move(manifest), archive};
}

}  // namespace bw::bm::zep
