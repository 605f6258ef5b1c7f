#include "bmcore/app/LoginState.h"

#include <utility>

namespace bw::bm {

LoginState::LoginState(const Configuration& configuration, std::function<void(AuthStatus)> onChanged)
        : auth(configuration), mOnChanged(std::move(onChanged)) {}

std::optional<Account> LoginState::account() const {
    ReaderLock lock(accountMutex);
    return auth.account();
}

void LoginState::setStatus(AuthStatus status) {
    {
        MutexLock lock(mStatusMutex);
        mStatus = status;
        if (mOnChanged) mOnChanged(status);
    }
    mStatusChanged.notify_all();
}

AuthStatus LoginState::waitForKnown() {
    MutexLock lock(mStatusMutex);
    // A stop ends the wait: nobody will learn the status any more, and the answer is "no".
    while (mStatus == AuthStatus::Indeterminate && !mStopped) lock.wait(mStatusChanged);
    return mStatus == AuthStatus::Indeterminate ? AuthStatus::LoggedOut : mStatus;
}

void LoginState::stop() {
    {
        MutexLock lock(mStatusMutex);
        mStopped = true;
    }
    mStatusChanged.notify_all();
}

}  // namespace bw::bm
