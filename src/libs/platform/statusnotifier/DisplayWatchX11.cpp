/*
 * Holds an XCB connection open only to notice its end. watchX11Display makes the connection and an
 * eventfd and hands both to an XcbDisplayWatch, whose thread sleeps in poll on the two descriptors
 * until the server goes or the destructor writes to the eventfd.
 */
#include "platform/statusnotifier/DisplayWatch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <utility>

namespace bw::platform {

namespace {

// XCB rather than Xlib: Xlib ends the whole process when its connection breaks.
class XcbDisplayWatch final : public X11DisplayWatch {
public:
    XcbDisplayWatch(xcb_connection_t* connection, int stopFd, std::function<void()> onGone)
            : connection_(connection), stopFd_(stopFd), onGone_(std::move(onGone)) {
        thread_ = std::thread([this] { watch(); });
    }
    ~XcbDisplayWatch() override {
        const std::uint64_t one = 1;
        // Wakes the thread out of its endless poll. The descriptor and the connection are released
        // only after the join, since watch() uses them until then.
        while (::write(stopFd_, &one, sizeof one) < 0 && errno == EINTR) {}
        thread_.join();
        ::close(stopFd_);
        xcb_disconnect(connection_);
    }
    XcbDisplayWatch(const XcbDisplayWatch&) = delete;
    XcbDisplayWatch& operator=(const XcbDisplayWatch&) = delete;

private:
    void watch() {
        pollfd fds[2] = {{xcb_get_file_descriptor(connection_), POLLIN, 0}, {stopFd_, POLLIN, 0}};
        for (;;) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Looked at before the connection, so that a watch being destroyed does not call
            // onGone_ even if the server goes at the same moment.
            if (fds[1].revents != 0) return;
            // No events were asked for; whatever comes is read and dropped, so that the end of
            // the connection is seen.
            while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) std::free(event);
            // Reading is what sets the error state once the server has closed its end; poll only
            // tells that the descriptor is ready.
            if (xcb_connection_has_error(connection_) != 0) {
                onGone_();
                return;
            }
        }
    }

    xcb_connection_t* connection_;
    int stopFd_;
    std::function<void()> onGone_;
    std::thread thread_;
};

}  // namespace

std::unique_ptr<X11DisplayWatch> watchX11Display(const std::string& display, std::function<void()> onGone,
                                                 std::string* whyNot) {
    xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(connection) != 0) {
        // xcb_connect returns a connection object even on failure, and that one has to be released
        // too.
        xcb_disconnect(connection);
        if (whyNot) *whyNot = "the X display \"" + display + "\" cannot be opened";
        return nullptr;
    }
    const int stopFd = ::eventfd(0, EFD_CLOEXEC);
    if (stopFd < 0) {
        xcb_disconnect(connection);
        if (whyNot) *whyNot = "no event descriptor for the watch of the X display";
        return nullptr;
    }
    return std::make_unique<XcbDisplayWatch>(connection, stopFd, std::move(onGone));
}

}  // namespace bw::platform
