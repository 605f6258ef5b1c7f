#pragma once
// The application window on the screen of the platform's windowing module: created hidden,
// placed from ui.config on the monitor of the activation (sizes there are 96-DPI logical pixels,
// converted with the monitor's DPI), hidden instead of destroyed when the user closes it.
#include <functional>
#include <memory>
#include <utility>

#include "BrindleManagerNext/BrindleManagerUI/AppWindow.h"
#include "bmcef/CefBrowser.h"
#include "platform/windowing/Windowing.h"

namespace bw::bm {

class AppWindowWin final : public AppWindow {
public:
    explicit AppWindowWin(boost::property_tree::ptree& uiConfig);
    // Destroys the window (its WM_DESTROY stores the place of a shown window once more).
    ~AppWindowWin() override;

    void show(const uidata::UIActivationContext& context) override;
    void hide() override;
    void bringToFront() override;
    platform::HWND nativeHandle() const override { return hwnd_; }
    void resize(std::int32_t width, std::int32_t height, std::uint32_t reserved) override;
    void setMinimumSize(std::int32_t width, std::int32_t height) override;
    void setMaximumSize(std::int32_t width, std::int32_t height) override;

    // Where the browser's window goes: a child of the application's window over its client area;
    // `x11_parent_window` is the window's X11 id (0 on the headless screen).
    static bmcef::CefWindowInfo browserWindowInfo();

    static platform::LRESULT windowProc(platform::HWND hwnd, platform::UINT message, platform::WPARAM wParam,
                                        platform::LPARAM lParam);

private:
    friend std::unique_ptr<AppWindowWin> makeAppWindow(boost::property_tree::ptree& uiConfig);

    void fillTrackSizes(platform::HWND hwnd, platform::MINMAXINFO& info) const;

    platform::HWND hwnd_ = nullptr;
    platform::HANDLE eventHandle_ = nullptr;  // the screen's events, watched by this thread's loop
};

// The window of the process's application (its ui.config), hidden. Throws std::runtime_error
// "App Window class registration failed; error code <n>" or "App window creation failed; error
// code<n>"; also when there is no application object.
std::unique_ptr<AppWindowWin> makeAppWindow();
std::unique_ptr<AppWindowWin> makeAppWindow(boost::property_tree::ptree& uiConfig);

// Horizontal and vertical DPI of a monitor: its own, else the screen's, else 96.
std::pair<platform::UINT, platform::UINT> monitorDpi(platform::HMONITOR monitor);

// Called when the window's place or size changed (WM_WINDOWPOSCHANGED, WM_SIZING): `run` sets it
// to resize the browsers while it holds a browser application; empty otherwise.
void setAppWindowResizeHook(std::function<void()> hook);

}  // namespace bw::bm
