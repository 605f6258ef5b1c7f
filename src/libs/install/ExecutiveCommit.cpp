/*
 * Rolls a journaled transaction forward. ExecuteCommit opens the existing journal, checks that no
 * rollback has begun and passes it to commitJournal, which marks it, walks its records through
 * ExecuteCommitImpl and disposes of it. The visitor removes what deletions left in place, the kept
 * copies and the folders; new files and folders already stand where they belong. ExecuteRollback
 * enters at commitJournal too, to finish a commit that was cut short.
 */
#include "install/ExecutiveCommit.h"

#include "bmcore/logging/Log.h"
#include "bmcore/transactional/FileSteps.h"
#include "bmcore/transactional/Journal.h"
#include "bmcore/transactional/StepHook.h"
#include "bmcore/transactional/Transaction.h"
#include "common/QuotedPath.h"
#include "install/InstallException.h"

#include <stdexcept>
#include <string>
#include <utility>

namespace bw::bm::install {

namespace fs = std::filesystem;

namespace detail {

// Rounding means the steps need not add up to 1,000,000: 3 records get 333333 each, 999999 in all,
// while 6 get 166667 each, 1000002 in all.
std::uint64_t replayStep(std::size_t records) noexcept {
    if (records == 0) return 0;
    return static_cast<std::uint64_t>(1000000.0 / static_cast<double>(records) + 0.5);
}

void refuseIfRollbackBegan(const transactional::Journal& journal, std::uint64_t transactionId) {
    // A rollback resumes just below pendingUndo, so a value under the number of records means that
    // some are already undone.
    if (journal.pendingUndo() < journal.records().size())
        throw install_exception("The transaction " + std::to_string(transactionId) +
                                " was partly rolled back; only a rollback can finish it");
}

void commitJournal(transactional::Journal& journal, const std::shared_ptr<FSManager>& fsManager,
                   const ReplayProgress& progress) {
    const auto& records = journal.records();
    // An empty journal has nothing to roll forward: it is disposed of without a mark.
    if (!records.empty()) transactional::markCommitted(journal);
    ExecuteCommitImpl visitor(fsManager);
    const std::uint64_t step = replayStep(records.size());
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        transactional::callStepHook("walk");
        (*it)->accept(visitor);
        if (progress) progress(step);
    }
    transactional::callStepHook("walked");
    // Reached only when no record threw; otherwise the marked journal stays, and a later call can
    // finish the commit.
    journal.dispose();
}

}  // namespace detail

ExecuteCommitImpl::ExecuteCommitImpl(std::shared_ptr<FSManager> fsManager) : fsManager_(std::move(fsManager)) {}

void ExecuteCommitImpl::visitRecord(const transactional::DirectoryDelete& record) {
    LOG(info) << "[install] Delete directory " << utils::quotedPath(record.path);
    const FSResult r = fsManager_->removeDirectory(record.path);
    // The commit is already marked and cannot turn back, so a folder that stays behind is only
    // logged.
    if (r != FSResult::Ok) LOG(warning) << "[install] Failed to delete the directory";
}

void ExecuteCommitImpl::visitRecord(const transactional::DirectoryNew&) {}

void ExecuteCommitImpl::visitRecord(const transactional::FileDelete& record) {
    LOG(info) << "[install] Delete file: " << utils::quotedPath(record.tempPath);
    try {
        const FSResult r = fsManager_->deleteFile(record.tempPath);
        if (r != FSResult::Ok) LOG(warning) << "[install] Failed to delete the file";
    } catch (...) {
        // A leftover copy is no reason to stop the walk, so even an exception ends here.
        LOG(warning) << "[install] Failed to delete file (exception)";
    }
}

void ExecuteCommitImpl::visitRecord(const transactional::FileTemp&) {
    throw std::logic_error("Not implemented for 'FileTemp' record type.");
}

void ExecuteCommitImpl::visitRecord(const transactional::FileNew&) {}

void ExecuteCommitImpl::visitRecord(const transactional::Delegation&) {
    throw install_exception("Unexpected transaction record of type Delegation");
}

void ExecuteCommit(const Configuration& configuration, std::uint64_t transactionId, const ReplayProgress& progress,
                   std::shared_ptr<FSManager> fsManager) {
    LOG(info) << "[install] Committing transaction " << transactionId;
    transactional::Journal journal(transactional::ExistingFile{}, transactionJournalPath(configuration, transactionId));
    // A marked journal skips the check, because its commit has started and must be finished.
    if (!journal.commitMarked()) detail::refuseIfRollbackBegan(journal, transactionId);
    detail::commitJournal(journal, fsManager, progress);
}

}  // namespace bw::bm::install
