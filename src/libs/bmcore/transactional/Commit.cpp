#include "bmcore/transactional/Commit.h"

#include "bmcore/logging/Log.h"
#include "bmcore/transactional/FileSteps.h"
#include "bmcore/transactional/SqliteBackend.h"

#include <system_error>

namespace bw::bm::transactional {

namespace fs = std::filesystem;

Commit::Commit(std::uint64_t transactionId, std::shared_ptr<ActorTable> actors)
        : id_(transactionId), actors_(std::move(actors)) {}

void Commit::visitRecord(const DirectoryDelete& record) {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(record.path, ec);
    if (ec && st.type() != fs::file_type::not_found)
        throw fs::filesystem_error("Cannot read the status of a journalled directory", record.path, ec);
    if (!fs::exists(st)) {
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
    if (!fs::is_directory(st)) {
        LOG(info) << "[commit] Path " << quotedPath(record.path)
                  << " is no longer a directory; it was kept during commit.";
        return;
    }
    fs::remove(record.path, ec);
    if (!ec) {
        LOG(trace) << "[commit] Removed directory " << quotedPath(record.path) << " (removed 1 items) during commit.";
    } else if (ec == std::errc::directory_not_empty || ec == std::errc::file_exists) {
        LOG(info) << "[commit] Directory " << quotedPath(record.path) << " is not empty; it was kept during commit.";
    } else {
        LOG(warning) << "[commit] Failed to remove directory " << quotedPath(record.path)
                     << " during commit: " << ec.message();
    }
}

void Commit::visitRecord(const DirectoryNew& record) {
    made_.insert(record.path);
    LOG(trace) << "[commit] DirectoryNew record for " << quotedPath(record.path) << " is committed.";
}

void Commit::visitRecord(const FileDelete& record) {
    if (!entryExists(record.tempPath)) {
        LOG(warning) << "[commit] A 'FileDelete' record is commited, "
                     << "but its temporary file does not exist.";
        return;
    }
    fs::remove(record.tempPath);
}

void Commit::visitRecord(const FileTemp& record) { removeIfExists(record.path); }

void Commit::visitRecord(const FileNew&) {}

void Commit::visitRecord(const Delegation& record) {
    std::shared_ptr<Actor> actor = loadActor(actors_.get(), record.name);
    actor->commit(id_);
}

}  // namespace bw::bm::transactional
