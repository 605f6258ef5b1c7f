/*
 * Keeps one boolean in step between a web service, a remembered member and the tray agent, and
 * hands web addresses to the desktop. Reading and writing use the same service path with GET and
 * POST. A sync chains the two, so the value just read is posted back and reaches the agent through
 * the apply hook. Failed requests are logged and otherwise hidden from the caller. The lock covers
 * the member alone and is not held during a request or a hook, so a slow network does not block
 * other threads here.
 */
#include "bmcore/app/OpenInBrowserSetting.h"

#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "bmcore/logging/Log.h"
#include "bmcore/network/Network.h"
#include "common/JsonParse.h"
#include "platform/Shell.h"
#include "platform/Win32Error.h"

namespace bw::bm {

namespace {

constexpr const char* kOpenInBrowserPath = "/api/user/open-in-browser";

// Both ends count: 200, 204 and 299 pass, 304 does not. Callers look at the response's error first
// and ask this only when a transfer took place.
bool openInBrowserStatusOk(const http::Response& response) {
    return response.status_code >= 200 && response.status_code <= 299;
}

}  // namespace

OpenInBrowserSetting::OpenInBrowserSetting(Hooks hooks) : mHooks(std::move(hooks)) {}

void OpenInBrowserSetting::sync() {
    const bool value = fetch();
    store(value);
    LOG(info) << "[app] Open in browser setting set to " << (value ? 1 : 0);
}

// Only a parsed answer is written to the member; a fallback value is returned without being
// remembered. With the service unreachable, a local value of true and a remembered false, this
// gives true and the member stays false until a store.
bool OpenInBrowserSetting::fetch() {
    // While closing the tray agent may be gone: only the remembered value is left.
    const auto fallback = [this] {
        if (!mHooks.closing()) {
            try {
                return mHooks.localValue();
            } catch (const std::exception& e) {
                LOG(warning) << "[app] Cannot read the local open-in-browser setting: " << e.what();
            }
        }
        // Reached while closing, and also when the local hook threw.
        MutexLock lock(mMutex);
        return mValue;
    };
    try {
        http::Session session = Network::configureSession();
        session.setUrl(mHooks.appUrl() + kOpenInBrowserPath);
        if (auto auth = Network::authInterceptor()) session.addInterceptor(std::move(auth));
        const http::Response response = session.Get();
        if (response.error) {
            LOG(warning) << "[app] Cannot get open-in-browser setting, network error: " << response.error.message;
            return fallback();
        }
        if (!openInBrowserStatusOk(response)) {
            LOG(warning) << "[app] Cannot get open-in-browser setting, http status: " << response.status_line;
            return fallback();
        }
        // An object without the member, such as {}, is a valid answer meaning false: it is
        // remembered and no fallback is used.
        bool value = false;
        try {
            // value() throws for a body that is not an object and for a member that is not a bool.
            value = utils::parseJson(response.text).value("open_in_browser", false);
        } catch (const std::exception& e) {
            LOG(warning) << "[app] Error parsing open-in-browser response: " << e.what();
            return fallback();
        }
        MutexLock lock(mMutex);
        mValue = value;
        return value;
    } catch (const std::exception& e) {
        LOG(warning) << "[app] Exception in getOpenInBrowserSetting: " << e.what();
        return fallback();
    }
}

void OpenInBrowserSetting::store(bool value) {
    try {
        {
            // Remembered before the request, so that a failed post still leaves the new value for
            // later fallbacks. The inner block ends the lock before the network is used.
            MutexLock lock(mMutex);
            mValue = value;
        }
        http::Session session = Network::configureSession();
        session.setUrl(mHooks.appUrl() + kOpenInBrowserPath);
        if (auto auth = Network::authInterceptor()) session.addInterceptor(std::move(auth));
        session.updateHeader(http::Header{{"Content-Type", "application/json"}});
        session.setBody(nlohmann::json{{"open_in_browser", value}}.dump());
        const http::Response response = session.Post();
        if (response.error) {
            LOG(warning) << "[app] Cannot set open-in-browser setting on server, network error: "
                         << response.error.message;
        } else if (openInBrowserStatusOk(response)) {
            LOG(info) << "[app] Successfully set open-in-browser setting on server to " << (value ? "true" : "false");
        } else {
            LOG(warning) << "[app] Cannot set open-in-browser setting on server, http status: " << response.status_line;
        }
    } catch (const std::exception& e) {
        LOG(warning) << "[app] Exception in setOpenInBrowserSetting: " << e.what();
    }
    // The local copy takes the value whether the service accepted it or not.
    mHooks.apply(value);
}

bool OpenInBrowserSetting::open(const std::string& url) {
    const std::string_view text(url);
    if (!text.starts_with("http://") && !text.starts_with("https://")) return false;
    if (!platform::shellExecute("open", url)) {
        // The address itself is not logged: it may carry a token.
        LOG(warning) << "[app] Cannot open the address in the browser, error " << platform::getLastError();
        return false;
    }
    return true;
}

}  // namespace bw::bm
