/*
 * Renders a core-program message as text by visiting the variant: the overload for the held type
 * writes its form into a string stream owned by the caller. The received line is the same text
 * behind a fixed prefix, so the two forms cannot drift apart.
 */
#include "BrindleManagerNext/BrindleManagerUI/TrayMessageText.h"

#include <sstream>

namespace bw::bm {

namespace {

namespace traytext_msg = ipc::messages_uiapp;

// There is no catch-all overload, so a type added to the variant needs its own here before this
// compiles.
struct TrayTextPrinter : boost::static_visitor<void> {
    // Held by reference, so the stream must outlive the visitor; it also lets the const call
    // operators write to it.
    std::ostringstream& out;
    explicit TrayTextPrinter(std::ostringstream& stream) : out(stream) {}

    void operator()(const traytext_msg::idle&) const { out << "idle {}"; }
    void operator()(const traytext_msg::activate& m) const {
        const uidata::UIActivationContext& c = m.context;
        // The flag is printed as 1 or 0, and both coordinates are printed even when it is 0.
        out << "activate { use loc: " << (c.hasLocation ? 1 : 0) << "; loc_x: " << c.x << "; loc_y: " << c.y
            << "; page_request: " << c.pageRequest.dump() << " };";
    }
    void operator()(const traytext_msg::resize_window& m) const {
        out << "resize_window { " << m.width << ", " << m.height << ", " << m.value << "}";
    }
    void operator()(const traytext_msg::request_exit& m) const { out << "request_exit { " << m.code << " }"; }
    void operator()(const traytext_msg::window_size_limit& m) const {
        out << "window_size_limit { " << m.width << ", " << m.height << ", " << m.kind << "}";
    }
    void operator()(const traytext_msg::active_hostapps& m) const { out << "active_hostapps { " << m.text << " }"; }
    void operator()(const traytext_msg::open_in_browser&) const { out << "open_in_browser {}"; }
    void operator()(const traytext_msg::navigate_to_page& m) const {
        out << "navigate_to_page { json: \"" << m.pageRequest << "\" }";
    }
};

}  // namespace

std::string uiMessagePrintedForm(const ipc::messages_uiapp::Message& message) {
    std::ostringstream out;
    // The printer is a temporary that lives until the visit ends; the text stays in the local
    // stream.
    boost::apply_visitor(TrayTextPrinter(out), message);
    return out.str();
}

std::string uiMessageReceivedLine(const ipc::messages_uiapp::Message& message) {
    return "[ UI ] MESSAGE received: " + uiMessagePrintedForm(message);
}

}  // namespace bw::bm
