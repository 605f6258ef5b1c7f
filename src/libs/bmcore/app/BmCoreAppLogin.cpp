// Login state. Filled by the login-state work; minimal bodies until then.
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "bmcore/app/BmCoreApp.h"

namespace bw::bm {

const char* toString(AuthStatus status) noexcept {
    switch (status) {
        case AuthStatus::Indeterminate: return "Indeterminate";
        case AuthStatus::LoggedIn: return "LoggedIn";
        case AuthStatus::LoggedOut: return "LoggedOut";
    }
    return "unknown";
}

std::optional<Account> BmCoreApp::account() const {
    std::shared_lock lock(mAuthMutex);
    return mAuth.account();
}

void BmCoreApp::setLoginStatus(AuthStatus status) {
    {
        std::lock_guard lock(mLoginStatusMutex);
        mLoginStatus = status;
        onLoginStatusChanged(status);
    }
    mLoginStatusChanged.notify_all();
}

AuthStatus BmCoreApp::loginStatusWaitForKnown() {
    std::unique_lock lock(mLoginStatusMutex);
    mLoginStatusChanged.wait(lock, [this] { return mLoginStatus != AuthStatus::Indeterminate || closing(); });
    return mLoginStatus == AuthStatus::Indeterminate ? AuthStatus::LoggedOut : mLoginStatus;
}

boost::future<bool> BmCoreApp::cppAuthenticatedAsync() {
    return launchThread([this] { return loginStatusWaitForKnown() == AuthStatus::LoggedIn; });
}

void BmCoreApp::handleAlreadyLoggedIn() {}

void BmCoreApp::onAlreadyLoggedInResult(boost::future<void> result) { (void)result; }

void BmCoreApp::successfulLogin(const std::string& token) { (void)token; }

void BmCoreApp::onLoggedIn() {}

void BmCoreApp::logout() {}

void BmCoreApp::emitCppAuthenticatedAccessDenied() {}

AuthStatus BmCoreApp::checkLoginStatus() { return AuthStatus::Indeterminate; }

void BmCoreApp::refreshLoginState() {}

}  // namespace bw::bm
