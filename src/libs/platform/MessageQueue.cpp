/*
 * Gives threads a message queue and a queue of deferred calls, both signalled through one eventfd
 * per thread. ThreadQueues::current() makes the calling thread's queues on first use; a
 * thread-local slot owns them and a registry lists them by thread id, so that other threads can
 * post. A window ties an id to a procedure and its owning thread: a post goes from window to
 * thread to queue, getMessage or peekMessage takes it out there, and dispatchMessage runs the
 * procedure.
 */
#include "platform/MessageQueue.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <unordered_map>

#include "platform/Process.h"
#include "platform/Synch.h"
#include "platform/ThreadQueues.h"
#include "platform/Win32Error.h"

namespace bw::platform {

namespace detail {

namespace {

struct Registry {
    std::mutex lock;  // guards `threads`
    // Weak, so that the registry does not keep a thread's queues alive after the thread ended.
    std::unordered_map<DWORD, std::weak_ptr<ThreadQueues>> threads;
};

Registry& registry() {
    // Deliberately not destroyed: a ThreadSlot destructor may still lock it while the process
    // shuts down.
    static auto* r = new Registry;  // outlives every thread's queues
    return *r;
}

// Owns the calling thread's queues and removes them from the registry when the thread ends.
struct ThreadSlot {
    std::shared_ptr<ThreadQueues> queues;
    ~ThreadSlot() {
        if (!queues) return;
        auto& r = registry();
        std::lock_guard g(r.lock);
        r.threads.erase(queues->threadId());
    }
};

thread_local ThreadSlot t_slot;

DWORD tickCount() {
    using namespace std::chrono;
    // The cast keeps only what fits a DWORD, so the value wraps around; compare two ticks by their
    // unsigned difference.
    return static_cast<DWORD>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace

ThreadQueues::ThreadQueues(DWORD threadId) : threadId_(threadId), threadSerial_(currentThreadSerial()) {
    wakeFd_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wakeFd_) throwErrno("Cannot create the queue of a thread", errno);
}

ThreadQueues::~ThreadQueues() = default;

void ThreadQueues::wake() noexcept {
    std::uint64_t one = 1;
    // EAGAIN means the counter is already huge: the reader is awake anyway.
    [[maybe_unused]] auto n = ::write(wakeFd_.get(), &one, sizeof one);
}

void ThreadQueues::drainWake() noexcept {
    std::uint64_t v;
    // One read returns the whole counter and resets it to 0, so three posts make a single wake-up.
    // The descriptor is non-blocking, so reading an unsignalled one returns at once.
    [[maybe_unused]] auto n = ::read(wakeFd_.get(), &v, sizeof v);
}

// Returning does not promise a matching message: queued calls signal the same descriptor, and a
// count may remain from a message already taken. Callers look at the queue again in a loop.
void ThreadQueues::waitForPost() noexcept {
    pollfd p{wakeFd_.get(), POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {}
    drainWake();
}

void ThreadQueues::postMessage(const MSG& msg) {
    {
        std::lock_guard g(lock_);
        messages_.push_back(msg);
    }
    // Signals after the message is in the queue, so a thread that wakes up finds it. A post that
    // lands between the reader's look and its poll leaves the counter set, and the poll returns at
    // once.
    wake();
}

void ThreadQueues::postQuit(int exitCode) {
    {
        std::lock_guard g(lock_);
        // Quit is a flag, not a queued message: a second call before it is taken only replaces the
        // exit code.
        quitPosted_ = true;
        quitCode_ = exitCode;
    }
    wake();
}

// Takes the oldest message that passes both filters and leaves those it skips in their order.
// Without `remove` the message, or the quit flag, stays for the next call.
bool ThreadQueues::takeMessage(MSG* out, HWND hwnd, UINT filterMin, UINT filterMax, bool remove) {
    std::lock_guard g(lock_);
    auto matches = [&](const MSG& m) {
        if (hwnd && m.hwnd != hwnd) return false;
        if (filterMin == 0 && filterMax == 0) return true;
        return m.message >= filterMin && m.message <= filterMax;
    };
    for (auto it = messages_.begin(); it != messages_.end(); ++it) {
        if (!matches(*it)) continue;
        *out = *it;
        if (remove) messages_.erase(it);
        return true;
    }
    // WM_QUIT comes once the queue holds nothing else the caller would take.
    if (quitPosted_ && (filterMin == 0 && filterMax == 0 ? true : (WM_QUIT >= filterMin && WM_QUIT <= filterMax))) {
        *out = MSG{};
        out->message = WM_QUIT;
        // Widened with its sign first, so that an exit code of -1 reads back as -1 when cast to
        // int.
        out->wParam = static_cast<WPARAM>(static_cast<std::intptr_t>(quitCode_));
        out->time = tickCount();
        if (remove) quitPosted_ = false;
        return true;
    }
    return false;
}

bool ThreadQueues::hasInput() {
    std::lock_guard g(lock_);
    return !messages_.empty() || quitPosted_;
}

void ThreadQueues::queueApc(ApcFunction fn) {
    {
        std::lock_guard g(lock_);
        apcs_.push_back(std::move(fn));
    }
    wake();
}

bool ThreadQueues::hasApcs() {
    std::lock_guard g(lock_);
    return !apcs_.empty();
}

bool ThreadQueues::runApcs() {
    std::size_t count;
    {
        std::lock_guard g(lock_);
        count = apcs_.size();
    }
    bool ran = false;
    // Calls queued while these run wait for the next alertable wait, as on Windows.
    for (std::size_t i = 0; i < count; ++i) {
        ApcFunction fn;
        {
            std::lock_guard g(lock_);
            // A call may itself run this function and use up the rest, so the count taken above
            // can be too high.
            if (apcs_.empty()) break;
            fn = std::move(apcs_.front());
            apcs_.pop_front();
        }
        ran = true;
        // Runs without the lock, so the call may post or queue to its own thread. If the first of
        // two calls queues a third, the count is still 2 and the third stays.
        if (fn) fn();
    }
    return ran;
}

ThreadQueues& ThreadQueues::current() {
    if (!t_slot.queues) {
        auto q = std::make_shared<ThreadQueues>(static_cast<DWORD>(currentThreadId()));
        {
            auto& r = registry();
            std::lock_guard g(r.lock);
            r.threads[q->threadId()] = q;
        }
        t_slot.queues = std::move(q);
    }
    return *t_slot.queues;
}

std::shared_ptr<ThreadQueues> ThreadQueues::find(DWORD threadId) {
    auto& r = registry();
    std::lock_guard g(r.lock);
    auto it = r.threads.find(threadId);
    if (it == r.threads.end()) return nullptr;
    // The caller gets shared ownership, so the queues last through its post even if the thread
    // ends meanwhile; null if they are already gone.
    return it->second.lock();
}

}  // namespace detail

namespace {

struct Window {
    DWORD threadId;
    WindowProc proc;
};

struct WindowTable {
    std::mutex lock;  // guards everything below
    std::unordered_map<std::uintptr_t, std::shared_ptr<Window>> windows;
    // Ids run 0x10000, 0x10002 and so on. They are not handed out again after destroyWindow, so an
    // old handle does not reach a newer window, and null stays free to mean no window.
    std::uintptr_t next = 0x10000;
};

WindowTable& windows() {
    static auto* t = new WindowTable;
    return *t;
}

std::shared_ptr<Window> findWindow(HWND hwnd) {
    auto& t = windows();
    std::lock_guard g(t.lock);
    auto it = t.windows.find(reinterpret_cast<std::uintptr_t>(hwnd));
    return it == t.windows.end() ? nullptr : it->second;
}

DWORD nowTicks() {
    using namespace std::chrono;
    return static_cast<DWORD>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace

DWORD getCurrentThreadId() { return detail::ThreadQueues::current().threadId(); }

HWND createWindow(WindowProc proc) {
    // getCurrentThreadId() also creates the thread's queues, so posts to the new window find one.
    auto w = std::make_shared<Window>(Window{getCurrentThreadId(), std::move(proc)});
    auto& t = windows();
    std::lock_guard g(t.lock);
    std::uintptr_t id = t.next;
    t.next += 2;
    t.windows.emplace(id, std::move(w));
    return reinterpret_cast<HWND>(id);
}

bool destroyWindow(HWND hwnd) {
    // Declared before the lock guard and so destroyed after it: what the procedure owns is
    // released with the table unlocked and may call window functions itself.
    std::shared_ptr<Window> gone;
    auto& t = windows();
    std::lock_guard g(t.lock);
    auto it = t.windows.find(reinterpret_cast<std::uintptr_t>(hwnd));
    if (it == t.windows.end()) {
        setLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    gone = std::move(it->second);
    // Messages already queued for the window stay there; dispatchMessage answers them with 0.
    t.windows.erase(it);
    return true;
}

bool isWindow(HWND hwnd) { return findWindow(hwnd) != nullptr; }

DWORD getWindowThreadId(HWND hwnd) {
    auto w = findWindow(hwnd);
    return w ? w->threadId : 0;
}

namespace {
bool postToThread(DWORD threadId, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    auto q = detail::ThreadQueues::find(threadId);
    if (!q) {
        setLastError(ERROR_INVALID_THREAD_ID);
        return false;
    }
    MSG m;
    m.hwnd = hwnd;
    m.message = message;
    m.wParam = wParam;
    m.lParam = lParam;
    m.time = nowTicks();
    q->postMessage(m);
    return true;
}
}  // namespace

bool postThreadMessage(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) {
    return postToThread(threadId, nullptr, message, wParam, lParam);
}

bool postMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    // Asking for the own id creates the queues first, so this post has a queue to go to.
    if (!hwnd) return postThreadMessage(getCurrentThreadId(), message, wParam, lParam);
    auto w = findWindow(hwnd);
    if (!w) {
        setLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    return postToThread(w->threadId, hwnd, message, wParam, lParam);
}

void postQuitMessage(int exitCode) { detail::ThreadQueues::current().postQuit(exitCode); }

bool peekMessage(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeFlags) {
    if (!msg) return false;
    return detail::ThreadQueues::current().takeMessage(msg, hwnd, filterMin, filterMax, (removeFlags & PM_REMOVE) != 0);
}

int getMessage(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax) {
    if (!msg) {
        setLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    auto& q = detail::ThreadQueues::current();
    // Sleeps until a new post: messages the filter leaves in the queue must not wake it.
    while (!q.takeMessage(msg, hwnd, filterMin, filterMax, true)) q.waitForPost();
    return msg->message == WM_QUIT ? 0 : 1;
}

LRESULT dispatchMessage(const MSG* msg) {
    if (!msg || !msg->hwnd) return 0;
    auto w = findWindow(msg->hwnd);
    if (!w || w->threadId != getCurrentThreadId() || !w->proc) return 0;
    // `w` keeps the procedure alive even when it destroys its own window during the call.
    return w->proc(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

bool translateMessage(const MSG*) { return false; }

bool queueUserApc(ApcFunction fn, DWORD threadId) {
    auto q = detail::ThreadQueues::find(threadId);
    if (!q) {
        setLastError(ERROR_INVALID_THREAD_ID);
        return false;
    }
    q->queueApc(std::move(fn));
    return true;
}

bool queueUserApc(ApcFunction fn, DWORD threadId, std::uint64_t threadSerial) {
    auto q = detail::ThreadQueues::find(threadId);
    // The kernel reuses thread ids, so an equal id may belong to a newer thread; the serial tells
    // them apart.
    if (!q || q->threadSerial() != threadSerial) {
        setLastError(ERROR_INVALID_THREAD_ID);
        return false;
    }
    q->queueApc(std::move(fn));
    return true;
}

}  // namespace bw::platform
