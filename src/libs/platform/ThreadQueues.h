#pragma once
// Internal to bm_platform: the queues of one thread (posted messages and asynchronous calls) that
// the waits of Wait.cpp and the functions of MessageQueue.cpp share.
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "common/UniqueFd.h"
#include "platform/MessageQueue.h"

namespace bw::platform::detail {

class ThreadQueues {
public:
    explicit ThreadQueues(DWORD threadId);
    ~ThreadQueues();
    ThreadQueues(const ThreadQueues&) = delete;
    ThreadQueues& operator=(const ThreadQueues&) = delete;

    DWORD threadId() const noexcept { return threadId_; }
    // The owning thread's currentThreadSerial(): tells it from a later thread with the same id.
    std::uint64_t threadSerial() const noexcept { return threadSerial_; }
    // Readable while something was posted since the last drain. A wait drains it only after its
    // poll saw it readable, then looks at the queues again: a drain that could skip a written
    // counter would leave every later poll returning at once.
    int wakeFd() const noexcept { return wakeFd_.get(); }
    void drainWake() noexcept;
    // Blocks until something is posted after the last drain, and drains.
    void waitForPost() noexcept;

    void postMessage(const MSG& msg);
    void postQuit(int exitCode);
    bool takeMessage(MSG* out, HWND hwnd, UINT filterMin, UINT filterMax, bool remove);
    bool hasInput();

    void queueApc(ApcFunction fn);
    // Runs the calls queued before this call started; true when at least one ran. A call that
    // throws leaves the later ones queued.
    bool runApcs();
    bool hasApcs();

    // The queues of the calling thread (made on first use) and of another thread (null when it has none).
    static ThreadQueues& current();
    static std::shared_ptr<ThreadQueues> find(DWORD threadId);

private:
    void wake() noexcept;
    const DWORD threadId_;
    const std::uint64_t threadSerial_;
    bw::bm::utils::UniqueFd wakeFd_;
    std::mutex lock_;  // guards the members below
    std::deque<MSG> messages_;
    bool quitPosted_ = false;
    int quitCode_ = 0;
    std::deque<ApcFunction> apcs_;
};

}  // namespace bw::platform::detail
