#pragma once
// The account and the login status: the account access (Auth, with the token it keeps) under its
// lock, the status that the page and the notification area wait for, and whether a login retry is
// scheduled. A part the core application owns; its stop ends every wait for a status.
//
// Threads: any thread. The account lock is taken before the status lock, never after it; the
// status listener runs under the status lock.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <optional>

#include "bmcore/app/context/AuthStatus.h"
#include "bmcore/auth/Auth.h"
#include "bmcore/network/Account.h"
#include "common/Mutex.h"
#include "common/ThreadAnnotations.h"

namespace bw::bm {

class Configuration;

class LoginState {
public:
    // `onChanged` gets every status stored, under the status lock: it must not store or wait for
    // a status. `configuration` must outlive the object.
    LoginState(const Configuration& configuration, std::function<void(AuthStatus)> onChanged);

    // The account access; its calls block on the network.
    mutable SharedMutex accountMutex;
    Auth auth BM_GUARDED_BY(accountMutex);

    std::optional<Account> account() const;
    // Every store counts as a change for the listener and the waits, also the same status again.
    void setStatus(AuthStatus status);
    // Waits while the status is indeterminate, until it is known or the part stopped; LoggedOut
    // when it stopped unknown.
    AuthStatus waitForKnown();
    // Ends every wait for a status, now and later.
    void stop();

    // Set by the main thread while the login-retry job exists.
    std::atomic<bool> retryActive{false};

private:
    const std::function<void(AuthStatus)> mOnChanged;
    Mutex mStatusMutex BM_ACQUIRED_AFTER(accountMutex);
    AuthStatus mStatus BM_GUARDED_BY(mStatusMutex) = AuthStatus::Indeterminate;
    bool mStopped BM_GUARDED_BY(mStatusMutex) = false;
    std::condition_variable mStatusChanged;
};

}  // namespace bw::bm
