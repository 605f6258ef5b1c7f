#include "bmcef/FdReadiness.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include <iterator>
#include <map>
#include <memory>
#include <mutex>

#include "platform/SocketReadiness.h"
#include "platform/Win32Error.h"

namespace bw::bmcef::detail {

namespace bp = bw::platform;

namespace {

std::mutex g_readableLock;
std::map<bp::HANDLE, std::weak_ptr<bp::SocketReadiness>> g_readableSets;

}  // namespace

bp::UniqueHandle makeReadableHandle(int fd) {
    auto [handle, set] = bp::SocketReadiness::create();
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

}  // namespace bw::bmcef::detail
