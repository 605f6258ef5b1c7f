#include "bmcore/schedule/ActionScheduler.h"

#include "common/OwnedThreads.h"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <future>
#include <thread>

namespace bw::bm {

struct ActionScheduler::Impl {
    // One thread: a job posted from the worker goes to the thread's private queue, which joins the
    // shared queue only when the running job returns, so jobs queued meanwhile by others go first.
    boost::asio::thread_pool pool{1};
    std::atomic<std::thread::id> worker{};
    // Set first thing in the destructor: the worker starts no job after it.
    std::atomic<bool> stopping{false};
};

ActionScheduler::ActionScheduler() : impl_(std::make_shared<Impl>()) {
    // Learn the worker's id so that the destructor can tell whether it runs on it.
    auto started = std::make_shared<std::promise<void>>();
    auto ready = started->get_future();
    boost::asio::post(impl_->pool, [impl = impl_.get(), started] {
        impl->worker = std::this_thread::get_id();
        started->set_value();
    });
    ready.wait();
}

ActionScheduler::~ActionScheduler() {
    impl_->stopping = true;
    impl_->pool.stop();
    if (std::this_thread::get_id() != impl_->worker.load()) {
        impl_->pool.join();
        impl_.reset();  // drops the queued jobs unrun
        return;
    }
    // Destroyed by the job running on the worker: the worker cannot wait for itself, and the pool
    // must outlive the job. An owned thread waits for the worker to end, then drops the rest.
    bool handedOver = false;
    try {
        handedOver = utils::startOwnedThread([impl = impl_] { impl->pool.join(); });
    } catch (...) {}
    // No thread for the wait (the process is ending): the stopped pool stays until the process ends.
    if (!handedOver) static_cast<void>(new std::shared_ptr<Impl>(std::move(impl_)));
}

void ActionScheduler::stopTakingJobs() noexcept { impl_->stopping = true; }

bool ActionScheduler::post(Task task) const {
    if (impl_->stopping) return false;
    boost::asio::post(impl_->pool, [impl = impl_.get(), task = std::move(task)]() mutable {
        if (!impl->stopping) task();
    });
    return true;
}

bool ActionScheduler::isCurrent() const { return std::this_thread::get_id() == impl_->worker.load(); }

}  // namespace bw::bm
