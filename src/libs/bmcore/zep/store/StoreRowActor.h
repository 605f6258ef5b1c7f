#pragma once
// The journal's actor "zep_store": when a transaction ends, undoes or keeps the row changes the
// store wrote inside it, so that an instance's row follows its files, also after a crash.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <set>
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
    // Keeps the rows. Of a transaction this actor joined, the commit walk reached it only after the
    // deployment's commit: the intents go with the rows. Of an earlier run's, the deployment may
    // have had no journal left to finish: the intents stay for the folders to decide.
    void commit(std::uint64_t transactionId) override;
    void rollback(std::uint64_t transactionId) override;
    // For a transaction whose deployment's journal took its files one way: its rows follow, and its
    // intents are settled that way with them (PackageStore::finishRowChangesSettled).
    void finishSettled(std::uint64_t transactionId, PackageStore::IntentSide side);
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
    // Once its transaction ended: its id comes again in a later run's, or a recovery's, walk.
    void forgetJoined(std::uint64_t transactionId);

    std::filesystem::path databasePath_;
    std::atomic<PackageStore*> liveStore_;
    std::mutex joinedMutex_;
    std::set<std::uint64_t> joined_;  // the transactions that delegated this actor in this run
};

}  // namespace bw::bm::zep
