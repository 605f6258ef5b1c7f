/*
 * Makes a transaction's outcome final, one record at a time: deleted folders and temporary files
 * go, and delegated actors are told to commit. Records must arrive newest first, because
 * DirectoryNew fills made_ and an older DirectoryDelete of the same path then checks it.
 */
#include "bmcore/transactional/Commit.h"

#include "bmcore/logging/Log.h"
#include "bmcore/transactional/FileSteps.h"
#include "bmcore/transactional/SqliteBackend.h"

#include <cerrno>
#include <optional>
#include <system_error>

#include <sys/stat.h>

namespace bw::bm::transactional {

namespace fs = std::filesystem;

// Null roots become FileRoots::anywhere(), so the steps dereference roots_ unchecked; a null table
// matters only once a Delegation arrives, when loadActor throws.
Commit::Commit(std::uint64_t transactionId, std::shared_ptr<ActorTable> actors, std::shared_ptr<const FileRoots> roots)
        : id_(transactionId), actors_(std::move(actors)), roots_(roots ? std::move(roots) : FileRoots::anywhere()) {}

void Commit::visitRecord(const DirectoryDelete& record) {
    const std::optional<struct stat> st = entryStatus(*roots_, record.path);
    if (!st) {
        LOG(trace) << "[commit] Directory " << quotedPath(record.path)
                   << " already removed or does not exist during commit.";
        return;
    }
    // Only an empty directory goes, and not one a later step of the same transaction made again:
    // that folder, filled or empty, is part of what is being committed.
    if (made_.count(record.path) != 0) {
        LOG(info) << "[commit] Directory " << quotedPath(record.path)
                  << " was made again by the transaction; it was kept during commit.";
        return;
    }
    if (!S_ISDIR(st->st_mode)) {
        LOG(info) << "[commit] Path " << quotedPath(record.path)
                  << " is no longer a directory; it was kept during commit.";
        return;
    }
    const int err = removeEmptyFolder(*roots_, record.path);
    if (err == 0) {
        LOG(trace) << "[commit] Removed directory " << quotedPath(record.path) << " (removed 1 items) during commit.";
    } else if (err == ENOTEMPTY || err == EEXIST) {
        // POSIX lets removing a folder that still has entries fail with either code.
        LOG(info) << "[commit] Directory " << quotedPath(record.path) << " is not empty; it was kept during commit.";
    } else {
        LOG(warning) << "[commit] Failed to remove directory " << quotedPath(record.path)
                     << " during commit: " << std::generic_category().message(err);
    }
}

void Commit::visitRecord(const DirectoryNew& record) {
    // If the transaction deleted /a and then made it again, this record comes first in the walk,
    // so the older delete finds /a in made_ and keeps it.
    made_.insert(record.path);
    LOG(trace) << "[commit] DirectoryNew record for " << quotedPath(record.path) << " is committed.";
}

void Commit::visitRecord(const FileDelete& record) {
    if (!entryExists(*roots_, record.tempPath)) {
        // An earlier run of the same commit may already have removed it, so this warns instead of
        // failing.
        LOG(warning) << "[commit] A 'FileDelete' record is commited, "
                     << "but its temporary file does not exist.";
        return;
    }
    removeIfExists(*roots_, record.tempPath);
}

void Commit::visitRecord(const FileTemp& record) {
    if (!removeFileIfExists(*roots_, record.path))
        LOG(warning) << "[commit] Something other than a file stands at the temporary path " << quotedPath(record.path)
                     << "; it was left in place during commit.";
}

void Commit::visitRecord(const FileNew&) {}

void Commit::visitRecord(const Delegation& record) {
    // Exceptions from the lookup or the actor pass to the caller. A repeated walk calls commit
    // with the same identifier, so actors must accept that.
    std::shared_ptr<Actor> actor = loadActor(actors_.get(), record.name);
    actor->commit(id_);
}

}  // namespace bw::bm::transactional
