#pragma once
// The two message sets of the tray-agent connection, one message per connection message.
//
// Each set is a variant; an alternative's position is its index on the wire. The bytes are those
// of a header-less binary archive: variant tracking flag (1 byte), class version (4), object id
// (4), index (4, signed), the alternative's tracking flag (1) and class version (4), then its
// fields. Integers are little-endian, a bool is one byte (0 or 1), a string is a 4-byte length
// and its bytes. Decoding throws boost::archive::archive_exception: "class version ..." for a
// version above 0, "unsupported version" for an index past the last alternative, "input stream
// error" for missing bytes, a bool other than 0 or 1 and a length beyond the message; a page
// request that is not JSON throws the JSON parser's error. Bytes after a message are ignored.
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include <boost/variant.hpp>

#include "ipc/messages/UIActivationContext.h"

namespace bw::bm::ipc {

// From the core program to the user-interface program.
namespace messages_uiapp {

// The user-interface program's exit code when its browser ended without being asked: the window
// went away unasked, which the core program answers.
inline constexpr int kUIExitBrowserEnded = 3;
// Its exit code when its browser could not be started (also after a second try): no window came,
// which the core program tells the person.
inline constexpr int kUIExitBrowserNotStarted = 4;

struct idle {
    bool operator==(const idle&) const = default;
};
struct activate {
    uidata::UIActivationContext context;
    bool operator==(const activate&) const = default;
};
struct resize_window {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::uint32_t value = 0;  // passed through from the page, unused by the user interface
    bool operator==(const resize_window&) const = default;
};
struct request_exit {
    std::int32_t code = 0;
    bool operator==(const request_exit&) const = default;
};
struct window_size_limit {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::uint32_t kind = 0;  // 0 minimum size, 1 maximum size
    bool operator==(const window_size_limit&) const = default;
};
struct active_hostapps {
    std::string text;
    bool operator==(const active_hostapps&) const = default;
};
struct open_in_browser {
    bool flag = false;
    bool operator==(const open_in_browser&) const = default;
};
struct navigate_to_page {
    std::string pageRequest;  // compact JSON text
    bool operator==(const navigate_to_page&) const = default;
};

using Message = boost::variant<idle, activate, resize_window, request_exit, window_size_limit, active_hostapps,
                               open_in_browser, navigate_to_page>;

// Throws nlohmann's type_error when a page request holds text that is not UTF-8.
// The printed form: the alternative's name and " {}".
std::ostream& operator<<(std::ostream& out, const idle&);
std::ostream& operator<<(std::ostream& out, const activate&);
std::ostream& operator<<(std::ostream& out, const resize_window&);
std::ostream& operator<<(std::ostream& out, const request_exit&);
std::ostream& operator<<(std::ostream& out, const window_size_limit&);
std::ostream& operator<<(std::ostream& out, const active_hostapps&);
std::ostream& operator<<(std::ostream& out, const open_in_browser&);
std::ostream& operator<<(std::ostream& out, const navigate_to_page&);

std::vector<char> encode(const Message& message);
Message decode(const void* data, std::size_t size);

}  // namespace messages_uiapp

// From the user-interface program to the core program.
namespace messages_tray_agent {

struct idle {
    bool operator==(const idle&) const = default;
};
// Its browser has started: the window comes.
struct ui_started {
    bool operator==(const ui_started&) const = default;
};
struct activate_instance {
    bool operator==(const activate_instance&) const = default;
};
struct ui_request {
    bool operator==(const ui_request&) const = default;
};
struct request_active_hostapps {
    bool operator==(const request_active_hostapps&) const = default;
};
struct request_open_in_browser {
    bool flag = false;
    bool operator==(const request_open_in_browser&) const = default;
};
// The program cannot go on (its display cannot be opened, its browser did not start, ...): why,
// in words, before it ends.
struct ui_failed {
    std::string reason;
    bool operator==(const ui_failed&) const = default;
};

using Message = boost::variant<idle, ui_started, activate_instance, ui_request, request_active_hostapps,
                               request_open_in_browser, ui_failed>;

// The printed form: the alternative's name and " {}".
std::ostream& operator<<(std::ostream& out, const idle&);
std::ostream& operator<<(std::ostream& out, const ui_started&);
std::ostream& operator<<(std::ostream& out, const activate_instance&);
std::ostream& operator<<(std::ostream& out, const ui_request&);
std::ostream& operator<<(std::ostream& out, const request_active_hostapps&);
std::ostream& operator<<(std::ostream& out, const request_open_in_browser&);
std::ostream& operator<<(std::ostream& out, const ui_failed&);

std::vector<char> encode(const Message& message);
Message decode(const void* data, std::size_t size);

}  // namespace messages_tray_agent

}  // namespace bw::bm::ipc
