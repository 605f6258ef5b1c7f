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

#include "common/UniqueFd.h"
#include "platform/Handle.h"

namespace bw::platform {

class SocketReadiness final : public KernelObject {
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

    ObjectType type() const noexcept override { return ObjectType::Other; }
    void pollFds(std::vector<pollfd>& out) const override;
    // Signalled while a descriptor is ready; nothing is consumed.
    Acquire tryAcquire() override;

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

    // The descriptors ready now (at most `max`), without waiting. A fired timer is reported once
    // and then disarmed.
    std::vector<Ready> collect(std::size_t max = 64);

private:
    SocketReadiness() = default;
    bw::bm::utils::UniqueFd epoll_;
    bw::bm::utils::UniqueFd timer_;
    std::uint64_t timerToken_ = 0;
};

}  // namespace bw::platform
