#pragma once
// The tray agent in the test's own process: the real core application and the headless shell,
// with `run` on a thread of its own that plays the program's main thread.
//
//     TrayAgentHarness agent(server.url());
//     ASSERT_TRUE(agent.waitForIcon(112, "Brindle Manager - Logged out"));
//     agent.onMain([&] { agent.app().toggleGpuDisabled(); });
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "BrindleManagerNext/BrindleManager/TrayAgentAppWin.h"
#include "bmcore/config/Configuration.h"
#include "platform/TrayShell.h"

namespace bw::test {

class TrayAgentHarness {
public:
    // Every server origin at `serverUrl`; the user interface is not opened at start.
    explicit TrayAgentHarness(const std::string& serverUrl);
    // Quits the agent when it still runs and waits for its thread.
    ~TrayAgentHarness();
    TrayAgentHarness(const TrayAgentHarness&) = delete;
    TrayAgentHarness& operator=(const TrayAgentHarness&) = delete;

    // Whether the run asks for the window at launch, as a start that is not at log-on does.
    bool activateUIOnLaunch = false;
    // `beforeRun`, when given, acts on the made application on its thread before its run.
    void start(std::function<void(bm::tray_agent::TrayAgentAppWin&)> beforeRun = {});
    bm::tray_agent::TrayAgentAppWin& app() const { return *app_; }
    platform::HeadlessTrayShell& shell() const { return *shell_; }
    bm::Configuration& configuration() const { return *config_; }

    // Runs `fn` on the agent's main thread and waits for it.
    void onMain(std::function<void()> fn) const;
    // Returns once the main thread has handled every window message and every step posted before
    // the call, and the steps those posted in turn.
    void settle() const;
    // Waits until the shell shows `icon` with `tip`.
    bool waitForIcon(platform::UINT icon, const std::string& tip,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    // How many icons were added so far.
    std::size_t iconsAdded() const;
    // run's result, once it returned (rethrows what it threw).
    std::optional<int> waitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(30));

private:
    std::shared_ptr<platform::HeadlessTrayShell> shell_;
    std::shared_ptr<bm::Configuration> config_;
    std::atomic<bm::tray_agent::TrayAgentAppWin*> app_{nullptr};
    std::promise<int> exitPromise_;
    std::shared_future<int> exit_;
    std::promise<void> constructed_;
    std::thread thread_;
};

// Writes the user's SystemUsesLightTheme (a DWORD, or text when `asText`).
void writeThemeSetting(std::uint32_t value, bool asText = false);

}  // namespace bw::test
