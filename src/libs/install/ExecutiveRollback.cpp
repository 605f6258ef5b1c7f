#include "install/ExecutiveRollback.h"

#include "bmcore/logging/Log.h"
#include "bmcore/transactional/FileSteps.h"
#include "bmcore/transactional/Journal.h"
#include "bmcore/transactional/StepHook.h"
#include "bmcore/transactional/Transaction.h"
#include "common/QuotedPath.h"
#include "install/InstallException.h"

#include <stdexcept>
#include <system_error>
#include <utility>

namespace bw::bm::install {

namespace fs = std::filesystem;

namespace {

void throwCannotDelete(const fs::path& path) {
    throw install_exception("Critical error while attempting to roll back a transaction: the file %1% can't be deleted",
                            path);
}

void throwCannotRename(const fs::path& from, const fs::path& to) {
    throw install_exception("Critical error while attempting to roll back a transaction: can't rename file %1% to %2%",
                            from, to);
}

}  // namespace

ExecuteRollbackImpl::ExecuteRollbackImpl(std::shared_ptr<FSManager> fsManager) : fsManager_(std::move(fsManager)) {}

void ExecuteRollbackImpl::visitRecord(const transactional::DirectoryDelete&) {}

void ExecuteRollbackImpl::visitRecord(const transactional::DirectoryNew& record) {
    LOG(info) << "[install] Rollback: undoing DirectoryNew " << utils::quotedPath(record.path);
    // Whatever is still inside is not ours: such a folder stays.
    fsManager_->removeDirectory(record.path);
}

void ExecuteRollbackImpl::visitRecord(const transactional::FileDelete& record) {
    LOG(info) << "[install] Rollback: undoing FileDelete: " << utils::quotedPath(record.path) << "; temp path "
              << utils::quotedPath(record.tempPath);
    // Moving back first tells whether the copy is still there: when it is gone, this record was
    // undone before (or its move never happened) and the file at the path is the original.
    FSResult r = fsManager_->moveFile(record.tempPath, record.path);
    if (r == FSResult::Ok || r == FSResult::NotFound) return;
    if (r == FSResult::AlreadyExists) {
        // Only a file stands in the original's way: a link or a folder there is not the
        // transaction's to delete.
        fs::file_type type = fs::file_type::not_found;
        if (fsManager_->entryType(record.path, type) == FSResult::Ok && type != fs::file_type::regular)
            throwCannotRename(record.tempPath, record.path);
        const FSResult d = fsManager_->deleteFile(record.path);
        if (d != FSResult::Ok && d != FSResult::NotFound) throwCannotDelete(record.path);
        r = fsManager_->moveFile(record.tempPath, record.path);
        if (r == FSResult::Ok) return;
    }
    throwCannotRename(record.tempPath, record.path);
}

void ExecuteRollbackImpl::visitRecord(const transactional::FileTemp&) {
    throw std::logic_error("Not implemented for 'FileTemp' record type.");
}

void ExecuteRollbackImpl::visitRecord(const transactional::FileNew& record) {
    LOG(info) << "[install] Rollback: undoing FileNew " << utils::quotedPath(record.path);
    // The transaction made a file there: a link or anything else at the name now is not its own.
    fs::file_type type = fs::file_type::not_found;
    if (fsManager_->entryType(record.path, type) == FSResult::Ok && type != fs::file_type::regular) {
        LOG(warning) << "[install] Rollback: something other than a file stands at " << utils::quotedPath(record.path)
                     << "; it was left in place.";
        return;
    }
    // Missing means undone already, or never written.
    const FSResult r = fsManager_->deleteFile(record.path);
    if (r != FSResult::Ok && r != FSResult::NotFound) throwCannotDelete(record.path);
}

void ExecuteRollbackImpl::visitRecord(const transactional::Delegation&) {
    throw install_exception("Unexpected transaction record of type Delegation");
}

void ExecuteRollback(const Configuration& configuration, std::uint64_t transactionId, const ReplayProgress& progress,
                     std::shared_ptr<FSManager> fsManager) {
    LOG(info) << "[install] Rolling back transaction " << transactionId;
    transactional::Journal journal(transactional::ExistingFile{}, transactionJournalPath(configuration, transactionId));
    if (journal.commitMarked()) {
        // Copies may already be deleted: undoing now would lose data, so the commit is finished.
        LOG(warning) << "[install] Transaction " << transactionId
                     << " was being committed; its commit is finished instead of a rollback.";
        detail::commitJournal(journal, fsManager, progress);
        return;
    }
    ExecuteRollbackImpl visitor(fsManager);
    const auto& records = journal.records();
    const std::uint64_t step = detail::replayStep(records.size());
    // From below what an earlier attempt undid: once an older record has put a file back, undoing a
    // newer one of the same path again would delete the original.
    for (std::size_t i = journal.pendingUndo(); i-- > 0;) {
        transactional::callStepHook("walk");
        records[i]->accept(visitor);
        if (progress) progress(step);
        // The undone mark must not outlive a loss of power that the step's change did not.
        for (const fs::path& folder : transactional::changedFolders(*records[i], true)) {
            std::error_code ec;
            if (fs::is_directory(fs::status(folder, ec))) transactional::syncFolder(folder);
        }
        journal.recordUndone(i);
    }
    transactional::callStepHook("walked");
    journal.dispose();
}

}  // namespace bw::bm::install
