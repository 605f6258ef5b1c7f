/*
 * Handles what happens inside the browser: its lifetime, navigation, resource loading, load
 * errors, menus, drags, console output and keys. The list of live browsers ties the lifetime
 * together: creation adds to it, closing removes from it, and the application's run loop is told
 * to exit once it is empty. Requests to load or close that arrive before the browser exists are
 * remembered and carried out on creation. Resource requests are passed to a shared resource
 * manager that is set up on the IO thread. A failed main page is replaced by a local error page
 * that gets its details through cookies.
 */
#include "BrindleManagerNext/BrindleManagerUI/cef/BMCefClient.h"

#include <fmt/format.h>
#include <boost/locale/encoding_utf.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <utility>

#include "BrindleManagerNext/BrindleManagerUI/Shortcuts.h"
#include "BrindleManagerNext/BrindleManagerUI/UIApplication.h"
#include "BrindleManagerNext/BrindleManagerUI/WebInterfaceUI.h"
#include "BrindleManagerNext/BrindleManagerUI/cef/LocalPages.h"
#include "bmcore/logging/Log.h"
#include "jcpp/JCppServer.h"

namespace bw::bm::cef {

namespace cefl = bw::bmcef;
namespace fs = std::filesystem;

namespace {

// An allow list: OnBeforeContextMenu removes every entry whose id is not here, so a new menu
// command has to be added to this array to show up.
constexpr int kKeptMenuCommands[] = {cefl::MENU_ID_CUT, cefl::MENU_ID_COPY, cefl::MENU_ID_PASTE, cefl::MENU_ID_DELETE,
                                     cefl::MENU_ID_SELECT_ALL};

// The keys the application blocks, as the layer's table (code | ctrl << 8 | shift << 9): the page
// must not see them at all, not only the browser.
std::vector<bool> blockedKeyTable(UIApplication& app) {
    // 0x400 entries are 256 key codes times four combinations of Ctrl and Shift. Index 0x152, for
    // example, is Ctrl with code 0x52 (R), and 0x352 adds Shift. Other modifiers have no place in
    // the index; OnPreKeyEvent passes them on in full.
    std::vector<bool> table(0x400, false);
    for (std::size_t i = 0; i < table.size(); ++i) {
        KeyEvent event;
        event.windowsKeyCode = static_cast<int>(i & 0xff);
        if (i & 0x100) event.modifiers |= kKeyFlagControlDown;
        if (i & 0x200) event.modifiers |= kKeyFlagShiftDown;
        table[i] = app.isBlockedShortcut(event);
    }
    return table;
}

// Sets the error page's three cookies; loads the page into the frame once all were answered.
class ErrorPageCookies : public cefl::CefSetCookieCallback {
public:
    explicit ErrorPageCookies(CefRefPtr<cefl::CefFrame> frame) : frame_(std::move(frame)) {}
    void OnComplete(bool) override {
        // The 3 must match the number of cookies OnLoadError sets. With fewer answers the page
        // would never load, and with more it would load before the last cookie was stored. Whether
        // a cookie was accepted makes no difference to the count.
        if (++answered_ == 3 && frame_) frame_->LoadURL(kNoConnectionPage);
    }

private:
    CefRefPtr<cefl::CefFrame> frame_;
    int answered_ = 0;  // UI thread
    IMPLEMENT_REFCOUNTING(ErrorPageCookies);
};

}  // namespace

// The result of the parse is not looked at: a URL counts as a file URL only when the scheme that
// comes out is exactly "file".
bool isFileUrl(const cefl::CefString& url) {
    cefl::CefURLParts parts;
    cefl::CefParseURL(url, parts);
    return parts.scheme.ToString() == "file";
}

BMCefClient::BMCefClient() : resourceManager_(new cefl::CefResourceManager()) {
    // The default writer; it can be replaced, and a std::exception it throws is caught in
    // OnConsoleMessage.
    consoleLineWriter = [](const std::string& line) { LOG(info) << line; };
    setupResourceManager(resourceManager_);
}

BMCefClient::~BMCefClient() = default;

void BMCefClient::setupResourceManager(CefRefPtr<cefl::CefResourceManager> manager) {
    // On any other thread the function posts itself to the IO thread and returns, so providers may
    // be registered only after the constructor has finished. The task captures the manager's
    // reference and not the client, so it stays valid even if the client goes away first.
    if (!cefl::CefCurrentlyOn(cefl::TID_IO)) {
        cefl::CefPostTask(cefl::TID_IO, [manager] { setupResourceManager(manager); });
        return;
    }
    cfu::addBinaryResourceProvider(manager);
}

bool BMCefClient::OnBeforePopup(CefRefPtr<cefl::CefBrowser>, CefRefPtr<cefl::CefFrame>, const cefl::CefString&,
                                const cefl::CefString&, bool) {
    // True cancels the popup, so no page can open a second window.
    return true;
}

void BMCefClient::OnAfterCreated(CefRefPtr<cefl::CefBrowser> browser) {
    browsers_.push_back(browser);
    LOG(debug) << "Browsers: " << browsers_.size();
    // Set before any page is loaded from here. The table is a snapshot taken at creation, so a
    // later change in what the application blocks does not reach it.
    if (UIApplication* app = UIApplication::instance()) browser->GetHost()->SetBlockedKeys(blockedKeyTable(*app));
    // Tests whether a close was asked for at all, not whether it was forced: a stored false still
    // closes the browser, just without force. The start page is then skipped.
    if (closeAsked_) {
        browser->GetHost()->CloseBrowser(*closeAsked_);
        return;
    }
    // Takes the address out as it is used, so only the first browser created after loadStartPage
    // gets it.
    if (!startPage_.empty()) browser->GetMainFrame()->LoadURL(std::exchange(startPage_, std::string()));
}

// Covers both orders of events: if the browser already exists the page loads now, otherwise
// OnAfterCreated loads it. A second call before creation replaces the first address.
void BMCefClient::loadStartPage(const std::string& url) {
    if (browsers_.empty()) {
        startPage_ = url;
        return;
    }
    for (const auto& browser : browsers_) browser->GetMainFrame()->LoadURL(url);
}

void BMCefClient::closeBrowsers(bool force) {
    // Kept for a browser whose creation is still under way. Nothing here resets it, so any browser
    // this client receives afterwards is closed on arrival.
    closeAsked_ = force;
    // Works on a copy because CloseBrowser can lead to OnBeforeClose, which erases from browsers_
    // and would invalidate the loop's iterators.
    const auto browsers = browsers_;
    for (const auto& browser : browsers) browser->GetHost()->CloseBrowser(force);
}

bool BMCefClient::DoClose(CefRefPtr<cefl::CefBrowser>) {
    LOG(debug) << "BMCefClient::DoClose";
    UIApplication* app = UIApplication::instance();
    // True tells the browser layer that the application takes care of the close itself; false,
    // also the answer without an application, lets the standard close go on.
    return app != nullptr && app->onBrowserDoClose();
}

void BMCefClient::OnBeforeClose(CefRefPtr<cefl::CefBrowser> browser) {
    LOG(debug) << "BMCefClient::OnBeforeClose";
    // Compares with IsSame because two references to one browser need not be the same pointer.
    const auto it = std::find_if(browsers_.begin(), browsers_.end(), [&](const auto& b) { return b->IsSame(browser); });
    if (it != browsers_.end()) browsers_.erase(it);
    LOG(debug) << "Browsers: " << browsers_.size();
    if (browsers_.empty()) {
        if (UIApplication* app = UIApplication::instance()) app->exitRunLoop();
    }
}

bool BMCefClient::OnBeforeBrowse(CefRefPtr<cefl::CefBrowser>, CefRefPtr<cefl::CefFrame>,
                                 CefRefPtr<cefl::CefRequest> request, bool, bool) {
    // True cancels the navigation, in subframes as well as in the main frame. OnLoadError ignores
    // file URLs for the same reason: their failure is this refusal.
    return isFileUrl(request->GetURL());
}

CefRefPtr<cefl::CefResourceRequestHandler> BMCefClient::GetResourceRequestHandler(CefRefPtr<cefl::CefBrowser>,
                                                                                  CefRefPtr<cefl::CefFrame>,
                                                                                  CefRefPtr<cefl::CefRequest>, bool,
                                                                                  bool, const cefl::CefString&, bool&) {
    // Returning this object is what brings each request to OnBeforeResourceLoad and
    // GetResourceHandler below, where the resource manager decides.
    return this;
}

cefl::cef_return_value_t BMCefClient::OnBeforeResourceLoad(CefRefPtr<cefl::CefBrowser> browser,
                                                           CefRefPtr<cefl::CefFrame> frame,
                                                           CefRefPtr<cefl::CefRequest> request,
                                                           CefRefPtr<cefl::CefCallback> callback) {
    return resourceManager_->OnBeforeResourceLoad(browser, frame, request, callback);
}

CefRefPtr<cefl::CefResourceHandler> BMCefClient::GetResourceHandler(CefRefPtr<cefl::CefBrowser> browser,
                                                                    CefRefPtr<cefl::CefFrame> frame,
                                                                    CefRefPtr<cefl::CefRequest> request) {
    return resourceManager_->GetResourceHandler(browser, frame, request);
}

void BMCefClient::OnLoadError(CefRefPtr<cefl::CefBrowser>, CefRefPtr<cefl::CefFrame> frame,
                              cefl::cef_errorcode_t errorCode, const cefl::CefString& errorText,
                              const cefl::CefString& failedUrl) {
    if (!frame || !frame->IsMain() || isFileUrl(failedUrl)) return;
    // A superseded navigation (-3) or a request we blocked ourselves (-20) leaves a page that works.
    if (errorCode == -3 || errorCode == -20) return;
    // Stops a loop: if the error page itself cannot load, showing it again would fail the same way
    // without end.
    if (failedUrl.ToString() == kNoConnectionPage) {
        LOG(critical) << "Onload error called for error page.";
        return;
    }
    LOG(debug) << "OnLoadError: " << errorText << " - " << failedUrl;
    // The cookies are stored under the error page's own address, so that page can read them.
    // SetCookie answers later through the loader, which opens the page after the last answer;
    // loading it at once could show it before its details were there.
    auto manager = cefl::CefCookieManager::GetGlobalManager(nullptr);
    CefRefPtr<ErrorPageCookies> loader = new ErrorPageCookies(frame);
    const std::pair<const char*, std::string> cookies[] = {
        {"failed-url", failedUrl.ToString()}, {"error-code", std::to_string(errorCode)}, {"error-text", errorText}};
    for (const auto& [name, value] : cookies) {
        cefl::CefCookie cookie;
        cookie.name = name;
        cookie.value = value;
        // A cookie the browser cannot take still counts, so the page shows in any case.
        if (!manager->SetCookie(kNoConnectionPage, cookie, loader.get())) loader->OnComplete(false);
    }
}

void BMCefClient::OnBeforeContextMenu(CefRefPtr<cefl::CefBrowser>, CefRefPtr<cefl::CefFrame>,
                                      CefRefPtr<cefl::CefContextMenuParams>, CefRefPtr<cefl::CefMenuModel> model) {
    // Goes from the end to the start because RemoveAt shifts the later entries down. With Back,
    // Copy, Print it removes index 2, keeps 1 and removes 0. An empty menu ends the loop at once.
    for (std::size_t i = model->GetCount(); i-- > 0;) {
        const int id = model->GetCommandIdAt(i);
        if (std::find(std::begin(kKeptMenuCommands), std::end(kKeptMenuCommands), id) == std::end(kKeptMenuCommands))
            model->RemoveAt(i);
    }
}

bool BMCefClient::OnDragEnter(CefRefPtr<cefl::CefBrowser>, CefRefPtr<cefl::CefDragData> dragData,
                              cefl::cef_drag_operations_mask_t) {
    nlohmann::json hint = nlohmann::json::object();
    const bool files = dragData && dragData->IsFile();
    if (files) {
        hint["filePaths"] = nlohmann::json::array();
        std::vector<cefl::CefString> paths;
        // Falls back to the names when full paths are not available, so the hint may then hold
        // bare file names.
        if (!dragData->GetFilePaths(paths)) dragData->GetFileNames(paths);
        for (const auto& path : paths) {
            fsdialogs::FileInfo info;
            info.path = fs::path(path.ToString());
            std::error_code ec;
            const auto status = fs::status(info.path, ec);
            // The error_code overload does not throw, so a path that cannot be examined is still
            // listed, with an unknown type.
            info.type = ec ? fs::file_type::unknown : status.type();
            hint["filePaths"].push_back(info);
        }
    }
    UIApplication* app = UIApplication::instance();
    // The hint is dropped, not queued, while the page is not connected to the bridge. A drag
    // without files sends an empty object.
    if (app != nullptr && app->bridgeServer() != nullptr && app->bridgeServer()->clientReady())
        app->bridgeServer()->emitNotification("dragHint", hint);
    // True cancels the drag, so only drags that carry files may enter the page, whether or not the
    // hint was sent.
    return !files;
}

bool BMCefClient::OnConsoleMessage(CefRefPtr<cefl::CefBrowser>, int, const cefl::CefString& message,
                                   const cefl::CefString& source, int) {
    // The layer's text is UTF-8 already; the round through UTF-16 drops what is not valid.
    const std::u16string message16 =
        boost::locale::conv::utf_to_utf<char16_t>(message.ToString(), boost::locale::conv::skip);
    const std::string text = boost::locale::conv::utf_to_utf<char>(message16, boost::locale::conv::skip);
    const std::string from = boost::locale::conv::utf_to_utf<char>(
        boost::locale::conv::utf_to_utf<char16_t>(source.ToString(), boost::locale::conv::skip),
        boost::locale::conv::skip);
    try {
        consoleLineWriter(from + ": " + text);
    } catch (const std::exception& e) {
        LOG(warning) << "Console message string error: " << e.what();
        std::string dump;
        // Writes each byte as a sign-extended 16-bit value: 0x41 becomes 0x0041 and 0xC3 becomes
        // 0xffc3. The plain hex text still gets the message into the log after the writer has
        // failed on it.
        for (const char c : text)
            dump += fmt::format(" {:#06x}",
                                static_cast<std::uint16_t>(static_cast<std::int16_t>(static_cast<std::int8_t>(c))));
        LOG(info) << from << ": (u16)" << dump;
    }
    // False lets the browser also handle the message in its usual way.
    return false;
}

bool BMCefClient::OnPreKeyEvent(CefRefPtr<cefl::CefBrowser>, const cefl::CefKeyEvent& event, cefl::CefEventHandle,
                                bool*) {
    // Only key presses are checked; releases and character events pass through.
    if (event.type != cefl::KEYEVENT_RAWKEYDOWN && event.type != cefl::KEYEVENT_KEYDOWN) return false;
    UIApplication* app = UIApplication::instance();
    if (app == nullptr) return false;
    KeyEvent key;
    key.windowsKeyCode = event.windows_key_code;
    key.modifiers = event.modifiers;
    if (!app->isBlockedShortcut(key)) return false;
    LOG(debug) << "Blocked keyboard shortcut: key=" << event.windows_key_code << " modifiers=" << event.modifiers;
    // True marks the key as handled, so the browser does not act on it.
    return true;
}

}  // namespace bw::bm::cef
