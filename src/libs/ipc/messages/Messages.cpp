/*
 * Turns the two message sets into bytes and back, without the archive classes themselves. Writer
 * appends primitive values and headers to a buffer; Reader takes them off in the same order and
 * checks the remaining length before each read. Both encode functions write the variant header,
 * the alternative's header and then its fields, and the decode functions mirror them. The order of
 * the fields, the name tables and the case numbers must therefore change together with the
 * variants.
 */
#include "ipc/messages/Messages.h"

#include "common/JsonParse.h"

#include <boost/archive/archive_exception.hpp>
#include <cstring>
#include <limits>
#include <ostream>

namespace bw::bm::ipc {

namespace {

using boost::archive::archive_exception;

class Writer {
public:
    void byte(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
    void u32(std::uint32_t v) {
        // Lowest byte first whatever the machine's own order: 0x12345678 becomes 78 56 34 12.
        for (int i = 0; i < 4; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xffu));
    }
    void i32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }
    void boolean(bool v) { byte(v ? 1 : 0); }
    void string(const std::string& s) {
        // The length prefix has 4 bytes, so a longer text is refused rather than written with a
        // cut-off length.
        if (s.size() > std::numeric_limits<std::uint32_t>::max()) {
            throw archive_exception(archive_exception::output_stream_error);
        }
        u32(static_cast<std::uint32_t>(s.size()));
        out_.insert(out_.end(), s.begin(), s.end());
    }
    // Tracking flag and class version of an untracked structure.
    void objectHeader() {
        byte(0);
        u32(0);
    }
    // Writes 13 bytes: flag 1, version 4, object id 4 and index 4. With the 5 bytes of
    // objectHeader, a message without fields takes 18 bytes.
    void variantHeader(int which) {
        byte(1);  // the variant type is tracked
        u32(0);   // its class version
        u32(0);   // object id of the first object of the archive
        i32(which);
    }
    // Moves the buffer out and leaves the writer empty, so it is the last call on a writer.
    std::vector<char> take() { return std::move(out_); }

private:
    std::vector<char> out_;
};

// Reads from the caller's memory without owning it, so that memory must stay valid while the
// reader is used. p_ and left_ move together: left_ is the number of bytes from p_ to the end.
class Reader {
public:
    Reader(const void* data, std::size_t size) : p_(static_cast<const unsigned char*>(data)), left_(size) {}

    std::uint8_t byte() {
        need(1);
        --left_;
        return *p_++;
    }
    std::uint32_t u32() {
        need(4);
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(p_[i]) << (8 * i);
        p_ += 4;
        left_ -= 4;
        return v;
    }
    std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
    // Loading any other byte into a bool would be undefined: refuse it.
    bool boolean() {
        std::uint8_t v = byte();
        if (v > 1) throw archive_exception(archive_exception::input_stream_error, "invalid bool value");
        return v == 1;
    }
    // The length comes from the message and is checked against what is left: a length of 10 with 4
    // bytes remaining throws. The result is a copy and may contain zero bytes.
    std::string string() {
        std::uint32_t n = u32();
        need(n);  // before allocating anything
        std::string s(reinterpret_cast<const char*>(p_), n);
        p_ += n;
        left_ -= n;
        return s;
    }
    // Accepts a tracked object as well, although Writer marks structures as untracked; the object
    // id is then present and has to be skipped to reach the fields.
    void objectHeader(const char* className) {
        bool tracked = boolean();
        version(className);
        if (tracked) u32();  // object id
    }
    // The index of the alternative, or -1 for a negative one (the value then stays idle).
    int variantHeader(int last) {
        bool tracked = boolean();
        version("boost::variant");
        if (tracked) u32();  // object id
        std::int32_t which = i32();
        // The upper bound makes the result usable as an index into the name table; callers handle
        // -1 before they look up a name.
        if (which > last) throw archive_exception(archive_exception::unsupported_version);
        return which < 0 ? -1 : which;
    }

private:
    // Compares sizes instead of advancing the pointer, so a huge length cannot move it past the
    // end.
    void need(std::size_t n) const {
        if (left_ < n) throw archive_exception(archive_exception::input_stream_error);
    }
    void version(const char* className) {
        if (u32() > 0) throw archive_exception(archive_exception::unsupported_class_version, className);
    }

    const unsigned char* p_;
    std::size_t left_;
};

}  // namespace

namespace messages_uiapp {

namespace {

// Writes only the fields of the alternative, after encode has written both headers. Each overload
// must keep the order in which decode reads. An alternative without an overload does not compile.
struct Encoder : boost::static_visitor<void> {
    Writer& w;
    explicit Encoder(Writer& writer) : w(writer) {}
    void operator()(const idle&) const {}
    void operator()(const activate& m) const {
        const auto& c = m.context;
        // The context is a structure of its own and so has its own header. With a null page
        // request the text is "null", and the whole message takes 18 + 5 + 13 + 4 = 40 bytes.
        w.objectHeader();
        w.boolean(c.hasLocation);
        w.i32(c.x);
        w.i32(c.y);
        // Indent -1 gives compact text; strict makes text that is not UTF-8 throw instead of being
        // replaced.
        w.string(c.pageRequest.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict));
    }
    void operator()(const resize_window& m) const {
        w.i32(m.width);
        w.i32(m.height);
        w.u32(m.value);
    }
    void operator()(const request_exit& m) const { w.i32(m.code); }
    void operator()(const window_size_limit& m) const {
        w.i32(m.width);
        w.i32(m.height);
        w.u32(m.kind);
    }
    void operator()(const active_hostapps& m) const { w.string(m.text); }
    void operator()(const open_in_browser& m) const { w.boolean(m.flag); }
    void operator()(const navigate_to_page& m) const { w.string(m.pageRequest); }
};

// Indexed by the variant's position, so the order must match Message. Reader names the entry when
// it refuses a class version.
const char* const kNames[] = {"idle",
                              "activate",
                              "resize_window",
                              "request_exit",
                              "window_size_limit",
                              "active_hostapps",
                              "open_in_browser",
                              "navigate_to_page"};

}  // namespace

std::vector<char> encode(const Message& message) {
    Writer w;
    w.variantHeader(message.which());
    w.objectHeader();
    boost::apply_visitor(Encoder(w), message);
    return w.take();
}

Message decode(const void* data, std::size_t size) {
    Reader r(data, size);
    // 7 is the index of the last alternative and must grow when one is added.
    int which = r.variantHeader(7);
    // A negative index ends decoding here; no alternative's header or fields are read.
    if (which < 0) return idle{};
    r.objectHeader(kNames[which]);
    switch (which) {
        case 0: return idle{};
        case 1: {
            // Fields are read in separate statements, which fixes their order to the one Encoder
            // wrote.
            activate m;
            r.objectHeader("uidata::UIActivationContext");
            m.context.hasLocation = r.boolean();
            m.context.x = r.i32();
            m.context.y = r.i32();
            m.context.pageRequest = utils::parseJson(r.string());
            return m;
        }
        case 2: {
            resize_window m;
            m.width = r.i32();
            m.height = r.i32();
            m.value = r.u32();
            return m;
        }
        case 3: return request_exit{r.i32()};
        case 4: {
            window_size_limit m;
            m.width = r.i32();
            m.height = r.i32();
            m.kind = r.u32();
            return m;
        }
        case 5: return active_hostapps{r.string()};
        case 6: return open_in_browser{r.boolean()};
        // Only 7 can arrive here, since variantHeader has refused anything larger.
        default: return navigate_to_page{r.string()};
    }
}

// The printed forms leave out field values, also for alternatives that have some.
std::ostream& operator<<(std::ostream& out, const idle&) { return out << "idle {}"; }
std::ostream& operator<<(std::ostream& out, const activate&) { return out << "activate {}"; }
std::ostream& operator<<(std::ostream& out, const resize_window&) { return out << "resize_window {}"; }
std::ostream& operator<<(std::ostream& out, const request_exit&) { return out << "request_exit {}"; }
std::ostream& operator<<(std::ostream& out, const window_size_limit&) { return out << "window_size_limit {}"; }
std::ostream& operator<<(std::ostream& out, const active_hostapps&) { return out << "active_hostapps {}"; }
std::ostream& operator<<(std::ostream& out, const open_in_browser&) { return out << "open_in_browser {}"; }
std::ostream& operator<<(std::ostream& out, const navigate_to_page&) { return out << "navigate_to_page {}"; }

}  // namespace messages_uiapp

namespace messages_tray_agent {

namespace {
// Same order as this set's Message, whose last index is 6.
const char* const kNames[] = {
    "idle",     "ui_started", "activate_instance", "ui_request", "request_active_hostapps", "request_open_in_browser",
    "ui_failed"};
}  // namespace

std::vector<char> encode(const Message& message) {
    Writer w;
    w.variantHeader(message.which());
    w.objectHeader();
    // The pointer form of get gives null unless the message holds that type, so at most one of the
    // two lines writes. The other alternatives have no fields and stay at 18 bytes; a ui_failed
    // with the reason "no display" takes 18 + 4 + 10 = 32.
    if (const auto* m = boost::get<request_open_in_browser>(&message)) w.boolean(m->flag);
    if (const auto* m = boost::get<ui_failed>(&message)) w.string(m->reason);
    return w.take();
}

// Works like the decode of the other set, with its own names and limit. The two sets share index
// numbers, and the bytes do not say which set they belong to: index 1 is activate there and
// ui_started here. The caller must pick the decoder by the direction of the message.
Message decode(const void* data, std::size_t size) {
    Reader r(data, size);
    int which = r.variantHeader(6);
    if (which < 0) return idle{};
    r.objectHeader(kNames[which]);
    switch (which) {
        case 0: return idle{};
        case 1: return ui_started{};
        case 2: return activate_instance{};
        case 3: return ui_request{};
        case 4: return request_active_hostapps{};
        case 5: return request_open_in_browser{r.boolean()};
        default: return ui_failed{r.string()};
    }
}

std::ostream& operator<<(std::ostream& out, const idle&) { return out << "idle {}"; }
std::ostream& operator<<(std::ostream& out, const ui_started&) { return out << "ui_started {}"; }
std::ostream& operator<<(std::ostream& out, const activate_instance&) { return out << "activate_instance {}"; }
std::ostream& operator<<(std::ostream& out, const ui_request&) { return out << "ui_request {}"; }
std::ostream& operator<<(std::ostream& out, const request_active_hostapps&) {
    return out << "request_active_hostapps {}";
}
std::ostream& operator<<(std::ostream& out, const request_open_in_browser&) {
    return out << "request_open_in_browser {}";
}
std::ostream& operator<<(std::ostream& out, const ui_failed&) { return out << "ui_failed {}"; }

}  // namespace messages_tray_agent

}  // namespace bw::bm::ipc
