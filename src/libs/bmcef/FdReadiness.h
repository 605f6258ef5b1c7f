#pragma once
// A waitable handle that is signalled while a descriptor is readable (or at its end), so that a
// WinRunLoop can watch a pipe, a socket or a process descriptor beside its other handles.
// Level-triggered: it stays signalled until the data is read. The descriptor stays the caller's.
#include <cstddef>
#include <memory>
#include <string_view>
#include <thread>

#include "platform/Handle.h"

namespace bw::bmcef::detail {

// Throws Win32Error when the handle cannot be made.
bw::platform::UniqueHandle makeReadableHandle(int fd);

// Call on each wake-up of such a handle: takes what it reported, so that it is signalled again
// only while the descriptor is still readable. Without it the handle stays signalled for good and
// a run loop never gets to the handles after it.
void settleReadable(bw::platform::HANDLE handle);

// Writes all of `data` to a stream socket, waiting while it is full; false when the peer is gone.
bool sendAll(int fd, std::string_view data);

// Writes to a stream socket on a thread of its own, so that a peer that stops reading never holds
// the thread that writes (the UI thread): `write` queues and returns at once. Messages go out
// whole and in order. The descriptor stays the caller's and must outlive the writer.
class SocketWriter {
public:
    static constexpr std::size_t kMaxQueued = 64u << 20;
    explicit SocketWriter(int fd, std::size_t maxQueued = kMaxQueued);
    // What was not written yet is dropped.
    ~SocketWriter();
    SocketWriter(const SocketWriter&) = delete;
    SocketWriter& operator=(const SocketWriter&) = delete;

    // Queues `data`; false (nothing queued) when the peer is gone, or when it would bring what
    // waits above the limit, as a peer that reads nothing for that long never catches up.
    bool write(std::string_view data);
    // Bytes queued and not yet written.
    std::size_t queued() const;

private:
    struct State;
    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace bw::bmcef::detail
