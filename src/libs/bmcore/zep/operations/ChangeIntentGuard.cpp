#include "bmcore/zep/operations/ChangeIntentGuard.h"

#include <utility>

#include "bmcore/logging/Log.h"
#include "bmcore/zep/deploy/FolderCheck.h"

namespace bw::bm::zep {

ChangeIntentGuard::ChangeIntentGuard(PackageStore& store, ChangeIntent intent)
        : store_(store), intent_(std::move(intent)) {}

void ChangeIntentGuard::record(std::uint64_t transactionId) {
    intent_.transaction_id = transactionId;
    intent_ = store_.recordIntent(std::move(intent_));
    recorded_ = true;
}

void ChangeIntentGuard::committed() {
    if (!recorded_) return;
    store_.forgetIntent(intent_.transaction_id);
    recorded_ = false;
}

ChangeIntentGuard::~ChangeIntentGuard() {
    if (!recorded_) return;
    // The change failed after its intent was written, and its transaction has ended (rolled back,
    // rolled forward, or kept for later): the folders say which side it left.
    try {
        if (const auto side = settledSide(intent_.before, intent_.after)) {
            LOG(info) << "[zep] The failed change of instance " << intent_.instance_id << " left its folders "
                      << (*side == PackageStore::IntentSide::before ? "as before" : "as after") << " it.";
            store_.settleIntent(intent_, *side);
        } else {
            LOG(error) << "[zep] The failed change of instance " << intent_.instance_id
                       << " left its folders neither as before nor as after it; it is marked damaged.";
            store_.markDamaged(intent_, "A change of it failed and could not be undone completely.");
        }
    } catch (const std::exception& e) {
        // Kept: the next start settles it.
        LOG(error) << "[zep] The failed change of instance " << intent_.instance_id
                   << " could not be settled now; the next start does: " << e.what();
    }
}

}  // namespace bw::bm::zep
