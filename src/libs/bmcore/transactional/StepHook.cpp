/*
 * Keeps two process-wide test hooks in atomics, so one thread can set a hook while another calls
 * it; with no hook set, a step still reports progress.
 */
#include "bmcore/transactional/StepHook.h"

#include <atomic>

#include "common/StillWorking.h"

namespace bw::bm::transactional {

namespace {
std::atomic<StepHook> currentHook{nullptr};
std::atomic<DraftHook> currentDraftHook{nullptr};
}  // namespace

void setStepHook(StepHook hook) noexcept { currentHook.store(hook); }

void callStepHook(const char* where) noexcept {
    utils::stillWorking(nullptr);
    // Loaded once, so a hook reset to null between test and call does no harm.
    if (StepHook hook = currentHook.load()) hook(where);
}

void setDraftHook(DraftHook hook) noexcept { currentDraftHook.store(hook); }

void callDraftHook(const char* draft) noexcept {
    if (DraftHook hook = currentDraftHook.load()) hook(draft);
}

}  // namespace bw::bm::transactional
