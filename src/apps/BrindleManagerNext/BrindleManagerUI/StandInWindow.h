#pragma once
// The window and browser application the program runs with until the real ones exist. The window
// is a real message-queue window that records what is done to it; the browser application closes
// its one browser the way the embedded browser does (onBrowserDoClose, WM_CLOSE to the window,
// then the end of the loop after the last browser), so every ending path of the program is real.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "BrindleManagerNext/BrindleManagerUI/AppWindow.h"

namespace bw::bm {

class UIApplication;

// What the stand-ins did, in order ("show 1 10 20", "hide", "close", "end session", "resize 800 600
// 0", "minimum 1280 768", "maximum 400 300", "front", "browser start", "browser created", "browsers closing",
// "browser closed", "browsers resized", "browser shutdown"). Shared with a test on another thread.
class StandInRecord {
public:
    void add(std::string event);
    std::vector<std::string> events() const;
    // Waits until `event` was recorded `count` times in all; false on time-out.
    bool waitFor(const std::string& event, int count, int timeoutMs) const;
    int count(const std::string& event) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> events_;
};

class StandInWindow final : public AppWindow {
public:
    // Throws std::runtime_error "Window creation failed" when the window cannot be made.
    StandInWindow(UIApplication& application, std::shared_ptr<StandInRecord> record);
    ~StandInWindow() override;

    void show(const uidata::UIActivationContext& context) override;
    void hide() override;
    void bringToFront() override;
    void resize(std::int32_t width, std::int32_t height, std::uint32_t value) override;
    void setMinimumSize(std::int32_t width, std::int32_t height) override;
    void setMaximumSize(std::int32_t width, std::int32_t height) override;
    platform::HWND nativeHandle() const override { return hwnd_; }
    bool visible() const noexcept { return visible_; }

private:
    platform::LRESULT windowProc(platform::UINT message);

    UIApplication& application_;
    std::shared_ptr<StandInRecord> record_;
    platform::HWND hwnd_ = nullptr;
    bool visible_ = false;
};

class StandInBrowserApp final : public BrowserApp {
public:
    StandInBrowserApp(UIApplication& application, AppWindow& window, std::shared_ptr<StandInRecord> record,
                      bool startSucceeds = true);

    bool start() override;
    void createBrowser() override;
    void closeBrowsers(bool force) override;
    void resizeBrowsers() override;
    void doMessageLoopWork() override {}
    void shutdown() override;

private:
    UIApplication& application_;
    AppWindow& window_;
    std::shared_ptr<StandInRecord> record_;
    bool startSucceeds_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // queued steps do nothing once it is gone
    int browsers_ = 0;
    bool closing_ = false;
};

}  // namespace bw::bm
