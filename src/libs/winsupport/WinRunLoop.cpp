/*
 * Runs a thread's event loop, which waits at once for registered handles, window messages and
 * asynchronous calls. run alternates waitOnce, which calls back for a signalled handle, with
 * taking one message from the queue. A thread-local pointer ties a loop to its thread, while the
 * main loop and its poster are shared between threads under g_mainLock. A RunLoopPoster sends work
 * to a loop's thread as an asynchronous call, which runs during the alertable wait.
 */
#include "winsupport/WinRunLoop.h"

#include <stdexcept>

#include "common/Mutex.h"
#include "platform/Process.h"
#include "platform/Synch.h"
#include "platform/Wait.h"

namespace BW::Winsupport {

namespace bp = bw::platform;

namespace {

thread_local WinRunLoop* t_current = nullptr;

bw::Mutex g_mainLock;
std::optional<RunLoopPoster> g_main BM_GUARDED_BY(g_mainLock);
const WinRunLoop* g_mainLoop BM_GUARDED_BY(g_mainLock) = nullptr;

// QS_ALLINPUT | QS_TOUCH | QS_POINTER and MWMO_INPUTAVAILABLE | MWMO_ALERTABLE.
constexpr DWORD kWakeMask = 0x1CFF;
// MWMO_INPUTAVAILABLE also wakes the wait for input that was already queued, which run needs
// because it takes only one message per round. MWMO_ALERTABLE lets posted tasks run.
constexpr DWORD kWaitFlags = 6;

}  // namespace

bool RunLoopPoster::post(Task fn) const {
    if (threadId_ == 0) return false;
    if (threadSerial_ != 0) return bp::queueUserApc(std::move(fn), threadId_, threadSerial_);
    return bp::queueUserApc(std::move(fn), threadId_);
}

bool RunLoopPoster::isCurrent() const {
    // A nonzero serial decides alone; the thread id is compared only without one.
    if (threadSerial_ != 0) return threadSerial_ == bp::currentThreadSerial();
    return threadId_ != 0 && threadId_ == static_cast<DWORD>(bp::currentThreadId());
}

WinRunLoop::WinRunLoop() {
    // Throwing before t_current is set leaves the thread's existing loop registered.
    if (t_current) throw std::runtime_error("A thread may only have one WinRunLoop object");
    ownerThread_ = bp::getCurrentThreadId();
    ownerSerial_ = bp::currentThreadSerial();
    t_current = this;
}

WinRunLoop::~WinRunLoop() {
    // The pointer is thread-local, so the loop must be destroyed on the thread that constructed
    // it.
    t_current = nullptr;
    bw::MutexLock g(g_mainLock);
    // Another loop may have become main since, and its registration must stay.
    if (g_mainLoop == this) {
        g_mainLoop = nullptr;
        g_main.reset();
    }
}

WinRunLoop& WinRunLoop::current() {
    if (!t_current) throw std::runtime_error("The current thread has no WinRunLoop object associated with it");
    return *t_current;
}

WinRunLoop* WinRunLoop::currentOrNull() noexcept { return t_current; }

void WinRunLoop::addHandle(HANDLE handle, Callback callback) {
    if (entries_.size() >= kMaxHandles) throw std::runtime_error("WinRunLoop exceeded the limit on waitable handles");
    waitArrayStale_ = true;
    for (const auto& e : entries_) {
        if (e.handle == handle) throw std::runtime_error("WinRunLoop is already monitoring the supplied handle");
    }
    entries_.push_back({handle, std::move(callback)});
}

void WinRunLoop::removeHandle(HANDLE handle) {
    // Entries and wait array must keep the same order and length, since waitOnce uses the wait
    // result as an index into both.
    waitArrayStale_ = true;
    std::erase_if(entries_, [handle](const Entry& e) { return e.handle == handle; });
}

bool WinRunLoop::waitOnce() {
    if (waitArrayStale_) {
        waitArray_.clear();
        for (const auto& e : entries_) waitArray_.push_back(e.handle);
        waitArrayStale_ = false;
    }
    const auto n = static_cast<DWORD>(waitArray_.size());
    DWORD r = bp::msgWaitForMultipleObjectsEx(n, n ? waitArray_.data() : nullptr, bp::INFINITE, kWakeMask, kWaitFlags);
    if (r == bp::WAIT_FAILED) return false;
    bool abandoned = false;
    DWORD index;
    // With three handles, a result of 1 means entry 1 was signalled, and WAIT_ABANDONED_0 + 1
    // means the same entry was abandoned by its owner.
    if (r < n) {
        index = r;
    } else if (r >= bp::WAIT_ABANDONED_0 && r < bp::WAIT_ABANDONED_0 + n) {
        index = r - bp::WAIT_ABANDONED_0;
        abandoned = true;
    } else {
        return true;  // input waiting, or asynchronous calls ran
    }
    // A copy, so that a callback that removes its own entry keeps running.
    Callback callback = entries_[index].callback;
    // The handle is copied as well, because the callback may add or remove entries and so
    // invalidate references into them.
    HANDLE handle = entries_[index].handle;
    callback(handle, abandoned);
    return true;
}

int WinRunLoop::run() {
    for (;;) {
        waitOnce();
        MSG msg;
        if (!bp::peekMessage(&msg, nullptr, 0, 0, bp::PM_REMOVE)) continue;
        unsigned int filtered = 0;
        if (messageFilter) filtered = messageFilter(&msg);
        // Bit 0 of the filter's result skips dispatching and bit 1 ends the loop: 2 dispatches the
        // message and then returns, while 3 returns without dispatching.
        if (!(filtered & 1u)) {
            bp::translateMessage(&msg);
            bp::dispatchMessage(&msg);
        }
        if (msg.message == bp::WM_QUIT || (filtered & 2u)) return static_cast<int>(msg.wParam);
    }
}

void WinRunLoop::makeMain() {
    bw::MutexLock g(g_mainLock);
    g_mainLoop = this;
    g_main = poster();
}

bool WinRunLoop::postToMain(bw::bm::utils::TaskRunner::Task fn) {
    // mainPoster returns a copy and releases the lock, so post runs without holding g_mainLock.
    // Without a main loop the result is false.
    std::optional<RunLoopPoster> p = mainPoster();
    return p && p->post(std::move(fn));
}

std::optional<RunLoopPoster> WinRunLoop::mainPoster() {
    bw::MutexLock g(g_mainLock);
    return g_main;
}

}  // namespace BW::Winsupport
