/*
 * Runs a real tray agent on a thread inside the test process and gives the test ways to act on it
 * and to wait for it. The constructor installs the headless shell, `start` makes the application
 * on its thread and waits for that, and `onMain` hands work to that thread's loop; `settle` is
 * built on `onMain`. The thread reports run's result or exception through one shared future, which
 * the destructor and `waitForExit` both look at. activateUIOnLaunch is read as the thread begins,
 * so it must be set before `start`.
 */
#include "TrayAgentHarness.h"

#include <stdexcept>
#include <utility>

#include "CoreAppFixture.h"
#include "bmcore/app/PackageDelivery.h"
#include "platform/MessageQueue.h"
#include "platform/Registry.h"
#include "support/TestSupport.h"
#include "winsupport/WinRunLoop.h"

namespace bw::test {

TrayAgentHarness::TrayAgentHarness(const std::string& serverUrl)
        : shell_(std::make_shared<platform::HeadlessTrayShell>()), config_(coreAppConfiguration(serverUrl)) {
    // A promise gives out its future just once, so it is taken here and shared: the destructor and
    // repeated calls of waitForExit can then all read it.
    exit_ = exitPromise_.get_future().share();
    platform::setTrayShell(shell_);
}

void TrayAgentHarness::start(std::function<void(bm::tray_agent::TrayAgentAppWin&)> beforeRun) {
    thread_ = std::thread([this, beforeRun = std::move(beforeRun)] {
        std::unique_ptr<bm::tray_agent::TrayAgentApp> app;
        try {
            bm::tray_agent::TrayAppInitContext context;
            context.activateUIOnLaunch = activateUIOnLaunch;
            context.configuration = config_.get();
            context.logGroup = coreAppLoggingGroup();
            app = bm::tray_agent::createTrayAgentApp(context, std::make_unique<bm::PackageDeliveryOffline>());
            app_ = static_cast<bm::tray_agent::TrayAgentAppWin*>(app.get());
            if (beforeRun) beforeRun(*app_);
            constructed_.set_value();
            const int code = app->run();
            // The application is destroyed on the thread that made it, and before the result is
            // published, so a caller that sees the exit finds it gone.
            app.reset();
            app_ = nullptr;
            exitPromise_.set_value(code);
        } catch (...) {
            app.reset();
            app_ = nullptr;
            exitPromise_.set_exception(std::current_exception());
        }
    });
    constructed_.get_future().wait_for(std::chrono::seconds(30));
    if (!app_) throw std::runtime_error("the tray agent was not made");
}

TrayAgentHarness::~TrayAgentHarness() {
    if (thread_.joinable()) {
        // A look without waiting: the quit is posted only while run has not reported its end, and
        // it runs on the agent's main thread rather than on the test's.
        if (exit_.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            BW::Winsupport::WinRunLoop::postToMain([] { bw::platform::postQuitMessage(0); });
        thread_.join();
    }
    // Taken away only after the join, as the agent may use the shell until its thread ends.
    platform::setTrayShell(nullptr);
}

void TrayAgentHarness::onMain(std::function<void()> fn) const {
    // A packaged task can only be moved; the shared pointer makes the posted lambda copyable and
    // keeps the task alive should the loop reach it after this call gave up.
    auto task = std::make_shared<std::packaged_task<void()>>(std::move(fn));
    auto done = task->get_future();
    // `start` returns before run is entered, so the loop may not be there yet.
    if (!waitFor([] { return BW::Winsupport::WinRunLoop::mainPoster().has_value(); }))
        throw std::runtime_error("the agent's main loop never started");
    if (!BW::Winsupport::WinRunLoop::postToMain([task] { (*task)(); }))
        throw std::runtime_error("the agent's main loop has ended");
    if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
        throw std::runtime_error("the agent's main loop did not run the call in time");
    // Rethrows on the test's thread what `fn` threw on the main thread.
    done.get();
}

void TrayAgentHarness::settle() const {
    // Window messages and posted steps are two queues: drain until neither holds anything.
    for (int round = 0; round < 1000; ++round) {
        bool pending = true;
        onMain([&] {
            platform::MSG msg;
            // Only looks: the message stays queued for the agent's own loop to handle.
            pending = platform::peekMessage(&msg, nullptr, 0, 0, platform::PM_NOREMOVE);
        });
        if (!pending) {
            // Gives posted steps a turn; the second look then catches window messages they left
            // behind.
            onMain([] {});
            onMain([&] {
                platform::MSG msg;
                pending = platform::peekMessage(&msg, nullptr, 0, 0, platform::PM_NOREMOVE);
            });
            if (!pending) return;
        }
    }
    throw std::runtime_error("the agent's main thread never settled");
}

bool TrayAgentHarness::waitForIcon(platform::UINT icon, const std::string& tip,
                                   std::chrono::milliseconds timeout) const {
    return waitFor(
        [&] {
            const auto current = shell_->currentIcon();
            return current && current->icon == icon && current->tip == tip;
        },
        timeout);
}

std::size_t TrayAgentHarness::iconsAdded() const {
    std::size_t added = 0;
    // Changes and removals do not count, so an icon removed and added again counts as two.
    for (const auto& call : shell_->calls()) added += call.message == platform::NIM_ADD ? 1 : 0;
    return added;
}

std::optional<int> TrayAgentHarness::waitForExit(std::chrono::milliseconds timeout) {
    if (exit_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    // Joined before `get`, so the thread is finished even when `get` rethrows.
    if (thread_.joinable()) thread_.join();
    return exit_.get();
}

void writeThemeSetting(std::uint32_t value, bool asText) {
    platform::HKEY key = nullptr;
    if (platform::regCreateKeyEx(platform::HKEY_CURRENT_USER,
                                 "Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                                 platform::KEY_ALL_ACCESS, &key) != 0)
        throw std::runtime_error("cannot write the theme setting");
    platform::regSetValue(key, "SystemUsesLightTheme",
                          asText ? platform::RegValue::sz(std::to_string(value)) : platform::RegValue::dword(value));
    platform::regCloseKey(key);
}

}  // namespace bw::test
