// Requests for https://local/ (and file: documents) that the application serves itself, through its
// client's request and resource handlers, on TID_IO.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include <boost/beast/core/detail/base64.hpp>

#include "bmcef/RuntimeInternal.h"

namespace bw::bmcef::detail {

namespace {

std::string localResourceBase64(const std::string& bytes) {
    namespace b64 = boost::beast::detail::base64;
    // The string is sized for the encoded length first (5 bytes need 8 characters) and then cut to
    // what encode reports it wrote.
    std::string out(b64::encoded_size(bytes.size()), '\0');
    out.resize(b64::encode(out.data(), bytes.data(), bytes.size()));
    return out;
}

// Every paused fetch needs an answer, or the page's request keeps waiting; this is the refusing
// one. Without a runtime there is no connection to answer on, and nothing is sent.
void failLocalFetch(const std::string& fetchId, const std::string& session, const char* reason) {
    if (Runtime* rt = runtime())
        rt->conn().send("Fetch.failRequest", {{"requestId", fetchId}, {"errorReason", reason}}, session);
}

// Turns what the handler supplies into a single Fetch.fulfillRequest. The whole body is gathered
// in memory first, because that command carries it as one base64 string.
void respondLocal(CefRefPtr<CefResourceHandler> handler, const std::string& fetchId, const std::string& session) {
    if (!handler) {
        failLocalFetch(fetchId, session, "NameNotResolved");
        return;
    }
    CefRefPtr<CefResponse> response = CefResponse::Create();
    // Required by the call but not used afterwards: the body ends when Read returns false or gives
    // no bytes, whatever length was announced.
    std::int64_t length = -1;
    CefString redirect;
    handler->GetResponseHeaders(response, length, redirect);
    json headers = json::array();
    int status = response->GetStatus();
    // A redirect overrides the handler's own status: a response set to 200 with a redirect URL
    // goes out as 302 with a Location header.
    if (!redirect.empty()) {
        status = 302;
        headers.push_back({{"name", "Location"}, {"value", redirect.ToString()}});
    }
    if (!response->GetMimeType().empty())
        headers.push_back({{"name", "Content-Type"}, {"value", response->GetMimeType().ToString()}});
    std::string body;
    char buf[65536];
    int got = 0;
    while (handler->Read(buf, sizeof buf, got) && got > 0) body.append(buf, static_cast<std::size_t>(got));
    if (Runtime* rt = runtime()) {
        rt->conn().send("Fetch.fulfillRequest",
                        {{"requestId", fetchId},
                         {"responseCode", status},
                         {"responseHeaders", headers},
                         {"body", localResourceBase64(body)}},
                        session);
    }
}

// The answer to OnBeforeResourceLoad: once, on TID_IO, whichever thread gives it.
class LocalLoadCallback : public CefCallback {
public:
    LocalLoadCallback(std::function<void()> onContinue, std::function<void()> onCancel)
            : onContinue_(std::move(onContinue)), onCancel_(std::move(onCancel)) {}
    void Continue() override { finish(true); }
    void Cancel() override { finish(false); }

private:
    void finish(bool go) {
        // The exchange lets exactly one caller through, even when Continue and Cancel race on
        // different threads; later answers are ignored.
        if (answered_.exchange(true)) return;
        auto fn = go ? std::move(onContinue_) : std::move(onCancel_);
        // On TID_IO the answer runs at once, so it may already be sent before OnBeforeResourceLoad
        // returns to serveLocal.
        if (CefCurrentlyOn(TID_IO))
            fn();
        else
            CefPostTask(TID_IO, std::move(fn));
    }
    std::atomic<bool> answered_{false};
    std::function<void()> onContinue_, onCancel_;
    IMPLEMENT_REFCOUNTING(LocalLoadCallback);
};

}  // namespace

// Asks the client's handlers in turn: request handler, resource request handler, then the resource
// handler, which is fetched only once loading may continue. A missing client or handler fails the
// fetch as an unresolved name.
void serveLocal(CefRefPtr<CefBrowser> browser, CefRefPtr<CefClient> client, CefRefPtr<CefRequest> request,
                CefRefPtr<CefFrame> frame, const std::string& fetchId, const std::string& session) {
    CefRefPtr<CefRequestHandler> rh = client ? client->GetRequestHandler() : nullptr;
    bool disableDefault = false;
    CefRefPtr<CefResourceRequestHandler> rrh =
        rh ? rh->GetResourceRequestHandler(browser, frame, request, request->GetResourceTypeName() == "Document", false,
                                           CefString(), disableDefault)
           : nullptr;
    if (!rrh) {
        failLocalFetch(fetchId, session, "NameNotResolved");
        return;
    }
    // Everything is captured by value, including the parameters passed by reference, because the
    // answer may come long after this function has returned.
    CefRefPtr<LocalLoadCallback> callback =
        new LocalLoadCallback([=] { respondLocal(rrh->GetResourceHandler(browser, frame, request), fetchId, session); },
                              [=] { failLocalFetch(fetchId, session, "Aborted"); });
    // A client may answer through the callback and also return RV_CONTINUE or RV_CANCEL; the
    // callback then ignores the second answer. For RV_CONTINUE_ASYNC nothing is sent until the
    // client uses the callback.
    switch (rrh->OnBeforeResourceLoad(browser, frame, request, callback)) {
        case RV_CANCEL: callback->Cancel(); break;
        case RV_CONTINUE: callback->Continue(); break;
        case RV_CONTINUE_ASYNC: break;
    }
}

}  // namespace bw::bmcef::detail
