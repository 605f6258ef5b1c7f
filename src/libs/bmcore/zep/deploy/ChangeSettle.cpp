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

bool journalOlderThanRow(std::uint64_t transactionId, std::uint64_t rowWriter) {
    // Identifiers only grow, across runs too: a row written by a later one came after the journal.
    return rowWriter != 0 && transactionId < rowWriter;
}

ChangeEnd decideChangeEnd(std::uint64_t transactionId, const ChangeIntent* intent, const ChangeEvidence& evidence) {
    if (evidence.superseded || journalOlderThanRow(transactionId, evidence.rowWriter)) return ChangeEnd::setAside;
    switch (evidence.journals) {
        case ChangeVerdict::undone: return ChangeEnd::before;
        case ChangeVerdict::committed: return ChangeEnd::after;
        case ChangeVerdict::commitBegun: return ChangeEnd::beganCommit;
        case ChangeVerdict::unknown: break;
    }
    return intent != nullptr && intent->phase == ChangeIntent::Phase::commit ? ChangeEnd::mayHaveCommitted
                                                                             : ChangeEnd::byFolders;
}

std::optional<DamagedPlugin> settleInterruptedChange(const ChangeSettleTarget& target, const ChangeIntent& intent,
                                                     ChangeVerdict verdict, const std::string& neither) {
    if (!intent.unreadable.empty()) {
        // Neither side is known, so no row can be written for it: only the person can settle it.
        LOG(error) << "[zep] The record of the interrupted change of " << changeSettleSubject(intent)
                   << " cannot be read; it is marked damaged" << changeSettlePhase(intent) << ".";
        return target.markDamaged(intent, "The record of the change cannot be read: " + intent.unreadable);
    }
    const ChangeEnd end = decideChangeEnd(intent.transaction_id, &intent, {verdict});
    if (end == ChangeEnd::before || end == ChangeEnd::after) {
        // The journal knew: a file of the person's that an undone install put back is "before", even
        // though a check by hash cannot tell it from a stranger's.
        const bool after = end == ChangeEnd::after;
        LOG(info) << "[zep] The interrupted change of " << changeSettleSubject(intent) << " was "
                  << (after ? "committed" : "undone") << " by its journal; its record says so"
                  << changeSettlePhase(intent) << ".";
        target.settle(intent, after ? PackageStore::IntentSide::after : PackageStore::IntentSide::before);
        return std::nullopt;
    }
    const bool begun = end == ChangeEnd::beganCommit;
    const bool rowWritten = begun || end == ChangeEnd::mayHaveCommitted;
    const auto side = settledSide(intent.before, intent.after, intent.prior ? &*intent.prior : nullptr);
    // Once its row was written, files that lay there before and equal the revision's byte for byte
    // are its files now; once its commit had begun, "before" is never its end.
    const bool afterHolds = side == PackageStore::IntentSide::after ||
                            (rowWritten && side == PackageStore::IntentSide::before && intent.after &&
                             holdsExactly(*intent.after, intent.before ? &*intent.before : nullptr));
    if (afterHolds || (!begun && side.has_value())) {
        const PackageStore::IntentSide settled = afterHolds ? PackageStore::IntentSide::after : *side;
        LOG(info) << "[zep] The interrupted change of " << changeSettleSubject(intent) << " left its files exactly as "
                  << (settled == PackageStore::IntentSide::before ? "before" : "after") << " it; its record says so"
                  << changeSettlePhase(intent) << ".";
        target.settle(intent, settled);
        return std::nullopt;
    }
    if (rowWritten) {
        // Its row was written and its commit may have begun: it goes forward, the mark holding the new row.
        LOG(error) << "[zep] The interrupted change of " << changeSettleSubject(intent)
                   << " had begun its commit and left its files other than as after it; it is marked "
                      "damaged with its new record"
                   << changeSettlePhase(intent) << ".";
        ChangeIntent marked = intent;
        marked.phase = ChangeIntent::Phase::commit;
        return target.markDamaged(marked, "Its change had begun its commit and could not be finished. " + neither);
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
