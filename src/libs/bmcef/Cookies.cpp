// The cookie manager: the browser's cookies through DevTools, on TID_UI.
#include <string>

#include "bmcef/RuntimeInternal.h"

namespace bw::bmcef {

using detail::DevToolsReply;
using detail::json;
using detail::Runtime;
using detail::runtime;

namespace {

// Empty or unset fields are left out instead of being sent as empty text, so the browser applies
// its own defaults. Without "expires" the cookie lasts for the session.
json cookieParam(const CefString& url, const CefCookie& c) {
    json p = {{"name", c.name.ToString()}, {"value", c.value.ToString()}};
    if (!url.empty()) p["url"] = url.ToString();
    if (!c.domain.empty()) p["domain"] = c.domain.ToString();
    if (!c.path.empty()) p["path"] = c.path.ToString();
    if (c.secure) p["secure"] = true;
    if (c.httponly) p["httpOnly"] = true;
    if (c.has_expires) p["expires"] = c.expires;
    return p;
}

CefCookie cookieFrom(const json& j) {
    CefCookie c;
    c.name = j.value("name", std::string());
    c.value = j.value("value", std::string());
    c.domain = j.value("domain", std::string());
    c.path = j.value("path", std::string());
    c.secure = j.value("secure", false) ? 1 : 0;
    c.httponly = j.value("httpOnly", false) ? 1 : 0;
    const bool session = j.value("session", false);
    c.expires = j.value("expires", -1.0);
    // A session cookie or a non-positive time has no expiry: expires -1 gives 0, while 1900000000
    // with session false gives 1.
    c.has_expires = !session && c.expires > 0 ? 1 : 0;
    return c;
}

}  // namespace

CefRefPtr<CefCookieManager> CefCookieManager::GetGlobalManager(CefRefPtr<CefCompletionCallback> callback) {
    // Posted, so OnComplete never runs inside this call on the caller's stack.
    if (callback) CefPostTask(TID_UI, [callback] { callback->OnComplete(); });
    return new CefCookieManager();
}

bool CefCookieManager::SetCookie(const CefString& url, const CefCookie& cookie,
                                 CefRefPtr<CefSetCookieCallback> callback) {
    // Built on the calling thread, so the task holds its own copy of the cookie. The returned bool
    // only tells whether the task was posted; the outcome comes through the callback.
    json param = cookieParam(url, cookie);
    return CefPostTask(TID_UI, [param, callback] {
        Runtime* rt = runtime();
        if (!rt) return;
        auto done = [callback](const DevToolsReply& r) {
            // A reply without a "success" field counts as success as long as the command itself
            // did.
            if (callback) callback->OnComplete(r.ok && r.result.value("success", true));
        };
        // The Network command needs a page's session, and any browser's will do. With no browser
        // open, the Storage command goes to the browser as a whole with an empty session.
        if (auto b = rt->anyBrowser())
            rt->conn().send("Network.setCookie", param, b->sessionId(), done);
        else
            rt->conn().send("Storage.setCookies", {{"cookies", json::array({param})}}, {}, done);
    });
}

bool CefCookieManager::VisitAllCookies(CefRefPtr<CefCookieVisitor> visitor) {
    if (!visitor) return false;
    return CefPostTask(TID_UI, [visitor] {
        Runtime* rt = runtime();
        if (!rt) return;
        rt->conn().send("Storage.getCookies", json::object(), {}, [visitor](const DevToolsReply& r) {
            if (!r.ok) return;
            const json cookies = r.result.value("cookies", json::array());
            // Index and total refer to the list as it was fetched; removals during the visit do
            // not change them.
            const int total = static_cast<int>(cookies.size());
            for (int i = 0; i < total; ++i) {
                const CefCookie c = cookieFrom(cookies[static_cast<std::size_t>(i)]);
                bool remove = false;
                const bool more = visitor->Visit(c, i, total, remove);
                // Fetched again because the visitor's own code has run since the last look.
                Runtime* now = runtime();
                if (remove && now) {
                    if (auto b = now->anyBrowser())
                        now->conn().send(
                            "Network.deleteCookies",
                            {{"name", c.name.ToString()}, {"domain", c.domain.ToString()}, {"path", c.path.ToString()}},
                            b->sessionId());
                }
                // Tested after the removal, so a visitor can remove a cookie and stop in the same
                // call.
                if (!more) break;
            }
        });
    });
}

}  // namespace bw::bmcef
