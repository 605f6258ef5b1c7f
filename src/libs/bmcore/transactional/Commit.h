#pragma once
// The commit walk: keeps the transaction's changes, deletes what was only kept for a rollback and
// tells every delegated actor to commit. Every step may run again after it succeeded.
#include "bmcore/transactional/Actor.h"
#include "bmcore/transactional/FileRoots.h"
#include "bmcore/transactional/Records.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>

namespace bw::bm::transactional {

class Commit : public IRecordVisitor {
public:
    // A walk over a journal without Delegation records may pass no table. The roots say where
    // its steps may act (anywhere when none are given).
    Commit(std::uint64_t transactionId, std::shared_ptr<ActorTable> actors,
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
    // Directories that newer records of this walk made: an older DirectoryDelete of one of them
    // must not remove what the transaction built again.
    std::set<std::filesystem::path> made_;
};

}  // namespace bw::bm::transactional
