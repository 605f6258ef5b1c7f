// The user-interface program's process: starting it with its arguments, the activation kept for
// it until it connects, noticing its end, and exits and restarts that wait for it.
#include "BrindleManagerNext/BrindleManager/TrayAgentAppWin.h"

#include <signal.h>

#include <stdexcept>
#include <string>
#include <utility>

#include "bmcore/logging/Log.h"
#include "common/OwnedThreads.h"
#include "ipc/messages/Messages.h"
#include "platform/Handle.h"
#include "platform/Shell.h"
#include "platform/Synch.h"
#include "platform/TrayShell.h"
#include "platform/Win32Error.h"
#include "winsupport/WinRunLoop.h"

namespace bw::bm::tray_agent {

namespace {

const char* const kTrayUiProgramName = "BrindleManagerUI";

// A relative due time of the waitable timer: negative, in 100 ns units.
std::int64_t trayUiRelativeDueTime(std::chrono::seconds wait) {
    return -std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count() / 100;
}

// Logs `text` and shows it in a warning box that waits for the person on a thread of its own:
// the calling thread goes on serving.
void trayUiWarnAside(const std::string& text) {
    LOG(error) << text;
    try {
        utils::startOwnedThread(
            [text] { platform::messageBox(nullptr, text.c_str(), "Brindle Manager", platform::MB_ICONWARNING); });
    } catch (const std::exception& e) {
        LOG(warning) << "The box could not be shown: " << e.what();
    }
}

// The cause a window program gave, fit for a box and a log line: control characters become
// spaces (no forged line), and it is cut at a bound (a box program's argument is bounded, and the
// box tells one cause), never inside a UTF-8 sequence.
std::string trayUiBoxableCause(const std::string& cause) {
    constexpr std::size_t kBound = 400;
    std::string clean = cause;
    if (clean.size() > kBound) {
        std::size_t cut = kBound;
        while (cut > 0 && (static_cast<unsigned char>(clean[cut]) & 0xC0) == 0x80) --cut;
        clean.resize(cut);
        clean += "...";
    }
    for (char& c : clean)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    return clean;
}

}  // namespace

bool TrayAgentAppWin::ListenerConnectionAccepted(ipc::Listener* listener, ipc::Connection* connection) {
    TrayAgentApp::ListenerConnectionAccepted(listener, connection);
    if (connection == uiConnection && uiChild) uiChildConnected = true;
    // A quit asked while the program was still starting reaches it now, in place of its window.
    if (connection == uiConnection && uiExitRequestUnsent) {
        pendingActivation.reset();
        sendMessageToUI(ipc::messages_uiapp::request_exit{*std::exchange(uiExitRequestUnsent, std::nullopt)});
        return true;
    }
    // Sent on connection: there is no waiting for the program to be idle, which would block this
    // thread for as long as the program takes.
    if (pendingActivation) {
        const auto context = std::move(*pendingActivation);
        pendingActivation.reset();
        platform::allowSetForegroundWindow(platform::ASFW_ANY);
        sendMessageToUI(ipc::messages_uiapp::activate{context});
        onUIActivated();
    }
    return true;
}

bool TrayAgentAppWin::activateUI(const uidata::UIActivationContext& context) {
    if (uiProcess) {
        // A program still starting gets nothing more: its pending activation goes out on
        // connection. One started before the application has none yet: this is it.
        platform::allowSetForegroundWindow(platform::ASFW_ANY);
        if (uiConnection)
            sendMessageToUI(ipc::messages_uiapp::activate{context});
        else if (!pendingActivation)
            pendingActivation = context;
    } else {
        pendingActivation = context;
        try {
            launchUIProcess();
        } catch (...) {
            pendingActivation.reset();
            throw;
        }
    }
    clearUpdatesAvailable();
    onUIActivated();
    return true;
}

std::filesystem::path TrayAgentAppWin::uiExecutablePath() {
    std::filesystem::path self;
    try {
        self = platform::currentExecutablePath();
    } catch (const std::exception&) {
        throw std::runtime_error("Internal error: can't get the path of the UI executable");
    }
    if (self.empty()) throw std::runtime_error("Internal error: can't get the path of the UI executable");
    return self.parent_path() / kTrayUiProgramName;
}

std::vector<std::string> TrayAgentAppWin::uiCommandLine(const TrayAppInitContext& context) const {
    return uiCommandLine(context.configuration ? *context.configuration : configuration(), context.logGroup,
                         isGpuDisabled());
}

std::vector<std::string> TrayAgentAppWin::uiCommandLine(const Configuration& table,
                                                        const loggingutils::LoggingGroup& logGroup, bool disableGpu) {
    std::vector<std::string> argv{uiExecutablePath().string(), "--loggroup=" + logGroup.path.string()};
    if (disableGpu) argv.emplace_back("--disable-gpu");
    // Every local user can read a command line: the program gets no secret (it needs none).
    argv.push_back("--config=" + table.withoutSecrets()->toBase64IniText());
    for (const auto& argument : argv) {
        if (argument.size() + 1 > kUIMaxArgumentSize)
            throw std::runtime_error("Failed to launch the UI process: an argument of " +
                                     std::to_string(argument.size()) + " bytes exceeds the " +
                                     std::to_string(kUIMaxArgumentSize - 1) +
                                     " bytes a program can be given (the configuration is too large)");
    }
    return argv;
}

platform::Process TrayAgentAppWin::spawnUIProgram(const std::vector<std::string>& argv) {
    platform::SpawnOptions options;
    options.argv = argv;
    try {
        return platform::Process::spawn(options);
    } catch (const platform::Win32Error& e) {
        throw std::runtime_error("Failed to launch the UI process (Hint: executables missing?); error code " +
                                 std::to_string(e.code()));
    }
}

void TrayAgentAppWin::adoptUIProgram(platform::Process child) {
    if (adoptedUIChild) adoptedUIChild->terminate(SIGTERM);
    adoptedUIChild = std::move(child);
}

void TrayAgentAppWin::launchUIProcess() {
    platform::Process child = spawnUIProgram(uiCommandLine(initContext));
    const int pid = child.pid();
    watchUIProcess(std::move(child));
    LOG(info) << "Started the user-interface program, process " << pid;
}

void TrayAgentAppWin::watchUIProcess(platform::Process child) {
    const auto handle = platform::openProcess(child.pid());
    if (!handle) {
        const auto code = platform::getLastError();
        child.terminate(SIGKILL);
        throw std::runtime_error("Failed to watch the UI process; error code " + std::to_string(code));
    }
    try {
        BW::Winsupport::WinRunLoop::current().addHandle(handle, [this](platform::HANDLE ended, bool) {
            if (auto* loop = BW::Winsupport::WinRunLoop::currentOrNull()) loop->removeHandle(ended);
            platform::closeHandle(ended);
            if (uiProcess == ended) uiProcess = nullptr;
            int code = -1;
            if (uiChild) {
                code = uiChild->wait();
                LOG(info) << "The user-interface program (process " << uiChild->pid() << ") ended with " << code;
                uiChild.reset();
            }
            // Its window went away unasked only when nothing here waited for its end.
            const bool unasked = !uiQuitPending && !afterUIExit;
            const bool browserEnded = code == ipc::messages_uiapp::kUIExitBrowserEnded && unasked;
            const bool browserNotStarted = code == ipc::messages_uiapp::kUIExitBrowserNotStarted && unasked;
            onUIProcessFinished();
            if (browserEnded)
                onUIBrowserEnded();
            else if (browserNotStarted && uiConnection)
                // Why it failed may still wait on its connection, read before that connection's end.
                uiNotStartedPending = true;
            else if (browserNotStarted)
                onUIBrowserNotStarted();
            else if (code == 0)
                uiBrowserEndedOnce = false;
        });
    } catch (...) {
        platform::closeHandle(handle);
        child.terminate(SIGKILL);
        throw;
    }
    uiChild = std::move(child);
    uiChildConnected = false;
    uiBrowserStarted = false;
    uiFailure.clear();
    uiNotStartedPending = false;
    uiProcess = handle;
}

void TrayAgentAppWin::ListenerClosed(ipc::Listener* listener, ipc::Connection* connection) {
    const bool ui = connection == uiConnection;
    TrayAgentApp::ListenerClosed(listener, connection);
    if (ui && std::exchange(uiNotStartedPending, false)) onUIBrowserNotStarted();
}

void TrayAgentAppWin::onMessageFromUI(ipc::Connection* connection, const ipc::messages_tray_agent::Message& message) {
    namespace from_ui = ipc::messages_tray_agent;
    if (connection == uiConnection) {
        if (boost::get<from_ui::ui_started>(&message)) {
            // Its browser has started and the window comes: a box saying it could not is wrong now.
            LOG(debug) << "[TRAY] MESSAGE received: " << message;
            uiBrowserStarted = true;
            if (auto box = std::exchange(notOpenedBox, nullptr)) box->close();
            return;
        }
        if (const auto* failed = boost::get<from_ui::ui_failed>(&message)) {
            uiFailure = trayUiBoxableCause(failed->reason);
            TrayAgentApp::onMessageFromUI(connection, from_ui::ui_failed{uiFailure});
            return;
        }
    }
    TrayAgentApp::onMessageFromUI(connection, message);
}

void TrayAgentAppWin::onUIBrowserEnded() {
    if (!uiBrowserEndedOnce) {
        uiBrowserEndedOnce = true;
        LOG(warning) << "The window's browser ended unasked; the window is opened again.";
        try {
            requestUIActivation();
        } catch (const std::exception& e) {
            LOG(error) << "The window could not be opened again: " << e.what();
        }
        return;
    }
    const std::string text =
        "The Brindle Manager window closed unexpectedly again: its browser ended without being asked, also "
        "after the window was opened again.\n\nOpen the window from the Brindle Manager icon. If it keeps "
        "closing, quit Brindle Manager and start it again; its log tells how the browser ended.";
    trayUiWarnAside(text);
}

void TrayAgentAppWin::onUIBrowserNotStarted() {
    // Nothing runs now: the icon's Open starts the program anew. The cause is the program's own
    // words, when it could tell them.
    const std::string cause = uiFailure.empty() ? "its browser did not start" : std::exchange(uiFailure, {});
    const std::string text = "The Brindle Manager window could not be opened: " + cause +
                             ".\n\nOpen the window again from the Brindle Manager icon. If it still does not open, "
                             "quit Brindle Manager and start it again; its log tells why the browser did not start.";
    // One box at a time: a failure while it is up is only logged.
    if (notOpenedBox && !notOpenedBox->isClosed()) {
        LOG(error) << text;
        return;
    }
    auto box = std::make_shared<platform::MessageBoxCloser>();
    notOpenedBox = box;
    LOG(error) << text;
    try {
        utils::startOwnedThread([box, text] {
            platform::messageBox(nullptr, text.c_str(), "Brindle Manager", platform::MB_ICONWARNING, *box);
            // Answered or closed: the next failure may show its own.
            box->close();
        });
    } catch (const std::exception& e) {
        LOG(warning) << "The box could not be shown: " << e.what();
        notOpenedBox = nullptr;
    }
}

void TrayAgentAppWin::requestExit(int exitCode) {
    if (uiProcess) {
        if (!sendMessageToUI(ipc::messages_uiapp::request_exit{exitCode})) uiExitRequestUnsent = exitCode;
        // A program still waiting for its browser's start reads no request until that ends, and
        // one not connected yet connects before that start: its ending signal gives the start up
        // at once.
        if (uiChild && !uiBrowserStarted && !uiQuitPending) {
            LOG(info) << "The user-interface program's browser has not started yet; the program is ended.";
            uiChild->terminate(SIGTERM);
        }
        afterUIExit = [exitCode] { platform::postQuitMessage(exitCode); };
        uiQuitPending = true;
        armUIExitDeadline();
        return;
    }
    platform::postQuitMessage(exitCode);
}

void TrayAgentAppWin::relaunchUI() {
    // A quit already waiting for the program wins over a restart.
    if (!uiProcess || uiQuitPending) return;
    sendMessageToUI(ipc::messages_uiapp::request_exit{0});
    afterUIExit = [this] { requestUIActivation(); };
    armUIExitDeadline();
}

void TrayAgentAppWin::onUIProcessFinished() {
    uiProcess = nullptr;
    uiQuitPending = false;
    uiExitRequestUnsent.reset();
    // An activation kept for a program that ended before it connected was its own: the next
    // client to connect must not get it.
    pendingActivation.reset();
    disarmUIExitDeadline();
    LOG(debug) << "[TRAY] UI Process finished";
    if (auto step = std::exchange(afterUIExit, nullptr)) step();
}

void TrayAgentAppWin::armUIExitDeadline() {
    if (uiExitTimer) return;  // the first request's deadline holds
    uiExitTimer = platform::createWaitableTimer(nullptr, false, nullptr);
    if (!uiExitTimer) {
        LOG(warning) << "No deadline for the user-interface program's exit; error code " << platform::getLastError();
        return;
    }
    uiKillSent = false;
    platform::setWaitableTimer(uiExitTimer, trayUiRelativeDueTime(kUIExitWait), 0);
    BW::Winsupport::WinRunLoop::current().addHandle(uiExitTimer,
                                                    [this](platform::HANDLE, bool) { onUIExitDeadline(); });
}

void TrayAgentAppWin::onUIExitDeadline() {
    if (!uiChild) {
        disarmUIExitDeadline();
        return;
    }
    if (!uiKillSent) {
        LOG(warning) << "The user-interface program did not end within " << kUIExitWait.count()
                     << " s of the request to exit; it is ended.";
        uiChild->terminate(SIGTERM);
        uiKillSent = true;
        platform::setWaitableTimer(uiExitTimer, trayUiRelativeDueTime(kUIKillWait), 0);
        return;
    }
    LOG(warning) << "The user-interface program outlived SIGTERM; it is killed.";
    uiChild->terminate(SIGKILL);
    disarmUIExitDeadline();
}

void TrayAgentAppWin::disarmUIExitDeadline() {
    if (!uiExitTimer) return;
    if (auto* loop = BW::Winsupport::WinRunLoop::currentOrNull()) loop->removeHandle(uiExitTimer);
    platform::cancelWaitableTimer(uiExitTimer);
    platform::closeHandle(uiExitTimer);
    uiExitTimer = nullptr;
}

void TrayAgentAppWin::releaseUIWatch() {
    disarmUIExitDeadline();
    if (uiProcess) {
        if (auto* loop = BW::Winsupport::WinRunLoop::currentOrNull()) loop->removeHandle(uiProcess);
        platform::closeHandle(uiProcess);
        uiProcess = nullptr;
    }
    // A program still running is left to end by itself (its pipe has closed); it is reaped then.
    // One that has not connected yet would wait for this program, which is going: it is ended,
    // also when the run failed before it asked for the window.
    if (uiChild && !uiChildConnected) uiChild->terminate(SIGTERM);
    uiChild.reset();
    uiChildConnected = false;
    uiQuitPending = false;
    uiExitRequestUnsent.reset();
    pendingActivation.reset();
    afterUIExit = nullptr;
}

}  // namespace bw::bm::tray_agent
