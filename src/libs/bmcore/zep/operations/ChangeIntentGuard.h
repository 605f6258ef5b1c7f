#pragma once
// The intent of one change of one plug-in instance over the change's life: recorded before the
// change touches its first file, forgotten once its commit is kept, and, when the change fails,
// settled by the way its transaction ended (what its folders hold only when that is not known), so
// that no intent of this run outlives it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "bmcore/zep/store/PackageStore.h"

namespace bw::bm::zep {

class ChangeIntentGuard {
public:
    // `intent` without its transaction id; the guard must be made before the change's transaction
    // so that it ends after that transaction's rollback.
    ChangeIntentGuard(PackageStore& store, ChangeIntent intent);
    ~ChangeIntentGuard();
    ChangeIntentGuard(const ChangeIntentGuard&) = delete;
    ChangeIntentGuard& operator=(const ChangeIntentGuard&) = delete;

    // Writes the intent under the change's transaction, whose journal is `journal`; a failure to
    // write stops the change.
    void record(std::uint64_t transactionId, std::filesystem::path journal);
    // The change failed while its transaction was still open; `commitMarked` says which way that
    // transaction goes as it ends (forward when marked, else back). `undoUncertain`, asked once
    // that transaction has ended, is true when its undo is not known to have been exact: the
    // folders then decide.
    void failed(bool commitMarked, std::function<bool()> undoUncertain = {});
    // The change's commit was kept: its files and row are the "after" side.
    void committed();

    const ChangeIntent& intent() const noexcept { return intent_; }

private:
    PackageStore& store_;
    ChangeIntent intent_;
    std::filesystem::path journal_;
    bool recorded_ = false;
    std::optional<bool> commitMarked_;  // set once the change failed in its transaction
    std::function<bool()> undoUncertain_;
};

}  // namespace bw::bm::zep
