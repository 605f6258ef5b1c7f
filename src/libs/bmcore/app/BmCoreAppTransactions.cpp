// Transactions and the start-up rollback. Filled by the transactions work; minimal bodies until
// then (no actor loaders: opening a transaction fails).
#include <mutex>

#include "bmcore/app/BmCoreApp.h"

namespace bw::bm {

transactional::Transaction BmCoreApp::startTransaction() {
    std::lock_guard lock(mCoordinatorMutex);
    return mCoordinator.startTransaction();
}

void BmCoreApp::rollbackUncommitedTransactions() {}

}  // namespace bw::bm
