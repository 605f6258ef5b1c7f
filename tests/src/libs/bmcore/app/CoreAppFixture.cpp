/*
 * Provides the configuration, the logging group and the recording application that the core
 * application tests share. Each recorded override turns its call into a text, with the arguments
 * after colons, and passes it to record(), which stores it with the calling thread's id. Tests
 * read the list through calls(), count() or waitForCall(); one mutex guards it, since calls may
 * come from other threads than the test's.
 */
#include "CoreAppFixture.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "support/TestSupport.h"

namespace bw::test {

std::shared_ptr<bm::Configuration> coreAppConfiguration(const std::string& serverUrl) {
    auto config = bm::Configuration::createDefault();
    if (!serverUrl.empty()) {
        for (const auto& [key, value] : config->entries()) {
            // rfind with position 0 is a starts-with test. Only values that hold an address are
            // replaced, so an entry without \"://\" keeps its default.
            if (key.rfind("serverorigin.", 0) == 0 && value.find("://") != std::string::npos)
                config->putString(key, serverUrl);
        }
    }
    return config;
}

bm::loggingutils::LoggingGroup coreAppLoggingGroup() {
    bm::loggingutils::LoggingGroup group;
    group.path = makeTempDir("log-session");
    group.createdAt = 0;
    group.current = true;
    return group;
}

RecordingCoreApp::RecordingCoreApp(const bm::Configuration& configuration,
                                   std::unique_ptr<bm::PackageDelivery> delivery,
                                   const bm::loggingutils::LoggingGroup& group)
        : BmCoreApp(configuration, std::move(delivery), group) {}

RecordingCoreApp::~RecordingCoreApp() = default;

void RecordingCoreApp::cppAuthenticatedAccessDenied() { record("cppAuthenticatedAccessDenied"); }

void RecordingCoreApp::requestUIActivation() { record("requestUIActivation"); }

void RecordingCoreApp::productUpdateAvailable(bool available) {
    record(std::string("productUpdateAvailable:") + (available ? "1" : "0"));
}

void RecordingCoreApp::sendMessageToPlugins(bool flag, const nlohmann::json& message) {
    record(std::string("sendMessageToPlugins:") + (flag ? "1" : "0") + ":" + message.dump());
}

bool RecordingCoreApp::getLocalOpenInBrowserSetting() { return traySettings().getFlag("open-in-browser", false); }

void RecordingCoreApp::applyOpenInBrowserSetting(bool value) {
    // Stored before it is recorded, so a test woken by the call already finds the new value.
    traySettings().putString("open-in-browser", value ? "1" : "0");
    record(std::string("applyOpenInBrowserSetting:") + (value ? "1" : "0"));
}

void RecordingCoreApp::onLoginStatusChanged(bm::AuthStatus status) {
    record(std::string("onLoginStatusChanged:") + bm::toString(status));
}

std::vector<RecordingCoreApp::Call> RecordingCoreApp::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::size_t RecordingCoreApp::count(const std::string& what) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& call : calls_) n += call.what == what ? 1 : 0;
    return n;
}

bool RecordingCoreApp::waitForCall(const std::string& what, std::size_t times,
                                   std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        // Counts here instead of calling count(): the mutex is already held, and locking a
        // std::mutex twice on one thread is not allowed.
        std::size_t n = 0;
        for (const auto& call : calls_) n += call.what == what ? 1 : 0;
        return n >= times;
    });
}

void RecordingCoreApp::record(std::string what) {
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(Call{std::move(what), std::this_thread::get_id()});
    }
    // Notified after the lock is released, so that a woken waiter can take it at once.
    changed_.notify_all();
}

}  // namespace bw::test
