#pragma once
// The tray agent on the platform layer: the hidden message window, the main thread's run loop, the
// notification-area icon with its tip and menu, the theme, log-off and a second start.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "BrindleManagerNext/BrindleManager/TrayAgentApp.h"
#include "BrindleManagerNext/BrindleManager/TrayIconState.h"
#include "BrindleManagerNext/BrindleManager/TrayMenu.h"
#include "platform/MessageQueue.h"
#include "platform/TrayShell.h"

namespace bw::bm::tray_agent {

// The icon's callback message.
inline constexpr platform::UINT kTrayIconMessage = platform::WM_APP + 1;
inline constexpr platform::UINT kTrayIconId = 1;

// The icon resource for a theme ("dark" exactly selects the dark set) and an effective state:
// dark 107/108/111, light 109/110/112 (none, updates, logged out).
platform::UINT trayIconResource(const std::string& theme, TrayIconState::Flag state);
// "Brindle Manager" and the state's suffix.
std::string trayToolTipFor(TrayIconState::Flag state, std::uint32_t packageUpdateCount);

// "dark" only when the user's SystemUsesLightTheme is a DWORD 0; "light" otherwise, failures too.
std::string readSystemTheme();

// Ends the program as a log-off would (WM_ENDSESSION to the message window). Safe from any thread;
// before the window exists the request waits for it.
void requestTrayAgentEndSession();

class TrayAgentAppWin : public TrayAgentApp {
public:
    TrayAgentAppWin(const TrayAppInitContext& context, std::unique_ptr<PackageDelivery> packageDelivery);
    ~TrayAgentAppWin() override;

    int run() override;
    // Without a user-interface program: posts the quit message with `exitCode` to this thread.
    void requestExit(int exitCode) override;
    // The user-interface program comes later: for now only the end of an activation.
    bool activateUI(const uidata::UIActivationContext& context) override;
    void relaunchUI() override;
    void onUIProcessFinished() override;
    void requestUIActivation() override;
    // activateUI at the icon's rectangle (0, 0 when the shell does not know it).
    bool activateUIAtIcon();

    platform::HWND createMessageWindow();
    platform::LRESULT msgWindowProc(platform::HWND hwnd, platform::UINT message, platform::WPARAM wParam,
                                    platform::LPARAM lParam);
    void addTrayIcon();
    void removeTrayIcon();
    std::string trayToolTip() const;
    void updateTheme();
    // Asks the server for the open-in-browser setting (at most 2 s, else the local copy) and
    // shows the menu on a thread of its own; the choice comes back to the main thread.
    void trayIconShowMenu(platform::POINT clickPoint, bool extended);
    // Main thread; acts on the process's application, nothing without one.
    static void onTrayMenuCommand(TrayMenuCommand command, platform::POINT clickPoint, bool openInBrowser);
    void onSecondInstance();

    platform::HWND messageWindowHandle() const noexcept { return messageWindow; }

private:
    platform::HWND messageWindow = nullptr;
    platform::HANDLE uiProcess = nullptr;
    platform::HANDLE singleInstanceEvent = nullptr;
    std::optional<uidata::UIActivationContext> pendingActivation;
    std::function<void()> afterUIExit;
};

std::unique_ptr<TrayAgentApp> createTrayAgentApp(const TrayAppInitContext& context,
                                                 std::unique_ptr<PackageDelivery> packageDelivery);

}  // namespace bw::bm::tray_agent
