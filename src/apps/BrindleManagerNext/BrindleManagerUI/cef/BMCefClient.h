#pragma once
// The client of the program's browser: the live browsers and the end of the UI loop after the last,
// no popups and no file navigation, the local pages, the connection-error page, the trimmed
// context menu, the page's console in the log, file drags for the page and the blocked shortcuts.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bmcef/CefBrowser.h"

namespace bw::bm::cef {

using bw::bmcef::CefRefPtr;

inline constexpr const char* kNoConnectionPage = "https://local/no-connection.html";

// True when the URL's scheme is exactly "file".
bool isFileUrl(const bw::bmcef::CefString& url);

class BMCefClient : public bw::bmcef::CefClient,
                    public bw::bmcef::CefLifeSpanHandler,
                    public bw::bmcef::CefRequestHandler,
                    public bw::bmcef::CefResourceRequestHandler,
                    public bw::bmcef::CefLoadHandler,
                    public bw::bmcef::CefContextMenuHandler,
                    public bw::bmcef::CefDragHandler,
                    public bw::bmcef::CefDisplayHandler,
                    public bw::bmcef::CefKeyboardHandler {
public:
    // Makes the resource manager; its page provider is added on the IO thread.
    BMCefClient();
    ~BMCefClient() override;

    // Adds the local page provider on the IO thread (posts itself there from any other thread).
    static void setupResourceManager(CefRefPtr<bw::bmcef::CefResourceManager> manager);

    const std::vector<CefRefPtr<bw::bmcef::CefBrowser>>& browsers() const { return browsers_; }
    // The first page of a browser made without one: loaded now, or as the browser comes.
    void loadStartPage(const std::string& url);
    // Closes every browser now and, as it comes, each one still being created (an exit asked for
    // before the browser was there would be lost otherwise).
    void closeBrowsers(bool force);
    // Writes one console line to the log; tests replace it to make the log fail.
    std::function<void(const std::string& line)> consoleLineWriter;

    // CefClient
    CefRefPtr<bw::bmcef::CefContextMenuHandler> GetContextMenuHandler() override { return this; }
    CefRefPtr<bw::bmcef::CefDisplayHandler> GetDisplayHandler() override { return this; }
    CefRefPtr<bw::bmcef::CefDragHandler> GetDragHandler() override { return this; }
    CefRefPtr<bw::bmcef::CefKeyboardHandler> GetKeyboardHandler() override { return this; }
    CefRefPtr<bw::bmcef::CefLifeSpanHandler> GetLifeSpanHandler() override { return this; }
    CefRefPtr<bw::bmcef::CefLoadHandler> GetLoadHandler() override { return this; }
    CefRefPtr<bw::bmcef::CefRequestHandler> GetRequestHandler() override { return this; }

    // CefLifeSpanHandler
    bool OnBeforePopup(CefRefPtr<bw::bmcef::CefBrowser> browser, CefRefPtr<bw::bmcef::CefFrame> frame,
                       const bw::bmcef::CefString& targetUrl, const bw::bmcef::CefString& targetFrameName,
                       bool userGesture) override;
    void OnAfterCreated(CefRefPtr<bw::bmcef::CefBrowser> browser) override;
    bool DoClose(CefRefPtr<bw::bmcef::CefBrowser> browser) override;
    void OnBeforeClose(CefRefPtr<bw::bmcef::CefBrowser> browser) override;

    // CefRequestHandler
    bool OnBeforeBrowse(CefRefPtr<bw::bmcef::CefBrowser> browser, CefRefPtr<bw::bmcef::CefFrame> frame,
                        CefRefPtr<bw::bmcef::CefRequest> request, bool userGesture, bool isRedirect) override;
    CefRefPtr<bw::bmcef::CefResourceRequestHandler> GetResourceRequestHandler(
        CefRefPtr<bw::bmcef::CefBrowser> browser, CefRefPtr<bw::bmcef::CefFrame> frame,
        CefRefPtr<bw::bmcef::CefRequest> request, bool isNavigation, bool isDownload,
        const bw::bmcef::CefString& requestInitiator, bool& disableDefaultHandling) override;

    // CefResourceRequestHandler (IO thread)
    bw::bmcef::cef_return_value_t OnBeforeResourceLoad(CefRefPtr<bw::bmcef::CefBrowser> browser,
                                                       CefRefPtr<bw::bmcef::CefFrame> frame,
                                                       CefRefPtr<bw::bmcef::CefRequest> request,
                                                       CefRefPtr<bw::bmcef::CefCallback> callback) override;
    CefRefPtr<bw::bmcef::CefResourceHandler> GetResourceHandler(CefRefPtr<bw::bmcef::CefBrowser> browser,
                                                                CefRefPtr<bw::bmcef::CefFrame> frame,
                                                                CefRefPtr<bw::bmcef::CefRequest> request) override;

    // CefLoadHandler
    void OnLoadError(CefRefPtr<bw::bmcef::CefBrowser> browser, CefRefPtr<bw::bmcef::CefFrame> frame,
                     bw::bmcef::cef_errorcode_t errorCode, const bw::bmcef::CefString& errorText,
                     const bw::bmcef::CefString& failedUrl) override;

    // CefContextMenuHandler
    void OnBeforeContextMenu(CefRefPtr<bw::bmcef::CefBrowser> browser, CefRefPtr<bw::bmcef::CefFrame> frame,
                             CefRefPtr<bw::bmcef::CefContextMenuParams> params,
                             CefRefPtr<bw::bmcef::CefMenuModel> model) override;

    // CefDragHandler
    bool OnDragEnter(CefRefPtr<bw::bmcef::CefBrowser> browser, CefRefPtr<bw::bmcef::CefDragData> dragData,
                     bw::bmcef::cef_drag_operations_mask_t mask) override;

    // CefDisplayHandler
    bool OnConsoleMessage(CefRefPtr<bw::bmcef::CefBrowser> browser, int level, const bw::bmcef::CefString& message,
                          const bw::bmcef::CefString& source, int line) override;

    // CefKeyboardHandler
    bool OnPreKeyEvent(CefRefPtr<bw::bmcef::CefBrowser> browser, const bw::bmcef::CefKeyEvent& event,
                       bw::bmcef::CefEventHandle osEvent, bool* isKeyboardShortcut) override;

private:
    std::vector<CefRefPtr<bw::bmcef::CefBrowser>> browsers_;  // UI thread
    std::optional<bool> closeAsked_;                          // UI thread: the force of an asked close
    std::string startPage_;                                   // UI thread: for a browser still to come
    CefRefPtr<bw::bmcef::CefResourceManager> resourceManager_;
    IMPLEMENT_REFCOUNTING(BMCefClient);
};

}  // namespace bw::bm::cef
