#include "bmcore/transactional/StepHook.h"

#include <atomic>

namespace bw::bm::transactional {

namespace {
std::atomic<StepHook> currentHook{nullptr};
}

void setStepHook(StepHook hook) noexcept { currentHook.store(hook); }

void callStepHook(const char* where) noexcept {
    if (StepHook hook = currentHook.load()) hook(where);
}

}  // namespace bw::bm::transactional
