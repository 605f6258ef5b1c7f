#pragma once
// The per-thread run loop: window messages, up to 63 waitable handles, and queued asynchronous
// calls, each dispatched to its handler on the thread that owns the loop.
//
// Work reaches a loop from other threads as asynchronous calls queued to its thread (they run
// inside the loop's wait), by signalling a registered handle, or by posting a message to a window
// of the thread. `WinRunLoop::poster()` gives other threads a copyable handle for the first:
//
//     auto poster = WinRunLoop::current().poster();          // on the loop's thread
//     std::thread([poster] { poster.post([] { ... }); });    // runs on the loop's thread
//
// A program marks its main thread's loop with `makeMain()`; code that has no poster of its own
// (a failed rollback report, for example) uses `WinRunLoop::postToMain`.
//
// The poster is the loop's task runner (common/TaskRunner.h): code that only needs "run this
// there" takes a TaskRunner and works the same with the background worker.
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "common/TaskRunner.h"
#include "platform/Handle.h"
#include "platform/MessageQueue.h"

namespace BW::Winsupport {

using bw::platform::DWORD;
using bw::platform::HANDLE;
using bw::platform::MSG;

// A copyable way to queue calls to one loop's thread from any thread. The thread is told by its
// serial number (platform/Process.h), not only by its id, which a later thread may get again.
class RunLoopPoster final : public bw::bm::utils::TaskRunner {
public:
    RunLoopPoster() = default;
    RunLoopPoster(DWORD threadId, std::uint64_t threadSerial) : threadId_(threadId), threadSerial_(threadSerial) {}
    // Only the id is known: the poster reaches whichever thread has it now.
    explicit RunLoopPoster(DWORD threadId) : threadId_(threadId) {}
    RunLoopPoster(const RunLoopPoster&) = default;
    RunLoopPoster& operator=(const RunLoopPoster&) = default;
    // Queues `fn` to run on the loop's thread inside its next wait. False when that thread has
    // ended (or the poster is empty); `fn` is then dropped.
    bool post(Task fn) const override;
    // True on the loop's thread. Makes no queue for the calling thread.
    bool isCurrent() const override;
    DWORD threadId() const noexcept { return threadId_; }
    explicit operator bool() const noexcept { return threadId_ != 0; }

private:
    DWORD threadId_ = 0;
    std::uint64_t threadSerial_ = 0;  // 0: not known
};

class WinRunLoop {
public:
    using Callback = std::function<void(HANDLE, bool)>;
    static constexpr std::size_t kMaxHandles = 63;

    // Becomes the calling thread's loop; throws std::runtime_error when the thread has one.
    WinRunLoop();
    ~WinRunLoop();
    WinRunLoop(const WinRunLoop&) = delete;
    WinRunLoop& operator=(const WinRunLoop&) = delete;

    static WinRunLoop& current();
    static WinRunLoop* currentOrNull() noexcept;

    void addHandle(HANDLE handle, Callback callback);
    void removeHandle(HANDLE handle);
    // One wait and at most one dispatch; false when the wait itself failed.
    bool waitOnce();
    // Runs until WM_QUIT or a filter result with bit 1; returns the message's wParam.
    int run();

    RunLoopPoster poster() const { return RunLoopPoster(ownerThread_, ownerSerial_); }
    DWORD ownerThread() const noexcept { return ownerThread_; }

    // Marks this loop as the process's main loop until it is destroyed.
    void makeMain();
    // Queues `fn` to the main loop's thread; false when no main loop is marked.
    static bool postToMain(bw::bm::utils::TaskRunner::Task fn);
    static std::optional<RunLoopPoster> mainPoster();

    // Called for every message before translation and dispatch: bit 0 handled (not dispatched),
    // bit 1 stop after this message. Assigned directly by the loop's owner.
    std::function<unsigned int(MSG*)> messageFilter;

private:
    struct Entry {
        HANDLE handle;
        Callback callback;
    };
    std::vector<Entry> entries_;
    std::vector<HANDLE> waitArray_;
    bool waitArrayStale_ = false;
    DWORD ownerThread_ = 0;
    std::uint64_t ownerSerial_ = 0;
};

}  // namespace BW::Winsupport
