#pragma once
// Finishing a service transaction: the journal is replayed newest first, the copies kept for a
// rollback and the folders to delete are removed, and the journal goes. File-system failures are
// logged and skipped. A commit mark is written before the walk, so that a commit cut short is
// finished as a commit, never rolled back.
#include "bmcore/transactional/Records.h"
#include "install/FSManager.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace bw::bm {
class Configuration;
}

namespace bw::bm::transactional {
class Journal;
}

namespace bw::bm::install {

// Told a share of 1,000,000 after each record; may be empty; the result is not consulted.
using ReplayProgress = std::function<bool(std::uint64_t)>;

class ExecuteCommitImpl : public transactional::IRecordVisitor {
public:
    explicit ExecuteCommitImpl(std::shared_ptr<FSManager> fsManager);

    void visitRecord(const transactional::DirectoryDelete& record) override;
    void visitRecord(const transactional::DirectoryNew& record) override;
    void visitRecord(const transactional::FileDelete& record) override;
    void visitRecord(const transactional::FileTemp& record) override;
    void visitRecord(const transactional::FileNew& record) override;
    void visitRecord(const transactional::Delegation& record) override;

private:
    std::shared_ptr<FSManager> fsManager_;
};

// Throws when the journal cannot be opened or holds a record the installer never writes; the
// journal then stays on disk.
void ExecuteCommit(const Configuration& configuration, std::uint64_t transactionId, const ReplayProgress& progress,
                   std::shared_ptr<FSManager> fsManager = makeFSManager());

namespace detail {

// The share of each record in a replay of `records` records: 1,000,000 / records, rounded.
std::uint64_t replayStep(std::size_t records) noexcept;

// Throws when a rollback of the journal has begun: committing it then would delete copies whose
// replacements are already gone, and a record added to it would lie above where the rollback resumes.
void refuseIfRollbackBegan(const transactional::Journal& journal, std::uint64_t transactionId);

// Marks the open journal committed (once every change it names is on disk), walks it and disposes
// of it.
void commitJournal(transactional::Journal& journal, const std::shared_ptr<FSManager>& fsManager,
                   const ReplayProgress& progress);

}  // namespace detail

}  // namespace bw::bm::install
