#pragma once
// The journal's actor "zep_store": when a transaction ends, undoes or keeps the row changes the
// store wrote inside it, so that an instance's row follows its files, also after a crash.
#include <atomic>
#include <cstdint>
#include <filesystem>

#include "bmcore/transactional/Actor.h"

namespace bw::bm::zep {

class PackageStore;

class StoreRowActor : public transactional::Actor {
public:
    // `databasePath`: zep.sqlite, used while no live store is attached (recovery at start-up,
    // before the store opens).
    explicit StoreRowActor(std::filesystem::path databasePath, PackageStore* liveStore = nullptr);

    // The store whose map must follow; null to work on the file alone. The store must outlive
    // the attachment.
    void attach(PackageStore* liveStore) noexcept { liveStore_.store(liveStore); }

    // Each change writes its own undo; start only forgets undo rows an earlier run left under the id.
    void start(std::uint64_t transactionId) override;
    void commit(std::uint64_t transactionId) override;
    void rollback(std::uint64_t transactionId) override;

private:
    void finish(std::uint64_t transactionId, bool undo);

    std::filesystem::path databasePath_;
    std::atomic<PackageStore*> liveStore_;
};

}  // namespace bw::bm::zep
