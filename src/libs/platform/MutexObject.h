#pragma once
// Internal to bm_platform: the mutex object, which the wait engine blocks on directly when it is
// the only object of a wait.
#include <pthread.h>
#include <time.h>

#include <memory>
#include <optional>

#include "platform/KernelObject.h"
#include "platform/NamedObjects.h"

namespace bw::platform::detail {

void initRobustMutex(pthread_mutex_t* m, bool shared);

class MutexObject final : public KernelObject {
public:
    // Unnamed: an anonymous shared mapping, so that the layout is the one of named mutexes.
    MutexObject();
    explicit MutexObject(std::unique_ptr<Segment> seg)
            : seg_(std::move(seg)), m_(static_cast<pthread_mutex_t*>(seg_->data())) {}
    ~MutexObject() override;
    ObjectType type() const noexcept override { return ObjectType::Mutex; }
    bool needsPolling() const noexcept override { return true; }
    Acquire tryAcquire() override { return interpret(pthread_mutex_trylock(m_)); }
    // Blocks in the kernel until the deadline (CLOCK_MONOTONIC).
    Acquire lockUntil(const timespec* deadline);
    bool release();
    // The uid owning a named mutex's file; nullopt for an unnamed mutex.
    std::optional<uid_t> fileOwner() const;

private:
    bool ownedHere() const noexcept;
    Acquire interpret(int rc);
    std::unique_ptr<Segment> seg_;
    void* anon_ = nullptr;
    pthread_mutex_t* m_ = nullptr;
};

}  // namespace bw::platform::detail
