/*
 * Connects descriptors to the run loop's handles and writes to stream sockets. makeReadableHandle
 * ties a handle to a set that watches the descriptor, and settleReadable later finds that set by
 * the handle's value in a map guarded by a mutex. sendAll writes on the calling thread, while
 * SocketWriter passes messages to a thread of its own through a locked queue. Both sides of the
 * writer share one State, which holds the queue, the bytes waiting and the stop and broken flags;
 * once a send fails, every later write is refused.
 */
#include "bmcef/FdReadiness.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include "common/UniqueFd.h"
#include "platform/SocketReadiness.h"
#include "platform/Win32Error.h"

namespace bw::bmcef::detail {

namespace bp = bw::platform;

namespace {

std::mutex g_readableLock;
// Weak, so that an entry here never prolongs the life of a set; expired entries stay until the
// next makeReadableHandle removes them.
std::map<bp::HANDLE, std::weak_ptr<bp::SocketReadiness>> g_readableSets;

}  // namespace

bp::UniqueHandle makeReadableHandle(int fd) {
    auto [handle, set] = bp::SocketReadiness::create();
    // Owned before the descriptor is added, so that the throw below does not leak the handle.
    bp::UniqueHandle owned(handle);
    if (!set->add(fd, bp::SocketReadiness::Readable, 0))
        bp::throwWin32("Cannot watch a descriptor", bp::getLastError());
    std::lock_guard g(g_readableLock);
    // Sets of closed handles go; a handle value may come back for a new set.
    for (auto it = g_readableSets.begin(); it != g_readableSets.end();)
        it = it->second.expired() ? g_readableSets.erase(it) : std::next(it);
    g_readableSets[handle] = set;
    return owned;
}

void settleReadable(bp::HANDLE handle) {
    // Only the lookup is done under the lock. The shared pointer keeps the set alive while collect
    // runs outside it, and a handle without a live set is ignored.
    std::shared_ptr<bp::SocketReadiness> set;
    {
        std::lock_guard g(g_readableLock);
        const auto it = g_readableSets.find(handle);
        if (it != g_readableSets.end()) set = it->second.lock();
    }
    if (set) set->collect();
}

bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                // The result of poll is not needed: send is tried again once there is room or
                // after one second, so a full socket is retried without an overall limit.
                pollfd p{fd, POLLOUT, 0};
                ::poll(&p, 1, 1000);
                continue;
            }
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

struct SocketWriter::State {
    int fd = -1;
    std::size_t max = 0;
    bw::bm::utils::UniqueFd stop;  // an eventfd: readable once the writer goes
    mutable std::mutex lock;       // guards the members below
    std::condition_variable changed;
    std::deque<std::string> queue;
    // Counts the message being sent too, although it has already left the queue, until its send
    // has finished.
    std::size_t bytes = 0;
    bool stopping = false;
    bool broken = false;
};

SocketWriter::SocketWriter(int fd, std::size_t maxQueued) : state_(std::make_shared<State>()) {
    state_->fd = fd;
    state_->max = maxQueued;
    state_->stop.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!state_->stop) throw std::system_error(errno, std::generic_category(), "Cannot make the writer's wake-up");
    thread_ = std::thread([state = state_] {
        // Sends one message whole; false when the peer is gone or the writer stops meanwhile.
        const auto sendWhole = [&state](std::string_view data) {
            while (!data.empty()) {
                // MSG_DONTWAIT keeps send from blocking whatever the descriptor's mode, so that
                // the thread waits only in the poll below, which the stop event can end.
                const ssize_t n = ::send(state->fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n >= 0) {
                    data.remove_prefix(static_cast<std::size_t>(n));
                    continue;
                }
                if (errno == EINTR) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
                pollfd waits[2] = {{state->fd, POLLOUT, 0}, {state->stop.get(), POLLIN, 0}};
                if (::poll(waits, 2, -1) < 0 && errno != EINTR) return false;
                if (waits[1].revents != 0) return false;
            }
            return true;
        };
        for (;;) {
            std::string message;
            {
                std::unique_lock g(state->lock);
                state->changed.wait(g, [&] { return state->stopping || !state->queue.empty(); });
                if (state->stopping) return;
                message = std::move(state->queue.front());
                state->queue.pop_front();
            }
            const bool sent = sendWhole(message);
            std::lock_guard g(state->lock);
            state->bytes -= message.size();
            if (!sent) {
                state->broken = true;
                state->queue.clear();
                state->bytes = 0;
                return;
            }
        }
    });
}

// The thread may be asleep on the condition variable or in poll, and each needs its own wake-up:
// the notify for one, the eventfd for the other. After the join nothing uses the descriptor any
// more.
SocketWriter::~SocketWriter() {
    {
        std::lock_guard g(state_->lock);
        state_->stopping = true;
    }
    state_->changed.notify_all();
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto woken = ::write(state_->stop.get(), &one, sizeof one);
    thread_.join();
}

bool SocketWriter::write(std::string_view data) {
    {
        std::lock_guard g(state_->lock);
        // The min keeps the unsigned subtraction from wrapping. With a limit of 100 and 70 bytes
        // waiting, a message of 30 is taken and one of 31 is refused.
        if (state_->broken || state_->stopping || data.size() > state_->max - std::min(state_->max, state_->bytes))
            return false;
        state_->queue.emplace_back(data);
        state_->bytes += data.size();
    }
    state_->changed.notify_one();
    return true;
}

std::size_t SocketWriter::queued() const {
    std::lock_guard g(state_->lock);
    return state_->bytes;
}

}  // namespace bw::bmcef::detail
