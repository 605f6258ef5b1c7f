/*
 * Takes the place of the real window and browser with objects that write each call into a shared
 * StandInRecord as a line of text. Another thread can wait on that record or count its lines,
 * which is why it has a mutex and a condition variable. The window still owns a platform handle,
 * so close and session messages reach the application as usual. The browser closes in two posted
 * steps on the run loop, and the last one ends that loop.
 */
#include "BrindleManagerNext/BrindleManagerUI/StandInWindow.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <utility>

#include "BrindleManagerNext/BrindleManagerUI/UIApplication.h"
#include "bmcore/logging/Log.h"
#include "winsupport/WinRunLoop.h"

namespace bw::bm {

void StandInRecord::add(std::string event) {
    LOG(info) << "Stand-in window: " << event;
    {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }
    // Notified after the lock is released, so a woken waiter can take the mutex at once.
    changed_.notify_all();
}

// Returns a copy made under the lock, so the caller can read it while events are still being
// added.
std::vector<std::string> StandInRecord::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

int StandInRecord::count(const std::string& event) const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count(events_.begin(), events_.end(), event));
}

// Counts from the start of the record, not from the call: a wait for a second "hide" needs a count
// of 2. It returns at once when the count is already reached, and false on timeout.
bool StandInRecord::waitFor(const std::string& event, int count, int timeoutMs) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return std::count(events_.begin(), events_.end(), event) >= count; });
}

StandInWindow::StandInWindow(UIApplication& application, std::shared_ptr<StandInRecord> record)
        : AppWindow(application.uiConfig()), application_(application), record_(std::move(record)) {
    // The callback holds a bare this, so the handle must not outlive the object; the destructor
    // destroys it.
    hwnd_ = platform::createWindow([this](platform::HWND, platform::UINT message, platform::WPARAM, platform::LPARAM) {
        return windowProc(message);
    });
    if (hwnd_ == nullptr) throw std::runtime_error("Window creation failed");
}

StandInWindow::~StandInWindow() { platform::destroyWindow(hwnd_); }

platform::LRESULT StandInWindow::windowProc(platform::UINT message) {
    switch (message) {
        case platform::WM_CLOSE:
            visible_ = false;
            record_->add("close");
            application_.onWindowClosed();
            return 0;
        case platform::WM_QUERYENDSESSION:
        case platform::WM_ENDSESSION:
            visible_ = false;
            record_->add("end session");
            platform::postQuitMessage(0);
            return 0;
        default: return 0;
    }
}

void StandInWindow::show(const uidata::UIActivationContext& context) {
    visible_ = true;
    // A context with a location of 100, 200 is recorded as "show 1 100 200".
    record_->add("show " + std::to_string(context.hasLocation ? 1 : 0) + " " + std::to_string(context.x) + " " +
                 std::to_string(context.y));
}

void StandInWindow::hide() {
    visible_ = false;
    record_->add("hide");
}

void StandInWindow::bringToFront() { record_->add("front"); }

void StandInWindow::resize(std::int32_t width, std::int32_t height, std::uint32_t value) {
    record_->add("resize " + std::to_string(width) + " " + std::to_string(height) + " " + std::to_string(value));
}

void StandInWindow::setMinimumSize(std::int32_t width, std::int32_t height) {
    record_->add("minimum " + std::to_string(width) + " " + std::to_string(height));
}

void StandInWindow::setMaximumSize(std::int32_t width, std::int32_t height) {
    record_->add("maximum " + std::to_string(width) + " " + std::to_string(height));
}

StandInBrowserApp::StandInBrowserApp(UIApplication& application, AppWindow& window,
                                     std::shared_ptr<StandInRecord> record, bool startSucceeds)
        : application_(application), window_(window), record_(std::move(record)), startSucceeds_(startSucceeds) {}

bool StandInBrowserApp::start() {
    record_->add(startSucceeds_ ? "browser start" : "browser start failed");
    return startSucceeds_;
}

void StandInBrowserApp::createBrowser() {
    ++browsers_;
    record_->add("browser created");
}

void StandInBrowserApp::closeBrowsers(bool) {
    // Without a browser, or with a closing already under way, nothing is posted, so exitRunLoop is
    // not called from here.
    if (browsers_ == 0 || closing_) return;
    closing_ = true;
    record_->add("browsers closing");
    // The browser closes later, on this thread, as the embedded browser does it.
    auto poster = BW::Winsupport::WinRunLoop::current().poster();
    // Posted tasks can run after shutdown or destruction; both release alive_, and the tasks test
    // it before they touch this.
    std::weak_ptr<int> alive = alive_;
    poster.post([this, alive] {
        if (alive.expired()) return;
        // False from the application means that the window is to be closed first, so a close
        // message is posted to it.
        if (!application_.onBrowserDoClose()) platform::postMessage(window_.nativeHandle(), platform::WM_CLOSE, 0, 0);
        // The end is posted again, so control returns to the loop before the browser counts as
        // closed.
        BW::Winsupport::WinRunLoop::current().poster().post([this, alive] {
            if (alive.expired()) return;
            browsers_ = 0;
            record_->add("browser closed");
            application_.exitRunLoop();
        });
    });
}

void StandInBrowserApp::resizeBrowsers() { record_->add("browsers resized"); }

void StandInBrowserApp::shutdown() {
    // Makes closing steps still in the queue return without effect.
    alive_.reset();
    record_->add("browser shutdown");
}

}  // namespace bw::bm
