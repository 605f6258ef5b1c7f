#pragma once
// The one place that decides how an interrupted change of a plug-in ends: its journal's verdict
// first, and only where no journal can tell, what its folders hold.
#include <functional>
#include <optional>
#include <string>

#include "bmcore/zep/store/PackageStore.h"

namespace bw::bm::zep {

// How the journals of a change ended, as far as they can tell.
enum class ChangeVerdict {
    unknown,    // no journal can tell (damaged, missing, set aside): the folders decide
    undone,     // rolled back exactly
    committed,  // rolled forward, its commit had begun
};

// Where the outcome is written: the live store or the database file (StoreRowActor).
struct ChangeSettleTarget {
    std::function<void(const ChangeIntent&, PackageStore::IntentSide)> settle;
    std::function<DamagedPlugin(const ChangeIntent&, const std::string&)> markDamaged;
};

// Settles `intent`: undone -> before, committed -> after, whatever lies in its folders; unknown ->
// the side its folders hold exactly by hash, else the instance is marked damaged with `neither` as
// the reason (said to follow a begun commit, and marked with the new record, when its phase is
// "commit"). The mark is returned; none when the row follows a side.
std::optional<DamagedPlugin> settleInterruptedChange(const ChangeSettleTarget& target, const ChangeIntent& intent,
                                                     ChangeVerdict verdict, const std::string& neither);

// A target writing through the store.
ChangeSettleTarget storeSettleTarget(PackageStore& store);

}  // namespace bw::bm::zep
