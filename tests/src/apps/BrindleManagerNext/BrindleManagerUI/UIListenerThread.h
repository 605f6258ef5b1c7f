#pragma once
// One listening endpoint served on a thread with its own run loop: the stand-ins for the core
// program and for its bridge stand on it.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "ipc/Listener.h"
#include "winsupport/WinRunLoop.h"

namespace bw::test {

class UIListenerThread {
public:
    // Listens on `endpoint` for `delegate` before it returns; throws std::runtime_error
    // ("<what>: <reason>") when the endpoint cannot be made.
    UIListenerThread(const std::string& endpoint, bw::bm::ipc::Listener::Delegate* delegate, const std::string& what);
    // Ends the loop; the listener and its connections go with it.
    ~UIListenerThread();
    UIListenerThread(const UIListenerThread&) = delete;
    UIListenerThread& operator=(const UIListenerThread&) = delete;

    // Runs `fn` on the loop's thread; false once the loop has ended.
    bool post(std::function<void()> fn);
    // On the loop's thread: stops listening.
    void closeListener() { listener_.reset(); }

private:
    std::thread thread_;
    BW::Winsupport::RunLoopPoster poster_;
    std::unique_ptr<bw::bm::ipc::Listener> listener_;  // loop thread only
    std::mutex mutex_;
    std::condition_variable started_;
    bool ready_ = false;
    std::string error_;
};

}  // namespace bw::test
