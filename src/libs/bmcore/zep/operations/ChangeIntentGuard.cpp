#include "bmcore/zep/operations/ChangeIntentGuard.h"

#include <exception>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "bmcore/logging/Log.h"
#include "bmcore/zep/deploy/ChangeSettle.h"
#include "bmcore/zep/deploy/FolderCheck.h"
#include "bmcore/zep/model/PackageExceptions.h"

namespace bw::bm::zep {

ChangeIntentGuard::ChangeIntentGuard(PackageStore& store, ChangeIntent intent)
        : store_(store), intent_(std::move(intent)) {}

void ChangeIntentGuard::record(std::uint64_t transactionId, std::filesystem::path journal) {
    journal_ = std::move(journal);
    intent_.transaction_id = transactionId;
    // An earlier change of this instance whose journal was kept has been finished before this
    // transaction could start: settled now, by the folders it left, and not later over this change.
    for (const ChangeIntent& older : store_.intents()) {
        if (older.instance_id != intent_.instance_id || older.transaction_id == transactionId) continue;
        std::error_code ec;
        const std::filesystem::path olderJournal =
            journal_.empty() ? std::filesystem::path() : journal_.parent_path() / std::to_string(older.transaction_id);
        if (!olderJournal.empty() &&
            std::filesystem::symlink_status(olderJournal, ec).type() != std::filesystem::file_type::not_found)
            continue;
        // Its journal may only be out of sight: noted first, so that once it shows again it is set
        // aside rather than undone over this change.
        store_.recordSupersededChange(older.transaction_id, older.instance_id, olderJournal);
        settleInterruptedChange(storeSettleTarget(store_), older, ChangeVerdict::unknown,
                                "A change of it failed and could not be undone completely.");
    }
    try {
        // What lies at the new revision's paths now is what an undo must leave there again.
        if (intent_.after && !intent_.prior)
            intent_.prior = priorOf(*intent_.after, intent_.before ? &*intent_.before : nullptr);
        intent_ = store_.recordIntent(intent_);
    } catch (const std::exception& e) {
        // Nothing is touched yet: the change stops here, and the person learns what to do.
        const std::string cause = e.what();
        const std::string& name = intent_.display_name.empty() ? intent_.package_id : intent_.display_name;
        const bool full = cause.find("disk is full") != std::string::npos ||
                          cause.find("No space left on device") != std::string::npos;
        throw PackageException("The change of the plug-in \"" + name +
                               "\" was not started: the package database could not record it (" + cause + "). " +
                               (full ? "Free some disk space, then try again." : "Try again."));
    }
    recorded_ = true;
}

void ChangeIntentGuard::failed(bool commitMarked, std::function<bool()> undoUncertain) {
    commitMarked_ = commitMarked;
    undoUncertain_ = std::move(undoUncertain);
}

void ChangeIntentGuard::committed() {
    if (!recorded_) return;
    store_.forgetIntent(intent_.transaction_id);
    recorded_ = false;
}

ChangeIntentGuard::~ChangeIntentGuard() {
    if (!recorded_) return;
    // A journal kept for later still changes the files and rows when it is finished: settled now,
    // the row would no longer follow it. The check after the journals at the next start settles it.
    std::error_code ec;
    if (!journal_.empty() &&
        std::filesystem::symlink_status(journal_, ec).type() != std::filesystem::file_type::not_found) {
        LOG(warning) << "[zep] The failed change of instance " << intent_.instance_id << " kept its journal "
                     << journal_ << "; it is settled once that is finished.";
        return;
    }
    // The change failed after its intent was written, and its transaction has ended: rolled
    // forward when its commit mark was written, else back, and either way exactly, or its journal
    // would be kept. Only when that is not known do the folders say which side it left: also when
    // the undo found nothing left to do after an undo of the service's that met a damaged journal.
    const bool uncertain = commitMarked_ && !*commitMarked_ && undoUncertain_ && undoUncertain_();
    const ChangeVerdict verdict = !commitMarked_ || uncertain ? ChangeVerdict::unknown
                                  : *commitMarked_            ? ChangeVerdict::committed
                                                              : ChangeVerdict::undone;
    try {
        settleInterruptedChange(storeSettleTarget(store_), intent_, verdict,
                                "A change of it failed and could not be undone completely.");
    } catch (const std::exception& e) {
        // Kept: the next start settles it.
        LOG(error) << "[zep] The failed change of instance " << intent_.instance_id
                   << " could not be settled now; the next start does: " << e.what();
    }
}

}  // namespace bw::bm::zep
