/*
 * Creates the listener on the very thread that runs its loop, and holds the constructor back until
 * that thread reports success or an error. Later calls reach the loop through the poster, and the
 * destructor posts a quit and joins.
 */
#include "UIListenerThread.h"

#include <stdexcept>

#include "platform/MessageQueue.h"

namespace bw::test {

UIListenerThread::UIListenerThread(const std::string& endpoint, bw::bm::ipc::Listener::Delegate* delegate,
                                   const std::string& what) {
    thread_ = std::thread([this, endpoint, delegate] {
        BW::Winsupport::WinRunLoop loop;
        std::string error;
        try {
            listener_ = bw::bm::ipc::Listener::create(endpoint, delegate).second;
        } catch (const std::exception& e) {
            error = e.what();
        }
        {
            std::lock_guard lock(mutex_);
            error_ = error;
            poster_ = loop.poster();
            ready_ = true;
        }
        started_.notify_all();
        // Without a listener the loop is not entered, so the thread ends at once and the
        // constructor can join it.
        if (listener_) loop.run();
        // Released here because the listener belongs to this thread and must go before loop does.
        listener_.reset();
    });
    std::unique_lock lock(mutex_);
    started_.wait(lock, [this] { return ready_; });
    if (!error_.empty()) {
        lock.unlock();
        // Joined before the throw: this class's destructor does not run for a failed constructor,
        // and destroying a joinable std::thread ends the process.
        thread_.join();
        throw std::runtime_error(what + ": " + error_);
    }
}

UIListenerThread::~UIListenerThread() {
    poster_.post([] { bw::platform::postQuitMessage(0); });
    thread_.join();
}

bool UIListenerThread::post(std::function<void()> fn) { return poster_.post(std::move(fn)); }

}  // namespace bw::test
