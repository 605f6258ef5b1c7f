#pragma once
// The tray agent on the platform layer: the hidden message window, the main thread's run loop, the
// notification-area icon with its tip and menu, the theme, log-off and a second start.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "BrindleManagerNext/BrindleManager/TrayAgentApp.h"
#include "BrindleManagerNext/BrindleManager/TrayIconState.h"
#include "BrindleManagerNext/BrindleManager/TrayMenu.h"
#include "platform/MessageQueue.h"
#include "platform/Process.h"
#include "platform/Shell.h"
#include "platform/TrayShell.h"

namespace bw::bm::tray_agent {

// The icon's callback message.
inline constexpr platform::UINT kTrayIconMessage = platform::WM_APP + 1;
inline constexpr platform::UINT kTrayIconId = 1;

// The icon resource for a theme ("dark" exactly selects the dark set) and an effective state:
// dark 107/108/111, light 109/110/112 (none, updates, logged out).
platform::UINT trayIconResource(const std::string& theme, TrayIconState::Flag state);
// The icon theme's name of an icon resource ("brindle-manager-tray-<theme>[-updates|-loggedout]",
// the theme being the desktop's: a dark desktop gets the light-coloured mark); empty for others.
std::string trayIconName(platform::UINT resource);
// "Brindle Manager" and the state's suffix.
std::string trayToolTipFor(TrayIconState::Flag state, std::uint32_t packageUpdateCount);

// The panel's theme: the user's SystemUsesLightTheme where it is a DWORD ("dark" for 0), else the
// desktop's choice (the settings portal, else the GTK theme), else "light".
std::string readSystemTheme();

// Ends the program as a log-off would (WM_ENDSESSION to the message window). Safe from any thread;
// before the window exists the request waits for it.
void requestTrayAgentEndSession();
// A seam for tests: called inside requestTrayAgentEndSession between its two steps, where a
// request may meet `run` publishing its window. No hook is set in normal operation.
void setTrayAgentEndSessionStepHook(void (*hook)()) noexcept;

class TrayAgentAppWin : public TrayAgentApp {
public:
    TrayAgentAppWin(const TrayAppInitContext& context, std::unique_ptr<PackageDelivery> packageDelivery);
    ~TrayAgentAppWin() override;

    int run() override;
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
    platform::HANDLE singleInstanceEvent = nullptr;

    // --- The user-interface program. Main thread only.
public:
    // How long an exit or a restart waits for the program after request_exit before it ends the
    // program (SIGTERM, then SIGKILL after kUIKillWait).
    static constexpr std::chrono::seconds kUIExitWait{10};
    static constexpr std::chrono::seconds kUIKillWait{2};
    // The longest argument Linux passes to a program, its terminating zero included.
    static constexpr std::size_t kUIMaxArgumentSize = 128 * 1024;

    // The pending activation goes to the program that connects first.
    bool ListenerConnectionAccepted(ipc::Listener* listener, ipc::Connection* connection) override;
    // A program that failed its browser's start is told of once its connection has ended.
    void ListenerClosed(ipc::Listener* listener, ipc::Connection* connection) override;
    // ui_started (its browser started) and ui_failed (why) are kept for the program's end.
    void onMessageFromUI(ipc::Connection* connection, const ipc::messages_tray_agent::Message& message) override;
    // Sends `activate` to the running program (nothing while it has not connected), or starts it
    // with the context pending. Throws std::runtime_error when it cannot be started.
    bool activateUI(const uidata::UIActivationContext& context) override;
    // With the program running: request_exit, then quit once it has ended (waiting at most
    // kUIExitWait before ending it; a program whose browser has not started yet is sent SIGTERM at
    // once). Without: posts the quit message at once.
    void requestExit(int exitCode) override;
    // Asks a running program to exit and starts it again once it has ended; nothing without one.
    void relaunchUI() override;
    // Prints "UI Process finished" and runs the step kept for the program's end.
    void onUIProcessFinished() override;
    // The program's argv: its path, "--loggroup=<folder>", "--disable-gpu" when set, and
    // "--config=<Base64 of the configuration's INI text, without its secrets>". Throws when an
    // argument is too long.
    std::vector<std::string> uiCommandLine(const TrayAppInitContext& context) const;
    static std::vector<std::string> uiCommandLine(const Configuration& table,
                                                  const loggingutils::LoggingGroup& logGroup, bool disableGpu);
    // Starts the program with `argv`. Throws std::runtime_error "Failed to launch the UI process
    // (Hint: executables missing?); error code N" when it cannot be started.
    static platform::Process spawnUIProgram(const std::vector<std::string>& argv);
    // A program started before this application (so that it starts its browser while the core
    // program sets up): `run` watches it as its own, and the activation at launch waits for its
    // connection (one that has ended by then, having given up waiting, is replaced at launch). One
    // never taken over, or taken over by a run that fails before it connected, is ended.
    void adoptUIProgram(platform::Process child);
    // BrindleManagerUI in the folder of this program.
    static std::filesystem::path uiExecutablePath();
    // Whether the program runs (for tests).
    bool uiProcessRunning() const noexcept { return uiProcess != nullptr; }

private:
    void launchUIProcess();
    // Watches `child` on this thread's run loop as the running program; ends it when it cannot.
    void watchUIProcess(platform::Process child);
    void armUIExitDeadline();
    void onUIExitDeadline();
    void disarmUIExitDeadline();
    // Unregisters and closes the program's and the deadline's handles (the run loop is ending).
    void releaseUIWatch();
    // The program ended because its browser ended unasked: the window is opened again once; when
    // that one's browser ends too, the person is told with a box.
    void onUIBrowserEnded();
    // The program ended because its browser could not be started: the person is told with a box
    // naming the cause the program gave (ui_failed), one box at a time (a failure while it is up
    // is logged only), which closes once a program's browser starts (ui_started); the icon's Open
    // starts the program again.
    void onUIBrowserNotStarted();

    platform::HANDLE uiProcess = nullptr;  // watched by the run loop while the program runs
    std::optional<platform::Process> uiChild;
    bool uiChildConnected = false;                    // the watched program has reached the pipe
    std::optional<platform::Process> adoptedUIChild;  // until `run` watches it
    platform::HANDLE uiExitTimer = nullptr;           // armed while an exit or restart waits
    bool uiKillSent = false;
    bool uiQuitPending = false;              // a quit waits for the program's end
    std::optional<int> uiExitRequestUnsent;  // a quit asked before the program connected
    std::optional<uidata::UIActivationContext> pendingActivation;
    std::function<void()> afterUIExit;
    bool uiBrowserEndedOnce = false;   // the window was opened again after its browser ended
    bool uiBrowserStarted = false;     // the running program's browser has started (ui_started)
    std::string uiFailure;             // why the running program cannot go on, as it said (ui_failed)
    bool uiNotStartedPending = false;  // its browser did not start; told once its connection ends
    // The "could not be opened" box while it is up: one at a time, closed when a window comes.
    std::shared_ptr<platform::MessageBoxCloser> notOpenedBox;
};

std::unique_ptr<TrayAgentApp> createTrayAgentApp(const TrayAppInitContext& context,
                                                 std::unique_ptr<PackageDelivery> packageDelivery);

}  // namespace bw::bm::tray_agent
