#pragma once
// The core application as the tests drive it: a recording subclass standing in for the tray
// agent (made, like every application, as its FinalCoreApp), and a configuration whose folders
// are in the test's sandbox with every service origin at a loopback server.
//
//     test::HttpTestServer server;
//     auto config = test::coreAppConfiguration(server.url());
//     bw::bm::FinalCoreApp<test::RecordingCoreApp> app(*config);
//     ...
//     EXPECT_TRUE(app.waitForCall("cppAuthenticatedAccessDenied"));
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bmcore/app/BmCoreApp.h"
#include "bmcore/app/PackageDelivery.h"
#include "bmcore/app/context/AuthStatus.h"
#include "bmcore/config/Configuration.h"
#include "bmcore/logging/files/LoggingGroup.h"
#include "bmcore/schedule/Schedule.h"
#include "common/ThreadAnnotations.h"

namespace bw::test {

// Configuration::createDefault (every folder in the sandbox) with each "serverorigin.*" origin
// set to `serverUrl` when it is not empty.
std::shared_ptr<bm::Configuration> coreAppConfiguration(const std::string& serverUrl = {});
// A current logging group whose session folder is in the sandbox.
bm::loggingutils::LoggingGroup coreAppLoggingGroup();

class RecordingCoreApp : public bm::BmCoreApp {
public:
    struct Call {
        std::string what;  // "cppAuthenticatedAccessDenied", "onLoginStatusChanged:LoggedIn", ...
        std::thread::id thread;
    };

    // Without a delivery the application starts with the offline one.
    explicit RecordingCoreApp(const bm::Configuration& configuration,
                              std::unique_ptr<bm::PackageDelivery> delivery = nullptr,
                              const bm::loggingutils::LoggingGroup& group = coreAppLoggingGroup());
    ~RecordingCoreApp() override;

    void cppAuthenticatedAccessDenied() override;
    void requestUIActivation() override;
    // "productUpdateAvailable:1"
    void productUpdateAvailable(bool available) override;
    // "sendMessageToPlugins:1:<message as compact JSON>"
    void sendMessageToPlugins(bool flag, const nlohmann::json& message) override;
    // "open-in-browser" of the tray settings, false when absent (as the tray agent does).
    bool getLocalOpenInBrowserSetting() override;
    // Stores "1"/"0" at "open-in-browser"; records "applyOpenInBrowserSetting:1".
    void applyOpenInBrowserSetting(bool value) override;
    // "onLoginStatusChanged:<status text>"
    void onLoginStatusChanged(bm::AuthStatus status) override;

    std::vector<Call> calls() const;
    std::size_t count(const std::string& what) const;
    // Waits until `what` was recorded at least `times` times; false after `timeout`.
    bool waitForCall(const std::string& what, std::size_t times = 1,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

    // What the derived tray agent may touch, opened for the tests.
    // Read by the test's own thread, which the main thread's check does not know.
    std::vector<bm::Schedule>& schedules() BM_NO_THREAD_SAFETY_ANALYSIS { return mSchedules; }
    void setClosingForTest(bool closing) { mClosing.store(closing); }
    using BmCoreApp::writeTrayConfig;

private:
    void record(std::string what);

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Call> calls_;
};

}  // namespace bw::test
