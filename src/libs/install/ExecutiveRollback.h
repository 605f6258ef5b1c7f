#pragma once
// Undoing a service transaction: the journal is replayed newest first from below what an earlier
// attempt already undid, each undone record is marked in the journal, and the journal goes. A
// record whose work is already undone counts as done, so a rollback cut short can run again. A
// journal marked committed is finished as a commit instead.
#include "bmcore/transactional/Records.h"
#include "install/ExecutiveCommit.h"
#include "install/FSManager.h"

#include <cstdint>
#include <memory>

namespace bw::bm {
class Configuration;
}

namespace bw::bm::install {

class ExecuteRollbackImpl : public transactional::IRecordVisitor {
public:
    explicit ExecuteRollbackImpl(std::shared_ptr<FSManager> fsManager);

    void visitRecord(const transactional::DirectoryDelete& record) override;
    void visitRecord(const transactional::DirectoryNew& record) override;
    void visitRecord(const transactional::FileDelete& record) override;
    void visitRecord(const transactional::FileTemp& record) override;
    void visitRecord(const transactional::FileNew& record) override;
    void visitRecord(const transactional::Delegation& record) override;

private:
    std::shared_ptr<FSManager> fsManager_;
};

// A critical error stops the walk and keeps the journal, with what was undone marked, for a later
// attempt.
void ExecuteRollback(const Configuration& configuration, std::uint64_t transactionId, const ReplayProgress& progress,
                     std::shared_ptr<FSManager> fsManager = makeFSManager());

}  // namespace bw::bm::install
