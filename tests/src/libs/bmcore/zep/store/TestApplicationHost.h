#pragma once
// A host for store tests: one worker thread that runs queued units in queue order (a test can hold
// the worker, or drop what is queued), transactions from a real coordinator in a folder of the
// test's, and host-application variables looked up by the requirement "host.id".
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "bmcore/transactional/Coordinator.h"
#include "bmcore/zep/store/ApplicationHost.h"
#include "common/UniqueFunction.h"

namespace bw::test {

class TestApplicationHost {
public:
    // "host.id" value to the variables of that host application.
    using HostVariableTable = std::map<std::string, std::map<std::string, std::string>>;

    // The journal folder is made private by the coordinator.
    explicit TestApplicationHost(std::filesystem::path journalFolder, HostVariableTable variables = {},
                                 const bm::transactional::ActorLoaderList& loaders = {});
    // Lets a running unit finish, then drops the queued ones unrun.
    ~TestApplicationHost();
    TestApplicationHost(const TestApplicationHost&) = delete;
    TestApplicationHost& operator=(const TestApplicationHost&) = delete;

    // The callables refer to this object, which must outlive whatever holds them.
    bm::zep::ApplicationHost host();

    bm::transactional::Coordinator& coordinator() noexcept { return coordinator_; }

    // While held the worker starts no unit; queued units wait.
    void hold();
    void release();
    // Destroys the queued units unrun (their futures get broken_promise); returns how many.
    std::size_t dropQueued();

    std::size_t queued() const;
    std::size_t ran() const;
    std::thread::id workerId() const noexcept { return worker_.get_id(); }
    // Waits until at least `count` units are queued, or until nothing is queued or running.
    bool waitQueued(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    bool waitIdle(std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

private:
    void push(bm::functional::unique_function<void()> unit);
    std::map<std::string, std::string> variablesFor(const bm::zep::Requirements& requirements) const;
    void run();

    bm::transactional::Coordinator coordinator_;
    const HostVariableTable variables_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::deque<bm::functional::unique_function<void()>> queue_;
    bool held_ = false;
    bool running_ = false;
    bool stopping_ = false;
    std::size_t ran_ = 0;
    std::thread worker_;  // last: starts when the rest is ready
};

}  // namespace bw::test
