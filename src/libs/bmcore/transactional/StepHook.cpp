#include "bmcore/transactional/StepHook.h"

#include <atomic>

namespace bw::bm::transactional {

namespace {
std::atomic<StepHook> currentHook{nullptr};
std::atomic<ProgressHook> currentProgressHook{nullptr};
std::atomic<DraftHook> currentDraftHook{nullptr};
}  // namespace

void setStepHook(StepHook hook) noexcept { currentHook.store(hook); }

void callStepHook(const char* where) noexcept {
    if (ProgressHook progress = currentProgressHook.load()) progress();
    if (StepHook hook = currentHook.load()) hook(where);
}

void setProgressHook(ProgressHook hook) noexcept { currentProgressHook.store(hook); }

void setDraftHook(DraftHook hook) noexcept { currentDraftHook.store(hook); }

void callDraftHook(const char* draft) noexcept {
    if (DraftHook hook = currentDraftHook.load()) hook(draft);
}

}  // namespace bw::bm::transactional
