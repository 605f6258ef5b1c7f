#pragma once
// The journal's actor "zep_store": when a transaction ends, undoes or keeps the row changes the
// store wrote inside it, so that an instance's row follows its files, also after a crash.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "bmcore/transactional/Actor.h"
#include "bmcore/zep/store/PackageStore.h"

namespace bw::bm::zep {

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
    // For a transaction whose files neither journal can finish: its rows go back as they were and
    // each plug-in folder it changed is marked damaged (PackageStore::markRowChangesDamaged).
    std::vector<DamagedPlugin> markDamaged(std::uint64_t transactionId, const std::string& reason);
    std::vector<DamagedPlugin> damaged();
    // The intents still recorded, and their settling (PackageStore::intents, settleIntent, markDamaged).
    std::vector<ChangeIntent> intents();
    void settle(const ChangeIntent& intent, PackageStore::IntentSide side);
    DamagedPlugin markDamaged(const ChangeIntent& intent, const std::string& reason);
    // PackageStore::setRowChangesUndecided and rowChangesUndecided.
    void setUndecided(std::uint64_t transactionId, bool undecided);
    bool undecided(std::uint64_t transactionId);

private:
    void finish(std::uint64_t transactionId, bool undo, bool forgetOnly);

    std::filesystem::path databasePath_;
    std::atomic<PackageStore*> liveStore_;
};

}  // namespace bw::bm::zep
