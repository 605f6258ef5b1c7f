#pragma once
// The two login jobs of the schedule list:
// - TryLoginPeriodically, while logged out: a login with the remembered token at once and then
//   every "application.try-login-periodically-interval-seconds".
// - ActivationValidityCheck, while logged in: asks the account service at once whether the token
//   is still accepted, then again one "application.authenticationvalidity-polling-interval-seconds"
//   after each answer reached the main thread (polls never overlap); a refused token forces the
//   logout.
// Both are made, set up and destroyed on the main thread; destroying a job stops it.
#include <boost/thread/future.hpp>

#include <cstdint>
#include <memory>

#include "bmcore/app/context/AuthStatus.h"
#include "bmcore/schedule/Timer.h"

namespace bw::bm {

class CoreAppContext;

class TryLoginPeriodically {
public:
    explicit TryLoginPeriodically(CoreAppContext* app) : app(app) {}
    // Arms a repeating timer and makes the first attempt before returning.
    void setup();
    // One attempt; does not wait for an earlier one.
    static void tick(CoreAppContext* app);

private:
    CoreAppContext* app;
    std::unique_ptr<Timer> timer;
};

class ActivationValidityCheck {
public:
    explicit ActivationValidityCheck(CoreAppContext* app) : app(app) {}
    // Posts the first poll to the main thread; the timer is first armed by its answer.
    void setup();

    // One poll, on the main thread: the status request on a thread of its own, registered with
    // the application first (nothing while closing or when `app`, numbered `identity`, is not the
    // instance).
    static void poll(CoreAppContext* app, std::uint64_t identity, std::weak_ptr<Timer> timer, int interval);
    // The answer, on the main thread: ignored when `app` is not the instance, is closing, or has
    // logged in or out since the poll started (`generation`); otherwise re-arms the timer if the
    // job still exists, then forces the logout on LoggedOut.
    static void onStatus(int interval, std::weak_ptr<Timer> timer, CoreAppContext* app, std::uint64_t identity,
                         std::uint64_t generation, boost::future<AuthStatus> status);

private:
    CoreAppContext* app;
    std::shared_ptr<Timer> timer;
};

}  // namespace bw::bm
