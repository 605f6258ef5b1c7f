#pragma once
// The rollback walk: undoes the transaction's changes, newest first, and tells every delegated
// actor to roll back. Every step finds nothing to do when it ran before, so a walk that was cut
// short can run again from the start.
#include "bmcore/transactional/Actor.h"
#include "bmcore/transactional/FileRoots.h"
#include "bmcore/transactional/Records.h"

#include <cstdint>
#include <memory>

namespace bw::bm::transactional {

class Rollback : public IRecordVisitor {
public:
    // A walk over a journal without Delegation records may pass no table. The roots say where
    // its steps may act (anywhere when none are given).
    Rollback(std::uint64_t transactionId, std::shared_ptr<ActorTable> actors,
             std::shared_ptr<const FileRoots> roots = nullptr);

    void visitRecord(const DirectoryDelete& record) override;
    void visitRecord(const DirectoryNew& record) override;
    void visitRecord(const FileDelete& record) override;
    void visitRecord(const FileTemp& record) override;
    void visitRecord(const FileNew& record) override;
    void visitRecord(const Delegation& record) override;

private:
    std::uint64_t id_;
    std::shared_ptr<ActorTable> actors_;
    std::shared_ptr<const FileRoots> roots_;
};

}  // namespace bw::bm::transactional
