/*
 * Runs the tray agent's main thread: a message window, the notification-area icon, and the loop
 * that serves the user-interface pipe and the page's bridge. run builds these in a fixed order and
 * stays in the loop until it ends; its leave step takes them down on the normal and the failing
 * way out. Window messages come in through msgWindowProc and lead to an exit request, a theme
 * update, the menu or an activation. The menu waits on its own thread and hands the chosen command
 * back to the main thread. The icon follows iconState through a change hook.
 */
#include "BrindleManagerNext/BrindleManager/TrayAgentAppWin.h"

#include <signal.h>

#include <boost/thread/future.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "BrindleManagerNext/BrindleManager/WebInterfaceMain2.h"
#include "bmcore/config/MtDispatch.h"
#include "bmcore/logging/Log.h"
#include "common/FormatException.h"
#include "common/OwnedThreads.h"
#include "common/UiFriendlyException.h"
#include "platform/DesktopTheme.h"
#include "platform/Registry.h"
#include "platform/Win32Error.h"
#include "winsupport/WinRunLoop.h"

namespace bw::bm::tray_agent {

namespace {

// The window that a signal reaches, and a request that came before it existed.
std::atomic<platform::HWND> gTrayAgentEndSessionWindow{nullptr};
// Set while a request waits for a window. Both sides take it with exchange, so that only one of
// them posts the message.
std::atomic<bool> gTrayAgentEndSessionPending{false};
// Called between the two steps of requestTrayAgentEndSession, which lets a caller force a
// particular interleaving with run.
std::atomic<void (*)()> gTrayAgentEndSessionStepHook{nullptr};

const char* const kTrayThemeKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
// How long the menu waits for the server's open-in-browser setting.
constexpr auto kTrayMenuSettingWait = std::chrono::seconds(2);

platform::RECT trayAgentIconRect(platform::HWND window) {
    platform::NOTIFYICONIDENTIFIER identifier;
    identifier.hWnd = window;
    identifier.uID = kTrayIconId;
    platform::RECT rect;
    // A non-zero result is a failure; the rectangle is then emptied, and an activation at the icon
    // falls back to the point 0, 0.
    if (platform::shellNotifyIconGetRect(&identifier, &rect) != 0) rect = platform::RECT{};
    return rect;
}

void trayAgentPostEndSession(platform::HWND window) {
    // msgWindowProc answers this message with an exit request. If the post fails, the request is
    // put back for a later taker.
    if (!platform::postMessage(window, platform::WM_ENDSESSION, 1, 0)) gTrayAgentEndSessionPending.store(true);
}

}  // namespace

// Any theme text other than "dark" counts as light. Dark with updates gives 108, light when logged
// out gives 112. The numbers must stay in step with trayIconName.
platform::UINT trayIconResource(const std::string& theme, TrayIconState::Flag state) {
    const bool dark = theme == "dark";
    switch (state) {
        case TrayIconState::UpdatesAvailable: return dark ? 108 : 110;
        case TrayIconState::LoggedOut: return dark ? 111 : 112;
        // Every state without an icon of its own shows the plain one.
        default: return dark ? 107 : 109;
    }
}

// The reverse of trayIconResource: 108 gives the dark icon with updates. A number outside the six
// gives an empty name.
std::string trayIconName(platform::UINT resource) {
    switch (resource) {
        case 107: return "brindle-manager-tray-dark";
        case 108: return "brindle-manager-tray-dark-updates";
        case 111: return "brindle-manager-tray-dark-loggedout";
        case 109: return "brindle-manager-tray-light";
        case 110: return "brindle-manager-tray-light-updates";
        case 112: return "brindle-manager-tray-light-loggedout";
        default: return {};
    }
}

// With updates and a count of 3 the tip reads "Brindle Manager - 3 package update(s) available"; a
// count of 0 gives the wording without a number. In the other states the count is ignored.
std::string trayToolTipFor(TrayIconState::Flag state, std::uint32_t packageUpdateCount) {
    std::string tip = "Brindle Manager";
    if (state == TrayIconState::UpdatesAvailable)
        tip += packageUpdateCount != 0 ? " - " + std::to_string(packageUpdateCount) + " package update(s) available"
                                       : " - Updates available";
    else if (state == TrayIconState::LoggedOut)
        tip += " - Logged out";
    return tip;
}

std::string readSystemTheme() {
    // The panel's own theme where the user's setting names it. The desktop's colour scheme is the
    // applications' (a desktop may show a dark panel beside light windows) and only stands in.
    platform::RegValue value;
    const auto result = platform::regGetValue(platform::HKEY_CURRENT_USER, kTrayThemeKey, "SystemUsesLightTheme",
                                              platform::RRF_RT_REG_DWORD, &value);
    // The value says whether the theme is light, so 0 means dark. Only when it cannot be read are
    // the desktop's schemes asked, in turn, with light as the last resort.
    if (result == 0) return value.number == 0 ? "dark" : "light";
    if (auto scheme = platform::desktopColourScheme()) return *scheme;
    if (auto scheme = platform::gtkColourScheme()) return *scheme;
    return "light";
}

void requestTrayAgentEndSession() {
    // The request is stored before the window is looked at: `run` publishes the window before it
    // takes a stored request, so one of the two always sees the other.
    gTrayAgentEndSessionPending.store(true);
    if (const auto hook = gTrayAgentEndSessionStepHook.load()) hook();
    // With no window yet, the request simply stays stored for run. If run took it in the meantime,
    // exchange returns false and nothing is posted twice.
    if (const auto window = gTrayAgentEndSessionWindow.load())
        if (gTrayAgentEndSessionPending.exchange(false)) trayAgentPostEndSession(window);
}

void setTrayAgentEndSessionStepHook(void (*hook)()) noexcept { gTrayAgentEndSessionStepHook.store(hook); }

TrayAgentAppWin::TrayAgentAppWin(const TrayAppInitContext& context, std::unique_ptr<PackageDelivery> packageDelivery)
        : TrayAgentApp(context, std::move(packageDelivery)), singleInstanceEvent(context.singleInstanceEvent) {}

TrayAgentAppWin::~TrayAgentAppWin() {
    // FinalCoreApp stopped the workers already, while every override still existed.
    afterUIExit = nullptr;
    pendingActivation.reset();
    // run empties this member when it takes the child over, so a child still here was never
    // watched and would otherwise outlive the program.
    if (adoptedUIChild) adoptedUIChild->terminate(SIGTERM);
}

// Called by run before its try block: when this throws, nothing has been built that would need
// taking down.
platform::HWND TrayAgentAppWin::createMessageWindow() {
    // The window procedure holds the application by bare pointer, so the window has to be
    // destroyed before the application ends.
    const auto window = platform::createWindow(
        [this](platform::HWND hwnd, platform::UINT message, platform::WPARAM wParam, platform::LPARAM lParam) {
            return msgWindowProc(hwnd, message, wParam, lParam);
        });
    if (!window)
        throw std::runtime_error("Message window creation failed; error code " +
                                 std::to_string(platform::getLastError()));
    return window;
}

int TrayAgentAppWin::run() {
    messageWindow = createMessageWindow();
    bool iconAdded = false;
    // Optional, so that it can be built after the window and ended in leave before the window is
    // destroyed.
    std::optional<BW::Winsupport::WinRunLoop> loop;
    // Can be called from any point of the set-up, so each step has to bear that its counterpart
    // has not happened yet.
    const auto leave = [&] {
        {
            // The hook goes first: a later change of state would otherwise put the icon back on a
            // window about to be destroyed.
            std::lock_guard lock(stateMutex);
            iconState.onChanged = nullptr;
        }
        if (iconAdded) removeTrayIcon();
        // Withdrawn before the window is destroyed; a request that comes later finds no window and
        // stays stored.
        gTrayAgentEndSessionWindow.store(nullptr);
        // The bridge and the pipe are served by this loop: they cannot outlive it. A sender that
        // still holds the bridge server releases its copy later; nothing new reaches it.
        setBridgeServer(nullptr);
        uiConnection = nullptr;
        uiListener.reset();
        releaseUIWatch();
        // The event is taken off while the loop still exists. On the failing way out it may never
        // have been added, and an error here must not keep the remaining steps from running.
        if (loop && singleInstanceEvent) {
            try {
                loop->removeHandle(singleInstanceEvent);
            } catch (const std::exception&) {}
        }
        loop.reset();
        platform::destroyWindow(messageWindow);
        messageWindow = nullptr;
    };
    try {
        // The window is published before the stored request is taken. In the other order, a
        // request arriving between the two would find no window and be left waiting.
        gTrayAgentEndSessionWindow.store(messageWindow);
        if (gTrayAgentEndSessionPending.exchange(false)) trayAgentPostEndSession(messageWindow);
        loop.emplace();
        loop->makeMain();
        if (adoptedUIChild) {
            // Moved out and the member emptied, so that the destructor does not terminate a child
            // that is being watched.
            platform::Process child = std::move(*adoptedUIChild);
            adoptedUIChild.reset();
            // One that gave up waiting for the set-up has ended: the launch starts a new one.
            if (const auto code = child.waitFor(std::chrono::milliseconds(0)))
                LOG(info) << "The user-interface program started before the set-up (process " << child.pid()
                          << ") ended with " << *code << " before it could be shown.";
            else
                watchUIProcess(std::move(child));
        }
        // The theme is read before the icon is first added, so that the icon starts with the right
        // picture. The change hook is not in place yet, so nothing is drawn twice.
        updateTheme();
        addTrayIcon();
        iconAdded = true;
        {
            std::lock_guard lock(stateMutex);
            // Every change of what the icon shows re-creates it.
            iconState.onChanged = [this] {
                // No lock is taken here, because a change can be made with stateMutex already
                // held, as updateTheme does.
                removeTrayIcon();
                addTrayIcon();
            };
        }
        // The old listener is let go before the new one is made, so that the two never compete for
        // the same endpoint.
        uiListener.reset();
        uiListener = ipc::Listener::create(kTrayAgentEndpoint, this).second;
        if (!uiListener) throw std::runtime_error("Cannot create an IPC listener");
        // The page's bridge, served by this loop; an error in making it ends the run.
        setBridgeServer(makeMainBridgeServer());
        if (singleInstanceEvent)
            loop->addHandle(singleInstanceEvent, [this](platform::HANDLE, bool) { onSecondInstance(); });
        // The first user interface is to honour the tray settings too.
        readTrayConfig();
        // Comes after the listener and the bridge, so that a user interface started here finds
        // both in place.
        activateUIOnLaunch();
        initialise();
        const int result = loop->run();
        leave();
        return result;
    } catch (...) {
        // The same teardown as after a normal end, and then the original error goes on to the
        // caller.
        leave();
        throw;
    }
}

void TrayAgentAppWin::requestUIActivation() { activateUIAtIcon(); }

bool TrayAgentAppWin::activateUIAtIcon() {
    const auto rect = trayAgentIconRect(messageWindow);
    // The rectangle's edges are used as they are: a monitor left of or above the primary one has
    // negative coordinates.
    return activateUI(uidata::UIActivationContext{true, rect.left, rect.top, nullptr});
}

// Errors are logged and shown to the user here and do not pass back through the window system; the
// message then counts as handled.
platform::LRESULT TrayAgentAppWin::msgWindowProc(platform::HWND, platform::UINT message, platform::WPARAM wParam,
                                                 platform::LPARAM lParam) {
    try {
        switch (message) {
            case platform::WM_DESTROY:
            case platform::WM_CLOSE:
            case platform::WM_QUERYENDSESSION:
            case platform::WM_QUIT:
            // All five messages ask for the same orderly exit, among them the one that
            // trayAgentPostEndSession posts.
            case platform::WM_ENDSESSION: requestExit(0); return 0;
            case platform::WM_SETTINGCHANGE: {
                const auto* text = reinterpret_cast<const char*>(lParam);
                // The message carries the name of the changed setting, which may be missing. Only
                // a change of the colour set matters here.
                if (text && std::strcmp(text, "ImmersiveColorSet") == 0) {
                    // Posted, so that reading the theme and re-creating the icon happen outside
                    // the window procedure.
                    postToMainThread([this] { updateTheme(); });
                }
                return 0;
            }
            case kTrayIconMessage: {
                // In version 4 of the icon protocol the low word of lParam is the event and wParam
                // holds the screen point, which is why addTrayIcon has to set that version.
                const auto event = platform::loWord(static_cast<std::uintptr_t>(lParam));
                const platform::POINT point{platform::xFromParam(wParam), platform::yFromParam(wParam)};
                if (event == platform::WM_CONTEXTMENU) {
                    // The high bit tells that the key is down at this moment; Shift asks for the
                    // extended menu.
                    const bool shift = (platform::getAsyncKeyState(platform::VK_SHIFT) & 0x8000) != 0;
                    trayIconShowMenu(point, shift);
                } else if (event == platform::NIN_SELECT || event == platform::NIN_KEYSELECT) {
                    activateUI(uidata::UIActivationContext{true, point.x, point.y, nullptr});
                }
                return 0;
            }
            default: return 0;
        }
    } catch (const utils::UiFriendlyException& e) {
        const auto text = utils::formatUiFriendlyException(e);
        LOG(error) << "msgWindowProc: " << text;
        reportError(text, true);
    } catch (const std::exception& e) {
        const auto text = utils::formatException(e);
        LOG(error) << "msgWindowProc: " << text;
        reportError(text, true);
    }
    return 0;
}

void TrayAgentAppWin::addTrayIcon() {
    platform::NOTIFYICONDATA data;
    data.hWnd = messageWindow;
    data.uID = kTrayIconId;
    data.uFlags =
        platform::NIF_MESSAGE | platform::NIF_ICON | platform::NIF_TIP | platform::NIF_STATE | platform::NIF_SHOWTIP;
    data.uCallbackMessage = kTrayIconMessage;
    data.dwState = 0;
    data.dwStateMask = platform::NIS_HIDDEN | platform::NIS_SHAREDICON;
    data.uVersion = platform::NOTIFYICON_VERSION_4;
    data.hIcon = trayIconResource(iconState.themeText, iconState.effectiveState());
    const std::string tip = trayToolTip();
    // One byte is kept for the closing zero: a longer tip is cut, and the copy cannot run past the
    // fixed array.
    const auto length = std::min(tip.size(), platform::kNotifyTipSize - 1);
    std::memcpy(data.szTip, tip.data(), length);
    data.szTip[length] = '\0';
    // The shell's answers are not acted on: a shell that restarts gets the icon at the next change.
    platform::shellNotifyIcon(platform::NIM_DELETE, &data);
    platform::shellNotifyIcon(platform::NIM_ADD, &data);
    // The version applies to an icon that exists, so it follows the add, and it is set again at
    // every re-creation because the delete above ends the old icon.
    platform::shellNotifyIcon(platform::NIM_SETVERSION, &data);
}

void TrayAgentAppWin::removeTrayIcon() {
    platform::NOTIFYICONDATA data;
    // Window and id together name the icon; they must be the pair that addTrayIcon used.
    data.hWnd = messageWindow;
    data.uID = kTrayIconId;
    platform::shellNotifyIcon(platform::NIM_DELETE, &data);
}

std::string TrayAgentAppWin::trayToolTip() const {
    return trayToolTipFor(iconState.effectiveState(), iconState.packageUpdateCount);
}

void TrayAgentAppWin::updateTheme() {
    // Read before the lock is taken, so that other threads do not wait on the registry or the
    // desktop.
    const std::string theme = readSystemTheme();
    // Under the lock as every change: other threads take copies of the state under it.
    std::lock_guard lock(stateMutex);
    // With the hook in place, a change of theme re-creates the icon from here.
    iconState.setTheme(theme);
}

// Gathers on the main thread what the menu needs, then leaves the waiting and the menu itself to
// another thread, so that the loop keeps serving the pipe and the bridge meanwhile.
void TrayAgentAppWin::trayIconShowMenu(platform::POINT clickPoint, bool extended) {
    TrayMenuConfig config;
    config.clickPoint = {clickPoint.x, clickPoint.y};
    const auto rect = trayAgentIconRect(messageWindow);
    config.iconRect = {rect.left, rect.top, rect.right, rect.bottom};
    config.gpuDisabled = isGpuDisabled();
    config.extended = extended;
    // Read here, on the main thread: the menu's thread must not touch the application.
    const bool localOpenInBrowser = getLocalOpenInBrowserSetting();
    auto setting = getOpenInBrowserSetting();
    bw::bm::utils::startOwnedThread([config, localOpenInBrowser, setting = std::move(setting)]() mutable {
        // The local value stands unless the server's answer comes in time: with true stored here
        // and an answer after three seconds, the menu shows true.
        config.openInBrowser = localOpenInBrowser;
        try {
            if (setting.wait_for(boost::chrono::milliseconds(
                    std::chrono::duration_cast<std::chrono::milliseconds>(kTrayMenuSettingWait).count())) ==
                boost::future_status::ready)
                config.openInBrowser = setting.get();
        } catch (const std::exception& e) {
            LOG(warning) << "The open-in-browser setting could not be read for the menu: " << e.what();
        }
        TrayMenuCommand command = TrayMenuCommand::None;
        // Only one menu at a time: a click while one is open finds the flag set, shows nothing and
        // goes on with None, which onTrayMenuCommand ignores.
        if (!trayMenuShowing.exchange(true)) {
            try {
                command = showTrayMenu(config);
            } catch (const std::exception& e) {
                // The flag has to be cleared on this way out too, or no menu would open again.
                trayMenuShowing.store(false);
                LOG(warning) << "The notification-area menu could not be shown: " << e.what();
                return;
            }
            trayMenuShowing.store(false);
        }
        const platform::POINT point{config.clickPoint.x, config.clickPoint.y};
        // Travels back with the command, because the choice reverses what the user saw and not
        // what the setting may have become since.
        const bool shown = config.openInBrowser;
        dispatchToUIThread([command, point, shown] { onTrayMenuCommand(command, point, shown); });
    });
}

void TrayAgentAppWin::onTrayMenuCommand(TrayMenuCommand command, platform::POINT clickPoint, bool openInBrowser) {
    LOG(debug) << "Tray menu command " << static_cast<int>(command);
    auto* app = dynamic_cast<TrayAgentAppWin*>(BmCoreApp::instance());
    // The menu can stay open for long, and the application may have ended or been replaced by
    // then; the command is dropped in that case.
    if (!app || !BmCoreApp::isCurrent(app->ref())) return;
    switch (command) {
        case TrayMenuCommand::Open:
            app->activateUI(uidata::UIActivationContext{true, clickPoint.x, clickPoint.y, nullptr});
            break;
        case TrayMenuCommand::Quit: app->requestExit(0); break;
        case TrayMenuCommand::DisableGpu: app->toggleGpuDisabled(); break;
        case TrayMenuCommand::OpenInBrowser:
            // Reverses the shown value: a ticked entry sets false. The continuation only fetches
            // the result, so that a failure reaches the log.
            app->setOpenInBrowserSetting(!openInBrowser).then(boost::launch::sync, [](boost::future<void> done) {
                try {
                    done.get();
                } catch (const std::exception& e) {
                    LOG(error) << "Failed to update 'Open in Browser' setting: " << e.what();
                }
            });
            break;
        case TrayMenuCommand::None: break;
    }
}

// Called by the loop when the event that a second launch signals is set.
void TrayAgentAppWin::onSecondInstance() {
    LOG(info) << "A second instance of Brindle manager was launched; activating this one instead";
    requestUIActivation();
}

std::unique_ptr<TrayAgentApp> createTrayAgentApp(const TrayAppInitContext& context,
                                                 std::unique_ptr<PackageDelivery> packageDelivery) {
    // The wrapper's destructor runs before that of TrayAgentAppWin, which is what lets it stop the
    // workers while the overrides can still be called.
    return std::make_unique<FinalCoreApp<TrayAgentAppWin>>(context, std::move(packageDelivery));
}

}  // namespace bw::bm::tray_agent
