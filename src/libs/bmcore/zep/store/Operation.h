#pragma once
// What one store operation is and how it reports: its identity (EventSource), the progress events
// it sends to the caller's listener through an Emitter, and the handle the caller gets back at once.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/thread/future.hpp>

namespace bw::bm::zep {

// Shared by every emitter, event and running-list entry of one operation.
struct EventSource {
    EventSource() = default;
    EventSource(std::string asyncId, std::string triggerName)
            : async_id(std::move(asyncId)), trigger(std::move(triggerName)) {}

    std::string async_id;
    std::optional<std::int64_t> instance_id;
    std::optional<std::string> resource_package_id;
    std::string trigger;  // "Make", "Push", "Fetch", "Preview", "Install", "Pull", "Remove" or "Check"

    friend bool operator==(const EventSource&, const EventSource&) = default;
};

struct Progress {
    std::string step;
    std::int64_t current = 0;
    std::int64_t total = 0;

    friend bool operator==(const Progress&, const Progress&) = default;
};

template <class T>
struct Event {
    std::shared_ptr<EventSource> source;
    T value;
};

// May be stored empty, but not called empty. Its result is not used.
using Listener = std::function<bool(Event<Progress>)>;

class Emitter {
public:
    Emitter(std::shared_ptr<EventSource> source, const Listener& listener);

    // Calls the listener on this thread; an empty listener throws std::bad_function_call and an
    // exception of the listener reaches the caller. After close() (on any copy) nothing is sent.
    // Emits of several threads reach the listener one at a time.
    void emit(const Progress& progress) const;

    // Ends the operation's events on every copy: an emit running on another thread finishes
    // first, later ones are dropped. The store closes an operation's emitter before its result
    // is handed over, so that the listener hears nothing after the result (a service's late
    // report included).
    void close() const;

    const std::shared_ptr<EventSource>& source() const noexcept { return source_; }
    const Listener& listener() const noexcept { return listener_; }

private:
    struct Gate;

    Listener listener_;
    std::shared_ptr<EventSource> source_;
    std::shared_ptr<Gate> gate_;  // shared by the copies
};

// The caller's view of a queued operation: its id at once, its result (or failure) later.
template <class T>
struct AsyncHandle {
    std::string async_id;
    boost::future<T> future;
};

}  // namespace bw::bm::zep
