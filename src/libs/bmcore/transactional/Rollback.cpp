#include "bmcore/transactional/Rollback.h"

#include "bmcore/logging/Log.h"
#include "bmcore/transactional/FileSteps.h"
#include "bmcore/transactional/SqliteBackend.h"

#include <cerrno>
#include <optional>
#include <system_error>

#include <sys/stat.h>

namespace bw::bm::transactional {

namespace fs = std::filesystem;

Rollback::Rollback(std::uint64_t transactionId, std::shared_ptr<ActorTable> actors,
                   std::shared_ptr<const FileRoots> roots)
        : id_(transactionId), actors_(std::move(actors)), roots_(roots ? std::move(roots) : FileRoots::anywhere()) {}

void Rollback::visitRecord(const DirectoryDelete& record) {
    if (entryExists(*roots_, record.path)) {
        LOG(trace) << "[rollback] Directory " << quotedPath(record.path)
                   << " already exists; no action taken in rollback.";
        return;
    }
    // Private first, then the recorded owner and mode: the folder is never open to others on the
    // way. Without recorded attributes it stays private.
    FolderMode attributes;
    if (record.attributes) {
        attributes.mode = static_cast<mode_t>(record.attributes->mode);
        attributes.uid = record.attributes->uid;
        attributes.gid = record.attributes->gid;
    }
    std::error_code ec;
    try {
        if (const int err = makeFolder(*roots_, record.path, attributes)) ec.assign(err, std::generic_category());
    } catch (const fs::filesystem_error& e) {
        ec = e.code();
    }
    if (!ec) {
        LOG(trace) << "[rollback] Re-created directory " << quotedPath(record.path) << " during rollback.";
    } else {
        LOG(warning) << "[rollback] Failed to re-create directory " << quotedPath(record.path)
                     << " during rollback: " << ec.message();
    }
}

void Rollback::visitRecord(const DirectoryNew& record) {
    const std::optional<struct stat> st = entryStatus(*roots_, record.path);
    if (!st || !S_ISDIR(st->st_mode)) return;
    // Newer records were undone first, so what the transaction put inside is gone; anything still
    // there is not ours to delete.
    const int err = removeEmptyFolder(*roots_, record.path);
    if (err == 0) {
        LOG(trace) << "[rollback] Removed directory " << quotedPath(record.path)
                   << " (removed 1 files/directories) during rollback.";
    } else if (err == ENOTEMPTY || err == EEXIST) {
        LOG(warning) << "[rollback] Directory " << quotedPath(record.path)
                     << " is not empty; it was left in place during rollback.";
    } else {
        LOG(warning) << "[rollback] Failed to remove directory " << quotedPath(record.path)
                     << " during rollback: " << std::generic_category().message(err);
    }
}

void Rollback::visitRecord(const FileDelete& record) {
    if (entryExists(*roots_, record.tempPath)) moveReplacing(*roots_, record.tempPath, record.path);
}

namespace {

// The transaction made a file there: a link, a folder or anything else now at the name is not its
// to delete.
void rollbackRemoveMadeFile(const FileRoots& roots, const fs::path& path) {
    if (!removeFileIfExists(roots, path))
        LOG(warning) << "[rollback] Something other than a file stands at " << quotedPath(path)
                     << "; it was left in place during rollback.";
}

}  // namespace

void Rollback::visitRecord(const FileTemp& record) { rollbackRemoveMadeFile(*roots_, record.path); }

void Rollback::visitRecord(const FileNew& record) { rollbackRemoveMadeFile(*roots_, record.path); }

void Rollback::visitRecord(const Delegation& record) {
    std::shared_ptr<Actor> actor = loadActor(actors_.get(), record.name);
    actor->rollback(id_);
}

}  // namespace bw::bm::transactional
