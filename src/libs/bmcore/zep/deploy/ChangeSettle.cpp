#include "bmcore/zep/deploy/ChangeSettle.h"

#include "bmcore/logging/Log.h"
#include "bmcore/zep/deploy/FolderCheck.h"
#include "common/QuotedPath.h"

namespace bw::bm::zep {

namespace {

// "the plug-in "X" in the folder "…"", as the person knows it.
std::string changeSettleSubject(const ChangeIntent& intent) {
    std::string text =
        "the plug-in \"" + (intent.display_name.empty() ? intent.package_id : intent.display_name) + "\"";
    for (std::size_t i = 0; i < intent.folders.size(); ++i)
        text += (i == 0 ? (intent.folders.size() == 1 ? " in the folder " : " in the folders ") : ", ") +
                utils::quotedPath(intent.folders[i]);
    return text + " (transaction " + std::to_string(intent.transaction_id) + ")";
}

// How far the change had got, as its record says, for the log.
const char* changeSettlePhase(const ChangeIntent& intent) {
    return intent.phase == ChangeIntent::Phase::commit ? " (phase: commit)" : " (phase: files)";
}

}  // namespace

std::optional<DamagedPlugin> settleInterruptedChange(const ChangeSettleTarget& target, const ChangeIntent& intent,
                                                     ChangeVerdict verdict, const std::string& neither) {
    if (!intent.unreadable.empty()) {
        // Neither side is known, so no row can be written for it: only the person can settle it.
        LOG(error) << "[zep] The record of the interrupted change of " << changeSettleSubject(intent)
                   << " cannot be read; it is marked damaged" << changeSettlePhase(intent) << ".";
        return target.markDamaged(intent, "The record of the change cannot be read: " + intent.unreadable);
    }
    if (verdict != ChangeVerdict::unknown) {
        // The journal knew: a file of the person's that an undone install put back is "before", even
        // though a check by hash cannot tell it from a stranger's.
        const bool after = verdict == ChangeVerdict::committed;
        LOG(info) << "[zep] The interrupted change of " << changeSettleSubject(intent) << " was "
                  << (after ? "committed" : "undone") << " by its journal; its record says so"
                  << changeSettlePhase(intent) << ".";
        target.settle(intent, after ? PackageStore::IntentSide::after : PackageStore::IntentSide::before);
        return std::nullopt;
    }
    if (const auto side = settledSide(intent.before, intent.after, intent.prior ? &*intent.prior : nullptr)) {
        LOG(info) << "[zep] The interrupted change of " << changeSettleSubject(intent) << " left its files exactly as "
                  << (*side == PackageStore::IntentSide::before ? "before" : "after") << " it; its record says so"
                  << changeSettlePhase(intent) << ".";
        target.settle(intent, *side);
        return std::nullopt;
    }
    if (intent.phase == ChangeIntent::Phase::commit) {
        // Its row was written and its commit begun: it goes forward, the mark holding the new row.
        LOG(error) << "[zep] The interrupted change of " << changeSettleSubject(intent)
                   << " had begun its commit and left its files neither as before nor as after it; it is marked "
                      "damaged with its new record"
                   << changeSettlePhase(intent) << ".";
        return target.markDamaged(intent, "Its change had begun its commit and could not be finished. " + neither);
    }
    LOG(error) << "[zep] The interrupted change of " << changeSettleSubject(intent)
               << " left its files neither as before nor as after it; it is marked damaged" << changeSettlePhase(intent)
               << ".";
    return target.markDamaged(intent, neither);
}

ChangeSettleTarget storeSettleTarget(PackageStore& store) {
    return {
        [&store](const ChangeIntent& intent, PackageStore::IntentSide side) { store.settleIntent(intent, side); },
        [&store](const ChangeIntent& intent, const std::string& reason) { return store.markDamaged(intent, reason); }};
}

}  // namespace bw::bm::zep
