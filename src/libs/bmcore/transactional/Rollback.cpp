#include "bmcore/transactional/Rollback.h"

#include "bmcore/logging/Log.h"
#include "bmcore/transactional/FileSteps.h"
#include "bmcore/transactional/SqliteBackend.h"

#include "common/UniqueFd.h"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace bw::bm::transactional {

namespace fs = std::filesystem;

namespace {

fs::file_status statusOf(const fs::path& p) {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(p, ec);
    if (ec && st.type() != fs::file_type::not_found)
        throw fs::filesystem_error("Cannot read the status of a journalled path", p, ec);
    return st;
}

}  // namespace

Rollback::Rollback(std::uint64_t transactionId, std::shared_ptr<ActorTable> actors)
        : id_(transactionId), actors_(std::move(actors)) {}

void Rollback::visitRecord(const DirectoryDelete& record) {
    if (fs::exists(statusOf(record.path))) {
        LOG(trace) << "[rollback] Directory " << quotedPath(record.path)
                   << " already exists; no action taken in rollback.";
        return;
    }
    // Private first, then the recorded owner and mode: the folder is never open to others on the
    // way. Without recorded attributes it stays private.
    std::error_code ec;
    if (::mkdir(record.path.c_str(), 0700) != 0) {
        ec.assign(errno, std::generic_category());
    } else if (record.attributes) {
        const utils::UniqueFd dir(::open(record.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (!dir || ::fstat(dir.get(), &st) != 0)
            ec.assign(errno, std::generic_category());
        else if ((st.st_uid != record.attributes->uid || st.st_gid != record.attributes->gid) &&
                 ::fchown(dir.get(), record.attributes->uid, record.attributes->gid) != 0)
            ec.assign(errno, std::generic_category());
        else if (::fchmod(dir.get(), static_cast<mode_t>(record.attributes->mode)) != 0)
            ec.assign(errno, std::generic_category());
    }
    if (!ec) {
        LOG(trace) << "[rollback] Re-created directory " << quotedPath(record.path) << " during rollback.";
    } else {
        LOG(warning) << "[rollback] Failed to re-create directory " << quotedPath(record.path)
                     << " during rollback: " << ec.message();
    }
}

void Rollback::visitRecord(const DirectoryNew& record) {
    if (!fs::is_directory(statusOf(record.path))) return;
    // Newer records were undone first, so what the transaction put inside is gone; anything still
    // there is not ours to delete.
    std::error_code ec;
    fs::remove(record.path, ec);
    if (!ec) {
        LOG(trace) << "[rollback] Removed directory " << quotedPath(record.path)
                   << " (removed 1 files/directories) during rollback.";
    } else if (ec == std::errc::directory_not_empty || ec == std::errc::file_exists) {
        LOG(warning) << "[rollback] Directory " << quotedPath(record.path)
                     << " is not empty; it was left in place during rollback.";
    } else {
        LOG(warning) << "[rollback] Failed to remove directory " << quotedPath(record.path)
                     << " during rollback: " << ec.message();
    }
}

void Rollback::visitRecord(const FileDelete& record) {
    if (entryExists(record.tempPath)) moveReplacing(record.tempPath, record.path);
}

void Rollback::visitRecord(const FileTemp& record) { removeIfExists(record.path); }

void Rollback::visitRecord(const FileNew& record) { removeIfExists(record.path); }

void Rollback::visitRecord(const Delegation& record) {
    std::shared_ptr<Actor> actor = loadActor(actors_.get(), record.name);
    actor->rollback(id_);
}

}  // namespace bw::bm::transactional
