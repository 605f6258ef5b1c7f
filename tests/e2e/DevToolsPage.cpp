/*
 * Drives a browser page through the DevTools protocol: an HTTP request lists the targets, and a
 * WebSocket to the chosen one carries JSON commands. open makes the connection; after that,
 * reading and input alike go through call, which sends one numbered command and reads until the
 * answer with that number arrives. Reads of the page pass through evaluate, and clicks and keys
 * become input commands. The socket and the id counter are shared without a lock, so a page
 * belongs to one thread at a time.
 */
#include "DevToolsPage.h"

#include <httplib.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

namespace bw::test {

namespace {

namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace asio = boost::asio;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Only the leading number is read. A missing or still empty file gives nullopt, which makes open
// try again in its next round.
std::optional<int> devtoolsActivePort(const fs::path& profile) {
    std::ifstream in(profile / "DevToolsActivePort");
    int port = 0;
    if (in >> port && port > 0) return port;
    return std::nullopt;
}

}  // namespace

// Defined here so that the header needs no Boost. io comes before ws because the stream is built
// on it and must be destroyed first.
struct DevToolsPage::Connection {
    asio::io_context io;
    beast::websocket::stream<beast::tcp_stream> ws{io};
};

DevToolsPage::DevToolsPage(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}

// Closes the TCP socket without the WebSocket closing handshake, so teardown does not wait for an
// answer from a browser that may have ended.
DevToolsPage::~DevToolsPage() {
    try {
        beast::error_code ec;
        beast::get_lowest_layer(connection_->ws).socket().close(ec);
    } catch (...) {}
}

// A round without a port, an HTTP answer or a wanted page sleeps 100 ms and starts over, reading
// the port file again. Errors while connecting or in the handshake are thrown at once instead. The
// deadline is checked after a round, so even a zero timeout makes one attempt.
std::unique_ptr<DevToolsPage> DevToolsPage::open(const fs::path& profile,
                                                 const std::function<bool(const std::string&)>& wanted,
                                                 std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::string seen;
    for (;;) {
        if (const auto port = devtoolsActivePort(profile)) {
            httplib::Client http("127.0.0.1", *port);
            http.set_connection_timeout(5);
            http.set_read_timeout(10);
            if (auto answer = http.Get("/json/list"); answer && answer->status == 200) {
                // Parsing without exceptions turns a malformed body into a value that is not an
                // array, and the loop below then has nothing to visit.
                const json targets = json::parse(answer->body, nullptr, false);
                seen = answer->body;
                for (const auto& target : targets.is_array() ? targets : json::array()) {
                    if (target.value("type", "") != "page" || !wanted(target.value("url", ""))) continue;
                    const std::string address = target.value("webSocketDebuggerUrl", "");
                    const auto path = address.find('/', address.find("//") + 2);
                    if (path == std::string::npos) continue;
                    auto connection = std::make_unique<Connection>();
                    asio::ip::tcp::resolver resolver(connection->io);
                    beast::get_lowest_layer(connection->ws)
                        .connect(resolver.resolve("127.0.0.1", std::to_string(*port)));
                    connection->ws.handshake("127.0.0.1:" + std::to_string(*port), address.substr(path));
                    // Allows answers of up to 64 MiB; a message over the limit ends the read with
                    // an error.
                    connection->ws.read_message_max(64 << 20);
                    std::unique_ptr<DevToolsPage> page(new DevToolsPage(std::move(connection)));
                    // Keys reach the focused element even while no window manager gives the window focus.
                    page->call("Emulation.setFocusEmulationEnabled", {{"enabled", true}});
                    return page;
                }
            }
        }
        if (Clock::now() > deadline)
            throw std::runtime_error("no browser page to drive in " + profile.string() + "; targets: " + seen);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

json DevToolsPage::call(const std::string& method, const json& params, std::chrono::milliseconds timeout) {
    const int id = nextId_++;
    auto& ws = connection_->ws;
    ws.text(true);
    beast::error_code written;
    ws.write(asio::buffer(json{{"id", id}, {"method", method}, {"params", params}}.dump()), written);
    if (written)
        throw std::runtime_error("DevTools: " + method + ": the page's connection is gone (" + written.message() + ")");
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        beast::flat_buffer buffer;
        bool done = false;
        beast::error_code error;
        // The read is asynchronous only so that it can have a deadline: run_until below returns
        // when the handler has run or the time is up.
        ws.async_read(buffer, [&](beast::error_code e, std::size_t) {
            error = e;
            done = true;
        });
        // An io_context that ran out of work stays stopped, and would return at once without this
        // restart.
        connection_->io.restart();
        connection_->io.run_until(deadline);
        if (!done) {
            // The pending handler refers to buffer, done and error in this stack frame, so the
            // cancelled read must finish before the throw leaves it.
            beast::get_lowest_layer(ws).cancel();
            connection_->io.restart();
            connection_->io.run();
            throw std::runtime_error("DevTools: no answer to " + method);
        }
        if (error) throw std::runtime_error("DevTools: " + method + ": " + error.message());
        const json message = json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
        // Events carry no id and read as 0, which matches no command because ids start at 1.
        // Skipping them does not extend the deadline.
        if (!message.is_object() || message.value("id", 0) != id) continue;  // an event
        if (message.contains("error")) throw std::runtime_error("DevTools: " + method + ": " + message["error"].dump());
        return message.value("result", json::object());
    }
}

// A script error arrives as a successful answer with exceptionDetails, so call does not throw for
// it and the check is made here. A promise is awaited, and its settled value is returned.
json DevToolsPage::evaluate(const std::string& expression) {
    const json result =
        call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}});
    if (result.contains("exceptionDetails"))
        throw std::runtime_error("the page threw: " + result["exceptionDetails"].dump() +
                                 "\nexpression: " + expression);
    return result.value("result", json::object()).value("value", json());
}

// The parentheses put the whole expression under the negations: a || b is sent as !!(a || b),
// giving a plain boolean even for an element. A runtime_error counts as not yet true. One poll may
// last as long as call's own timeout, so false can come later than asked.
bool DevToolsPage::waitFor(const std::string& expression, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        try {
            const json value = evaluate("!!(" + expression + ")");
            if (value.is_boolean() && value.get<bool>()) return true;
        } catch (const std::runtime_error&) {
            // A navigation can replace the context between two polls.
        }
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

std::string DevToolsPage::text() {
    const json value = evaluate("document.body ? document.body.innerText : ''");
    return value.is_string() ? value.get<std::string>() : std::string();
}

std::string DevToolsPage::url() {
    const json value = evaluate("location.href");
    return value.is_string() ? value.get<std::string>() : std::string();
}

void DevToolsPage::click(const std::string& selector, const std::function<void()>& whileHeld) {
    // As a person waits until the button is there.
    waitFor("(() => { const e = document.querySelector(" + jsString(selector) +
                "); return e && !e.disabled && e.getClientRects().length > 0; })()",
            std::chrono::seconds(60));
    // Measured after scrolling, since mouse events take viewport coordinates. A box at x 100 with
    // width 40 is clicked at 120.
    const json box =
        evaluate("(() => { const e = document.querySelector(" + jsString(selector) +
                 "); if (!e) return null; e.scrollIntoView({block: 'center'});"
                 " const r = e.getBoundingClientRect();"
                 " return r.width > 0 && r.height > 0 ? {x: r.x + r.width / 2, y: r.y + r.height / 2} : null;"
                 " })()");
    if (!box.is_object()) throw std::runtime_error("nothing to click at " + selector);
    const double x = box["x"].get<double>(), y = box["y"].get<double>();
    mouse("mouseMoved", x, y);
    mouse("mousePressed", x, y);
    if (whileHeld) whileHeld();
    mouse("mouseReleased", x, y);
}

void DevToolsPage::mouse(const std::string& type, double x, double y) {
    json event = {{"type", type}, {"x", x}, {"y", y}};
    if (type == "mousePressed" || type == "mouseReleased") {
        event["button"] = "left";
        // buttons tells what is held after the event: 1 for the left button on the press, 0 once
        // it is released.
        event["buttons"] = type == "mousePressed" ? 1 : 0;
        event["clickCount"] = 1;
    }
    call("Input.dispatchMouseEvent", event);
}

// The click gives the field the focus that Input.insertText writes to. The element must have a
// select method, as input and textarea do; otherwise evaluate throws.
void DevToolsPage::type(const std::string& selector, const std::string& text) {
    click(selector);
    // What the field holds is selected, as a triple click would, so that the typed text replaces it.
    evaluate("document.querySelector(" + jsString(selector) + ").select()");
    call("Input.insertText", {{"text", text}});
}

// The name is sent as both key and code, which are equal for the keys in this table. A letter
// would need more than a new entry, since its code differs from its key (a and KeyA).
void DevToolsPage::press(const std::string& key) {
    static const std::map<std::string, int> codes = {
        {"ArrowDown", 40}, {"ArrowUp", 38}, {"Enter", 13}, {"Tab", 9}, {"Escape", 27}};
    const auto it = codes.find(key);
    if (it == codes.end()) throw std::invalid_argument("no key code for " + key);
    // Enter types a character as well: a button acts on that, not on the key going down.
    json down = {{"type", "rawKeyDown"}, {"key", key}, {"code", key}, {"windowsVirtualKeyCode", it->second}};
    if (key == "Enter") {
        down["type"] = "keyDown";
        down["text"] = "\r";
    }
    call("Input.dispatchKeyEvent", down);
    call("Input.dispatchKeyEvent",
         {{"type", "keyUp"}, {"key", key}, {"code", key}, {"windowsVirtualKeyCode", it->second}});
}

// A JSON string is also a JavaScript literal, so quotes and backslashes in a selector arrive
// escaped and cannot end the literal early. Text that is not valid UTF-8 makes dump throw.
std::string jsString(const std::string& text) { return json(text).dump(); }

}  // namespace bw::test
