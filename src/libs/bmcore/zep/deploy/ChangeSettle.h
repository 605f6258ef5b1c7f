#pragma once
// The one place that decides how an interrupted change of a plug-in ends: its journal's verdict
// first, and only where no journal can tell, what its folders hold.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "bmcore/zep/store/PackageStore.h"

namespace bw::bm::zep {

// How the journals of a change ended, as far as they can tell.
enum class ChangeVerdict {
    unknown,      // no journal can tell (damaged, missing, set aside): the folders decide
    undone,       // rolled back exactly
    committed,    // rolled forward, its commit had begun
    commitBegun,  // the core journal holds its commit mark, and no journal is left to finish the files
};

// How an interrupted change ends.
enum class ChangeEnd {
    before,       // its row and files as before it
    after,        // as after it
    beganCommit,  // after where its folders hold it exactly, else marked damaged with its new record
    // Its row was written, and no journal tells whether its commit mark was: after where its folders
    // hold it exactly, else before where they hold that, else marked damaged with its new record.
    mayHaveCommitted,
    byFolders,  // the side its folders hold exactly, else marked damaged
    setAside,   // older than its plug-in's row: never run, the plug-in checked by hash against the row
};

// Everything that can tell how a change ends, besides its intent.
struct ChangeEvidence {
    ChangeVerdict journals = ChangeVerdict::unknown;
    // Recorded as overtaken by a newer change (superseded_changes).
    bool superseded = false;
    // The transaction that wrote the current row of the plug-in; 0 when none or not known (rows of
    // older versions).
    std::uint64_t rowWriter = 0;
};

// The one decision. A journal older than the plug-in's row never runs, whatever else says; a
// journal that finished decides whatever the folders hold; a begun commit (the core journal's
// commit mark) never ends as "before"; else the folders decide, "after" first once the row was
// written (the intent's phase).
ChangeEnd decideChangeEnd(std::uint64_t transactionId, const ChangeIntent* intent, const ChangeEvidence& evidence);

// Whether a journal of `transactionId` is older than a row written by `rowWriter`: never to be run.
bool journalOlderThanRow(std::uint64_t transactionId, std::uint64_t rowWriter);

// Where the outcome is written: the live store or the database file (StoreRowActor).
struct ChangeSettleTarget {
    std::function<void(const ChangeIntent&, PackageStore::IntentSide)> settle;
    std::function<DamagedPlugin(const ChangeIntent&, const std::string&)> markDamaged;
};

// Settles `intent` as decideChangeEnd says (the caller sets the journals of a set-aside end aside
// first; the intent is then settled by its folders): undone -> before, committed -> after,
// whatever lies in its folders; otherwise the side its folders hold exactly by hash ("after" only,
// once its commit had begun; "after" first, once its row was written), else the instance is marked
// damaged with `neither` as the reason (said to follow a begun commit, and marked with the new
// record, when its row was written). The mark is returned; none when the row follows a side.
std::optional<DamagedPlugin> settleInterruptedChange(const ChangeSettleTarget& target, const ChangeIntent& intent,
                                                     ChangeVerdict verdict, const std::string& neither);

// A target writing through the store.
ChangeSettleTarget storeSettleTarget(PackageStore& store);

}  // namespace bw::bm::zep
