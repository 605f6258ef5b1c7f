#include "bmcore/jobs/LoginJobs.h"

#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "bmcore/app/context/CoreAppContext.h"
#include "bmcore/config/Configuration.h"
#include "bmcore/config/MtDispatch.h"
#include "bmcore/logging/Log.h"

namespace bw::bm {
namespace {

// A negative or huge interval would make the timer fire at once, over and over, or wrap.
int loginJobIntervalOf(const CoreAppContext& app, const std::string& key) {
    const std::int64_t seconds = app.configuration().getInteger(key);
    if (seconds < 0 || seconds > std::numeric_limits<int>::max())
        throw std::out_of_range("The setting " + key + " must be a number of seconds from 0 to 2147483647.");
    return static_cast<int>(seconds);
}

}  // namespace

void TryLoginPeriodically::setup() {
    CoreAppContext* const application = app;
    timer = std::make_unique<Timer>([application] { tick(application); });
    const int interval = loginJobIntervalOf(*app, "application.try-login-periodically-interval-seconds");
    timer->start(interval, true);
    tick(app);
}

void TryLoginPeriodically::tick(CoreAppContext* app) {
    LOG(trace) << "[schedule] Check if user is already logged in.";
    app->handleAlreadyLoggedIn();
}

void ActivationValidityCheck::setup() {
    timer = std::make_shared<Timer>();
    const int interval = loginJobIntervalOf(*app, "application.authenticationvalidity-polling-interval-seconds");
    CoreAppContext* const application = app;
    // Kept beside the address: a later application may be made at the same one.
    const std::uint64_t identity = app->identity();
    std::weak_ptr<Timer> weak = timer;
    timer->callback = [application, identity, weak, interval] { poll(application, identity, weak, interval); };
    dispatchToUIThread([application, identity, weak, interval] { poll(application, identity, weak, interval); });
}

void ActivationValidityCheck::poll(CoreAppContext* app, std::uint64_t identity, std::weak_ptr<Timer> timer,
                                   int interval) {
    // A posted poll may outlive the application; only the current one is touched.
    if (!CoreAppContext::isInstance(identity)) return;
    auto registration = app->registerRequest();
    if (!registration) return;
    const std::uint64_t generation = app->loginGeneration();
    // The registration is held until the answer has been handed to the main thread: teardown
    // waits for it, so no thread of the request posts after the application (and main) is gone.
    auto held = std::make_shared<std::optional<CoreAppContext::RequestRegistration>>(std::move(registration));
    auto request = [app, identity] {
        if (!CoreAppContext::isInstance(identity) || app->closing()) return AuthStatus::LoggedOut;
        return app->checkLoginStatus();
    };
    boost::future<AuthStatus> status = boost::async(boost::launch::async, std::move(request));
    // The continuation only carries the finished request to the main thread; its future is dropped.
    status.then(boost::launch::async, [app, identity, timer = std::move(timer), interval, generation,
                                       held](boost::future<AuthStatus> finished) mutable {
        dispatchToUIThread(
            [app, identity, timer = std::move(timer), interval, generation, finished = std::move(finished)]() mutable {
                onStatus(interval, std::move(timer), app, identity, generation, std::move(finished));
            });
        held->reset();
    });
}

void ActivationValidityCheck::onStatus(int interval, std::weak_ptr<Timer> timer, CoreAppContext* app,
                                       std::uint64_t identity, std::uint64_t generation,
                                       boost::future<AuthStatus> status) {
    if (!CoreAppContext::isInstance(identity)) return;
    if (app->closing()) return;
    // An answer to a poll made before a logout and a new login says nothing about the new one.
    if (app->loginGeneration() != generation) return;
    try {
        if (auto armed = timer.lock()) armed->start(interval, false);
        if (status.get() == AuthStatus::LoggedOut) app->emitCppAuthenticatedAccessDenied();
    } catch (const std::exception& e) {
        LOG(warning) << "[schedule] Ignore exception while periodically checking logged-in status"
                     << " (exception message: '" << e.what() << "').";
    }
}

}  // namespace bw::bm
