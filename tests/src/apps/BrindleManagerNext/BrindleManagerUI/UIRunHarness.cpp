/*
 * Runs the UI program on a std::async thread and brings its exit code, or its exception, back
 * through the result future. Other threads act on it by posting to the main run loop and waiting
 * on a promise. start comes before end, because waiting on a future that holds no run is
 * undefined.
 */
#include "UIRunHarness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "platform/MessageQueue.h"
#include "support/TestSupport.h"
#include "winsupport/WinRunLoop.h"

namespace bw::test {

UIRunSetup::UIRunSetup(double cooldownSeconds) : group(makeTempDir("group")) {
    app = std::make_unique<UIRunProbe>(std::vector<std::string>{"--loggroup", group.string()},
                                       bm::standInRunFactories(record), cooldownSeconds);
}

UIRunSetup::~UIRunSetup() {
    // result is valid only between start and the get in end. After this request, members go in
    // reverse order, so result's destructor blocks until run returns, before app is destroyed.
    if (result.valid() && result.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        bm::requestUIEndSession();
}

void UIRunSetup::start() {
    result = std::async(std::launch::async, [this] { return app->run(); });
}

int UIRunSetup::end() {
    if (result.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return -1;
    return result.get();
}

std::string UIRunSetup::logText() const {
    std::string text;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(group))
        if (entry.is_regular_file()) text += readFile(entry.path());
    return text;
}

void uirunOnUI(const std::function<void()>& fn) {
    std::promise<void> done;
    auto finished = done.get_future();
    ASSERT_TRUE(BW::Winsupport::WinRunLoop::postToMain([&] {
        fn();
        done.set_value();
    }));
    ASSERT_EQ(finished.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

void uirunCloseWindow(bm::UIApplication& app) {
    platform::MSG msg;
    msg.hwnd = app.appWindow()->nativeHandle();
    msg.message = platform::WM_CLOSE;
    platform::dispatchMessage(&msg);
}

}  // namespace bw::test
