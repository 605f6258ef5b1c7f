// Login state: the stored-token and page logins, the logouts, and the status that the page and the
// notification area wait for. The account requests run on threads of their own; what follows from
// their outcome for the schedule list and the package delivery happens on the main thread.
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "bmcore/app/BmCoreApp.h"
#include "bmcore/app/MainThreadCheck.h"
#include "bmcore/config/UsageReporting.h"
#include "bmcore/logging/Log.h"
#include "bmcore/network/Network.h"
#include "jsonroller/JsonRoller.h"
#include "winsupport/WinRunLoop.h"

namespace bw::bm {

void coreapp_detail::checkOnMainThread(const SequenceChecker& sequence, const char* file, int line) noexcept {
#if defined(BM_THREAD_CHECKS)
    const auto main = BW::Winsupport::WinRunLoop::mainPoster();
    if (!main) {
        sequence.check(file, line);
        return;
    }
    // By the loop thread's serial number: a later thread may get its id again.
    if (!main->isCurrent()) threadcheck::fail(file, line, "main-thread state used on another thread");
#else
    (void)sequence;
    (void)file;
    (void)line;
#endif
}

const char* toString(AuthStatus status) noexcept {
    switch (status) {
        case AuthStatus::Indeterminate: return "Indeterminate";
        case AuthStatus::LoggedIn: return "LoggedIn";
        case AuthStatus::LoggedOut: return "LoggedOut";
    }
    return "unknown";
}

std::optional<Account> BmCoreApp::account() const { return mLogin.account(); }

void BmCoreApp::setLoginStatus(AuthStatus status) { mLogin.setStatus(status); }

AuthStatus BmCoreApp::loginStatusWaitForKnown() {
    // Teardown stops the login state, which ends the wait with "no".
    const AuthStatus status = mLogin.waitForKnown();
    LOG(trace) << "[app] Queried login status: " << toString(status);
    return status;
}

boost::future<bool> BmCoreApp::cppAuthenticatedAsync() {
    if (closing()) return boost::make_ready_future(false);
    return launchThread([this] { return loginStatusWaitForKnown() == AuthStatus::LoggedIn; });
}

void BmCoreApp::handleAlreadyLoggedIn() {
    // A login or logout made after this attempt began makes its outcome old news.
    const std::uint64_t generation = loginGeneration();
    auto attempt = launchThread([this] {
        WriterLock lock(mLogin.accountMutex);
        mLogin.auth.login();
    });
    // Runs on the login thread as it ends (before teardown may stop waiting for it) and only
    // carries the outcome to the main thread.
    attempt.then(boost::launch::sync, [this, generation](boost::future<void> finished) {
        postToMainThread([this, generation, finished = std::move(finished)]() mutable {
            if (loginGeneration() != generation) return;
            onAlreadyLoggedInResult(std::move(finished));
        });
    });
}

void BmCoreApp::onAlreadyLoggedInResult(boost::future<void> result) {
    BM_CHECK_MAIN_THREAD(mMainSequence);
    try {
        result.get();
    } catch (const Auth::ApiTokenInvalidException& e) {
        LOG(warning) << "[app] Login process failed with exception: " << e.what();
        LOG(info) << "[app] Clearing (initial) schedule containing " << mSchedules.size() << " items.";
        mSchedules.clear();
        mLogin.retryActive.store(false);
        setLoginStatus(AuthStatus::LoggedOut);
        emitCppAuthenticatedAccessDenied();
        return;
    } catch (const NetworkException& e) {
        LOG(warning) << "[app] Login process encountered a connection issue: " << e.what();
        // Only a retry that will come answers a waiting page later; without one the status stays.
        if (mLogin.retryActive.load()) setLoginStatus(AuthStatus::Indeterminate);
        return;
    }
    raiseLoginGeneration();
    setLoginStatus(AuthStatus::LoggedIn);
    onLoggedIn();
}

void BmCoreApp::successfulLogin(const std::string& token) {
    WriterLock lock(mLogin.accountMutex);
    try {
        mLogin.auth.login(token);
    } catch (const Auth::ApiTokenInvalidException&) {
        // Read under the account lock: a login accepted after this refusal raises it first.
        const std::uint64_t generation = loginGeneration();
        lock.unlock();
        setLoginStatus(AuthStatus::LoggedOut);
        // The schedule list and the delivery belong to the main thread: the logout goes there,
        // unless a login or logout came in between.
        postToMainThread([this, generation] {
            if (loginGeneration() == generation) emitCppAuthenticatedAccessDenied();
        });
        throw;
    } catch (const NetworkException&) {
        if (mLogin.retryActive.load()) setLoginStatus(AuthStatus::Indeterminate);
        throw;
    }
    raiseLoginGeneration();
    setLoginStatus(AuthStatus::LoggedIn);
    postToMainThread([this] { onLoggedIn(); });
}

void BmCoreApp::onLoggedIn() {
    BM_CHECK_MAIN_THREAD(mMainSequence);
    setupPeriodicChecks();
    postAction(coreapp_jobs::onLoggedInOpenInBrowser, [app = ref()] {
        if (isCurrent(app)) app.app->syncOpenInBrowserSetting();
    });
}

void BmCoreApp::logout() {
    BM_CHECK_MAIN_THREAD(mMainSequence);
    setLoginStatus(AuthStatus::LoggedOut);
    mSchedules.clear();
    mLogin.retryActive.store(false);
    // A download running on the worker keeps the delivery it started with.
    setPackageDelivery(std::make_shared<PackageDeliveryOffline>());
    WriterLock lock(mLogin.accountMutex);
    mLogin.auth.logout();
    raiseLoginGeneration();
    UsageReporting::clearUsageData(mConfig);
    // The roller's file was in the folder just removed: later records go to a new session folder
    // instead of an unlinked file.
    if (!UsageReporting::isUsageReportingEnabled(mConfig)) return;
    if (const auto roller = jsonRoller().lock()) {
        try {
            roller->setup({mConfig.getPath("usage.prefix")});
        } catch (const std::exception& e) {
            LOG(warning) << "[app] Cannot open the usage records again after the logout: " << e.what();
        }
    }
}

void BmCoreApp::emitCppAuthenticatedAccessDenied() {
    if (closing()) return;
    BM_CHECK_MAIN_THREAD(mMainSequence);
    LOG(trace) << "[app] BmCoreApp::emitCppAuthenticatedAccessDenied";
    logout();
    cppAuthenticatedAccessDenied();
}

AuthStatus BmCoreApp::checkLoginStatus() {
    WriterLock lock(mLogin.accountMutex);
    return mLogin.auth.isLoggedIn();
}

void BmCoreApp::refreshLoginState() {
    AuthStatus status;
    {
        WriterLock lock(mLogin.accountMutex);
        status = mLogin.auth.isLoggedIn();
    }
    switch (status) {
        case AuthStatus::LoggedIn: setupPeriodicChecks(); break;
        case AuthStatus::LoggedOut:
            BM_CHECK_MAIN_THREAD(mMainSequence);
            mSchedules.clear();
            mLogin.retryActive.store(false);
            break;
        case AuthStatus::Indeterminate: break;
    }
}

}  // namespace bw::bm
