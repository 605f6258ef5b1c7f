/*
 * Ends a transaction for the store's rows by sending each step down one of two routes: the
 * attached live store, or the static PackageStore functions that work on the database file.
 * `start` puts the id into `joined_`, `commit` reads it to choose how the rows are finished, and
 * both `commit` and `rollback` take it out again. The attached store can change between two calls,
 * because each call picks its route afresh.
 */
#include "bmcore/zep/store/StoreRowActor.h"

#include <utility>

#include "bmcore/logging/Log.h"
#include "bmcore/zep/store/PackageStore.h"

namespace bw::bm::zep {

StoreRowActor::StoreRowActor(std::filesystem::path databasePath, PackageStore* liveStore)
        : databasePath_(std::move(databasePath)), liveStore_(liveStore) {}

void StoreRowActor::start(std::uint64_t transactionId) {
    LOG(trace) << "[zep] Store rows joined transaction " << transactionId;
    // Ids start again in every run, and a new transaction has written nothing yet: rows still kept
    // under its id belong to an earlier run's journal that was lost or set aside, and must never be
    // undone by this one.
    finish(transactionId, false, true);
    // Recorded only after the old rows were forgotten: if `finish` throws, the id stays out and a
    // later `commit` takes the branch for a transaction not joined here.
    std::lock_guard lock(joinedMutex_);
    joined_.insert(transactionId);
}

void StoreRowActor::commit(std::uint64_t transactionId) {
    bool joined = false;
    {
        // Held for the lookup alone, so that no row work runs under `joinedMutex_`.
        std::lock_guard lock(joinedMutex_);
        joined = joined_.count(transactionId) != 0;
    }
    if (joined)
        finishSettled(transactionId, PackageStore::IntentSide::after);
    else
        finish(transactionId, false, false);
    // Reached only when the row work returned normally. After an exception the id is still in the
    // set, so a repeated commit takes the same branch.
    forgetJoined(transactionId);
}

void StoreRowActor::forgetJoined(std::uint64_t transactionId) {
    std::lock_guard lock(joinedMutex_);
    joined_.erase(transactionId);
}

void StoreRowActor::finishSettled(std::uint64_t transactionId, PackageStore::IntentSide side) {
    // The pointer is loaded once and kept in a local. A second load after the test could already
    // see null from a concurrent `attach`.
    if (auto* store = liveStore_.load())
        store->finishRowChangesSettled(transactionId, side);
    else
        PackageStore::finishRowChangesSettledInFile(databasePath_, transactionId, side);
}

void StoreRowActor::rollback(std::uint64_t transactionId) {
    finish(transactionId, true, false);
    forgetJoined(transactionId);
}

std::vector<DamagedPlugin> StoreRowActor::markDamaged(std::uint64_t transactionId, const std::string& reason) {
    if (auto* store = liveStore_.load()) return store->markRowChangesDamaged(transactionId, reason);
    return PackageStore::markRowChangesDamagedInFile(databasePath_, transactionId, reason);
}

std::vector<DamagedPlugin> StoreRowActor::damaged() {
    if (auto* store = liveStore_.load()) return store->damagedPlugins();
    return PackageStore::damagedPluginsInFile(databasePath_);
}

std::vector<ChangeIntent> StoreRowActor::intents() {
    if (auto* store = liveStore_.load()) return store->intents();
    return PackageStore::intentsInFile(databasePath_);
}

void StoreRowActor::settle(const ChangeIntent& intent, PackageStore::IntentSide side) {
    if (auto* store = liveStore_.load())
        store->settleIntent(intent, side);
    else
        PackageStore::settleIntentInFile(databasePath_, intent, side);
}

DamagedPlugin StoreRowActor::markDamaged(const ChangeIntent& intent, const std::string& reason) {
    if (auto* store = liveStore_.load()) return store->markDamaged(intent, reason);
    return PackageStore::markDamagedInFile(databasePath_, intent, reason);
}

void StoreRowActor::setUndecided(std::uint64_t transactionId, bool undecided) {
    if (auto* store = liveStore_.load())
        store->setRowChangesUndecided(transactionId, undecided);
    else
        PackageStore::setRowChangesUndecidedInFile(databasePath_, transactionId, undecided);
}

bool StoreRowActor::undecided(std::uint64_t transactionId) {
    if (auto* store = liveStore_.load()) return store->rowChangesUndecided(transactionId);
    return PackageStore::rowChangesUndecidedInFile(databasePath_, transactionId);
}

// The flags come in three pairs here: `start` passes (false, true), `commit` (false, false) and
// `rollback` (true, false). Undo and forget-only are never asked for together.
void StoreRowActor::finish(std::uint64_t transactionId, bool undo, bool forgetOnly) {
    if (auto* store = liveStore_.load())
        store->finishRowChanges(transactionId, undo, forgetOnly);
    else
        PackageStore::finishRowChangesInFile(databasePath_, transactionId, undo, forgetOnly);
}

}  // namespace bw::bm::zep
