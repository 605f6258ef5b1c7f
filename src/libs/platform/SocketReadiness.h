#pragma once
// A waitable kernel object over a set of socket descriptors, so that one run-loop slot serves a
// server socket and all its connections.
//
// Keeps: a HANDLE that a wait (and so WinRunLoop::addHandle) accepts; it is signalled while any
// descriptor of the set is ready, like a manual-reset event that nobody has to reset.
// Differs: no Windows object is like it; its owner asks which descriptors are ready with
// `collect` and acts on them on its own thread. A one-shot timer in the same set lets the owner
// retry later without a second handle.
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <sys/epoll.h>

#include "common/UniqueFd.h"
#include "platform/Handle.h"
#include "platform/KernelObject.h"

namespace bw::platform {

class SocketReadiness final : public detail::KernelObject {
public:
    enum Events : unsigned {
        Readable = 1u,
        Writable = 2u,
        Hangup = 4u,  // the peer closed or the descriptor failed; reported even when not asked
    };

    struct Ready {
        std::uint64_t token = 0;
        unsigned events = 0;
    };

    // A new, empty set and its handle (the handle table holds a reference; close the handle with
    // closeHandle). Throws Win32Error.
    static std::pair<HANDLE, std::shared_ptr<SocketReadiness>> create();

    detail::ObjectType type() const noexcept override { return detail::ObjectType::Other; }
    void pollFds(std::vector<pollfd>& out) const override;
    // Signalled while a descriptor is ready. The ready list it reads is kept for the next
    // `collect`, so that a wake-up costs one look at the set, not two; until then the set stays
    // signalled, even when the owner has meanwhile read what was there.
    detail::Acquire tryAcquire() override;

    // Watches `fd` for `events` (level-triggered), reporting it with `token`. False with the last
    // error set on failure.
    bool add(int fd, unsigned events, std::uint64_t token);
    bool modify(int fd, unsigned events, std::uint64_t token);
    // Stops watching `fd` (do it before closing the descriptor).
    bool remove(int fd);

    // Makes the set's timer now, so that arming it later needs no new descriptor (it may be
    // needed when descriptors have run out). False with the last error set on failure.
    bool prepareTimer();
    // Arms the set's one-shot timer: after `milliseconds` it is reported ready with `token` until
    // it is armed again or cancelled. False with the last error set on failure.
    bool armTimer(std::uint64_t token, unsigned milliseconds);
    void cancelTimer();

    // The descriptors ready now (at most 64), without waiting. A fired timer is reported once
    // and then disarmed. The owner acts on them before it waits again.
    std::vector<Ready> collect();

private:
    SocketReadiness() = default;
    // Fills pending_ from the set when it is empty; true when something is ready.
    bool fetch();

    bw::bm::utils::UniqueFd epoll_;
    bw::bm::utils::UniqueFd timer_;
    std::uint64_t timerToken_ = 0;
    std::vector<epoll_event> pending_;  // read by tryAcquire, handed out by collect
};

}  // namespace bw::platform
