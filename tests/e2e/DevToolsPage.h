#pragma once
// A page of the browser the user-interface program runs, reached the way a person's hands reach
// it: its text and elements are read, and it is clicked and typed into with DevTools input events
// (Input.dispatchMouseEvent, Input.insertText, Input.dispatchKeyEvent). Nothing here calls the
// page's bridge objects. The browser listens on a DevTools port of its own choosing (port 0), which
// it writes to DevToolsActivePort in its profile folder.
//
//     auto page = DevToolsPage::open(profile, [&](const std::string& url) { return url.starts_with(origin); });
//     page->click("#signin");
//     ASSERT_TRUE(page->waitFor("!!document.querySelector('.shell')", 60s));
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace bw::test {

class DevToolsPage {
public:
    // Waits (up to `timeout`) for the browser's port file in `profile` and for a page target whose
    // URL `wanted` accepts, and connects to it. Throws std::runtime_error at the time-out.
    static std::unique_ptr<DevToolsPage> open(const std::filesystem::path& profile,
                                              const std::function<bool(const std::string& url)>& wanted,
                                              std::chrono::milliseconds timeout);
    ~DevToolsPage();
    DevToolsPage(const DevToolsPage&) = delete;
    DevToolsPage& operator=(const DevToolsPage&) = delete;

    // One DevTools command; its "result". Throws std::runtime_error for an error answer, a closed
    // connection or no answer within `timeout`.
    nlohmann::json call(const std::string& method, const nlohmann::json& params = nlohmann::json::object(),
                        std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // The value of a JavaScript expression that reads the page (returned by value; null for
    // undefined). Throws when the expression throws.
    nlohmann::json evaluate(const std::string& expression);
    // Polls `expression` until it is truthy; false at the time-out.
    bool waitFor(const std::string& expression, std::chrono::milliseconds timeout);
    // The page's visible text.
    std::string text();
    std::string url();

    // A left click in the middle of the first element that `selector` finds, once it is there,
    // visible and enabled (waited for up to a minute), after scrolling it into view. Throws when
    // there is no such element. `whileHeld` runs between the button's press and its release.
    void click(const std::string& selector, const std::function<void()>& whileHeld = {});
    // One mouse event at (x, y): "mouseMoved", or "mousePressed" and "mouseReleased" of the left button.
    void mouse(const std::string& type, double x, double y);
    // Clicks the element, selects what it holds and types `text` in its place.
    void type(const std::string& selector, const std::string& text);
    // A key press with the DevTools key name ("ArrowDown", "Enter", "Tab").
    void press(const std::string& key);

private:
    struct Connection;
    explicit DevToolsPage(std::unique_ptr<Connection> connection);
    std::unique_ptr<Connection> connection_;
    int nextId_ = 1;
};

// The JavaScript text of a string, for building expressions.
std::string jsString(const std::string& text);

}  // namespace bw::test
