#pragma once
// A server endpoint: accepts clients on a name and keeps the connections its delegate wants.
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <utility>

#include "ipc/Connection.h"

namespace bw::bm::ipc {

class Listener {
public:
    class Delegate {
    public:
        virtual ~Delegate() = default;
        // A client connected: give the connection its delegate and tag and return true to keep
        // it; false closes it.
        virtual bool ListenerConnectionAccepted(Listener* listener, Connection* connection) = 0;
        // A kept connection has ended (after its ConnectionClosed); it is destroyed right after.
        virtual void ListenerClosed(Listener* listener, Connection* connection) = 0;
    };

    // Destroying a listener closes every connection without calling any delegate.
    virtual ~Listener() = default;

    // The kept connections, oldest first (the delegate may read the list).
    virtual const std::list<std::unique_ptr<Connection>>& connections() const = 0;

    // Listens on `name` with the calling thread's WinRunLoop. The code is always 0; failures
    // throw: BW::Winsupport::APIException "Unable to create a named pipe" (231 when a live server
    // of this user holds the name, 5 when the socket belongs to someone else or something else
    // is in the way), "Cannot create an Event object"; std::runtime_error without a run loop.
    static std::pair<int, std::unique_ptr<Listener>> create(const std::string& name, Delegate* delegate);
};

// The listener's connection whose tag holds the std::uint64_t `id`; connections with an empty tag
// or a tag of another type are skipped. Null when none matches.
Connection* findConnectionById(const Listener* listener, std::uint64_t id);

// 1, 2, 3, ... for the whole process; never the same value twice, from any thread.
std::uint64_t nextConnectionId();

}  // namespace bw::bm::ipc
