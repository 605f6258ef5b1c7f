#pragma once
// Browsers, their client and its handlers, cookies and local resources.
//
//   CefWindowInfo info; info.parent_window = hwnd;           // gets WM_CLOSE when the browser closes
//   CefBrowserHost::CreateBrowser(info, client, "https://local/start.html", CefBrowserSettings(),
//                                 nullptr, nullptr);           // asynchronous: OnAfterCreated follows
//   browser->GetHost()->CloseBrowser(false);                  // beforeunload, DoClose, WM_CLOSE, OnBeforeClose
//
// What each call-back means here (all on TID_UI unless said otherwise):
// - OnBeforePopup: window.open and target links. A popup never runs: its target is closed before
//   any script, whatever the handler returns.
// - OnBeforeBrowse: only file: navigations are offered (they are cancelled on true).
// - GetResourceRequestHandler / OnBeforeResourceLoad / GetResourceHandler: on TID_IO, for every
//   request to https://local/. A handler answers 200 with its MIME type and body; no handler is
//   net::ERR_NAME_NOT_RESOLVED (-105), with no name look-up. Other hosts go to the network.
// - OnLoadError: the main frame's document failed; code from Chromium's net error names.
// - OnLoadEnd: the main frame's load event (layer addition, useful to wait for a page).
// - OnConsoleMessage: console calls of the page (level: 0 log/info, 1 warning, 2 error, 3 debug).
// - OnPreKeyEvent: keydown in the page, after the page shim consumed it when the browser's
//   blocked-key table (SetBlockedKeys) says so; browser-reserved keys never reach the page shim.
// - OnBeforeContextMenu: the model lists the editing commands the page offers; an emptied model
//   cancels the page's menu (no native menu is shown here).
// - OnDragEnter: file drags, with names and kinds the page sees; true refuses the drop.
// - DoClose / OnBeforeClose: see CloseBrowser.
//
// Helper relay: when CefSettings::browser_subprocess_path is set, each browser starts that
// program with --type=renderer and --bm-relay-fd=3, fd 3 being a stream socket. On it the helper
// speaks the DevTools wire format (JSON, each message ended by a NUL byte) to the browser's page:
// it may send only Runtime.enable, Runtime.addBinding, Runtime.callFunctionOn, Runtime.evaluate
// and Page.addScriptToEvaluateOnNewDocument (anything else gets an error reply), it receives the
// replies under its own ids and the page's Runtime events (execution contexts and binding calls),
// in order. It ends its set-up with {"method":"Relay.ready"}; the first navigation waits for that
// (or for the helper's exit, or CefSettings::helper_ready_timeout_ms), so the page's first script
// sees the helper's bindings.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bmcef/CefBase.h"
#include "platform/MessageQueue.h"

namespace bw::bmcef {

class CefBrowser;
class CefBrowserHost;
class CefClient;
class CefFrame;

struct CefRect {
    int x = 0, y = 0, width = 0, height = 0;
};

enum cef_runtime_style_t { CEF_RUNTIME_STYLE_DEFAULT = 0, CEF_RUNTIME_STYLE_CHROME = 1, CEF_RUNTIME_STYLE_ALLOY = 2 };

struct CefWindowInfo {
    bw::platform::HWND parent_window = nullptr;  // receives WM_CLOSE when the browser closes
    unsigned long x11_parent_window = 0;         // windowed runs: Chromium's window is reparented here
    CefRect bounds;
    unsigned long style = 0;
    unsigned long ex_style = 0;
    CefString window_name;
    int runtime_style = CEF_RUNTIME_STYLE_DEFAULT;
    int windowless_rendering_enabled = 0;
    void SetAsChild(bw::platform::HWND parent, const CefRect& r) {
        parent_window = parent;
        bounds = r;
    }
};

struct CefBrowserSettings {};

class CefDragData;
enum cef_drag_operations_mask_t : int;

struct CefMouseEvent {
    int x = 0, y = 0;  // in the page's viewport
    std::uint32_t modifiers = 0;
};

class CefRequest : public CefBaseRefCounted {
public:
    CefRequest(std::string url, std::string method, std::string resourceType)
            : url_(std::move(url)), method_(std::move(method)), type_(std::move(resourceType)) {}
    CefString GetURL() const { return url_; }
    CefString GetMethod() const { return method_; }
    // Chromium's resource type name ("Document", "Script", "Image", ...).
    CefString GetResourceTypeName() const { return type_; }

private:
    std::string url_, method_, type_;
    IMPLEMENT_REFCOUNTING(CefRequest);
};

class CefResponse : public CefBaseRefCounted {
public:
    static CefRefPtr<CefResponse> Create() { return new CefResponse(); }
    void SetStatus(int status) { status_ = status; }
    int GetStatus() const { return status_; }
    void SetMimeType(const CefString& mime) { mime_ = mime.ToString(); }
    CefString GetMimeType() const { return mime_; }

private:
    int status_ = 200;
    std::string mime_;
    IMPLEMENT_REFCOUNTING(CefResponse);
};

// The body of one answer to a request.
class CefResourceHandler : public CefBaseRefCounted {
public:
    // Fills the status and MIME type.
    virtual void GetResponseHeaders(CefRefPtr<CefResponse> response, std::int64_t& response_length,
                                    CefString& redirect_url) = 0;
    // Copies up to `bytes_to_read` bytes; false at the end.
    virtual bool Read(void* data_out, int bytes_to_read, int& bytes_read) = 0;
};

class CefStreamReader : public CefBaseRefCounted {
public:
    // A reader over bytes that stay valid while the reader lives (no copy).
    static CefRefPtr<CefStreamReader> CreateForData(const void* data, std::size_t size);
    std::size_t Read(void* out, std::size_t n);

private:
    CefStreamReader(const void* d, std::size_t n) : data_(static_cast<const char*>(d)), size_(n) {}
    const char* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
    IMPLEMENT_REFCOUNTING(CefStreamReader);
};

class CefStreamResourceHandler : public CefResourceHandler {
public:
    CefStreamResourceHandler(const CefString& mime_type, CefRefPtr<CefStreamReader> stream)
            : mime_(mime_type.ToString()), stream_(std::move(stream)) {}
    void GetResponseHeaders(CefRefPtr<CefResponse> response, std::int64_t& response_length,
                            CefString& redirect_url) override;
    bool Read(void* data_out, int bytes_to_read, int& bytes_read) override;

private:
    std::string mime_;
    CefRefPtr<CefStreamReader> stream_;
    IMPLEMENT_REFCOUNTING(CefStreamResourceHandler);
};

enum cef_return_value_t { RV_CANCEL = 0, RV_CONTINUE = 1, RV_CONTINUE_ASYNC = 2 };

class CefCallback : public CefBaseRefCounted {
public:
    virtual void Continue() = 0;
    virtual void Cancel() = 0;
};

class CefResourceRequestHandler : public CefBaseRefCounted {
public:
    virtual cef_return_value_t OnBeforeResourceLoad(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, CefRefPtr<CefRequest>,
                                                    CefRefPtr<CefCallback>) {
        return RV_CONTINUE;
    }
    virtual CefRefPtr<CefResourceHandler> GetResourceHandler(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>,
                                                             CefRefPtr<CefRequest>) {
        return nullptr;
    }
};

// Providers answer in order (lower `order` first) on TID_IO. A provider that returns true from
// OnRequest answers at once or later by Continue (with a handler, or none to pass the request on)
// or Stop (cancel the request).
class CefResourceManager : public CefBaseRefCounted {
public:
    class Request : public CefBaseRefCounted {
    public:
        CefString url() const { return request_->GetURL(); }
        CefRefPtr<CefRequest> request() const { return request_; }
        void Continue(CefRefPtr<CefResourceHandler> handler);
        void Stop();
        // The MIME type for the URL by its extension.
        static CefString GetMimeType(const CefString& url);

    private:
        friend class CefResourceManager;
        struct State;
        Request(CefRefPtr<CefRequest> r, std::shared_ptr<State> s) : request_(std::move(r)), state_(std::move(s)) {}
        CefRefPtr<CefRequest> request_;
        std::shared_ptr<State> state_;
        IMPLEMENT_REFCOUNTING(Request);
    };
    class Provider {
    public:
        virtual ~Provider() = default;
        virtual bool OnRequest(CefRefPtr<Request> request) = 0;
        virtual void OnRequestCanceled(CefRefPtr<Request> request) { (void)request; }
    };

    CefResourceManager();
    ~CefResourceManager() override;
    // TID_IO only, like the rest of this class.
    void AddProvider(Provider* provider, int order, const std::string& identifier);
    void RemoveProviders(const std::string& identifier);
    cef_return_value_t OnBeforeResourceLoad(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                            CefRefPtr<CefRequest> request, CefRefPtr<CefCallback> callback);
    CefRefPtr<CefResourceHandler> GetResourceHandler(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                                     CefRefPtr<CefRequest> request);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    IMPLEMENT_REFCOUNTING(CefResourceManager);
};

struct CefCookie {
    CefString name, value, domain, path;
    int secure = 0;
    int httponly = 0;
    int has_expires = 0;
    double expires = 0;  // seconds since the epoch, when has_expires
};

class CefCookieVisitor : public CefBaseRefCounted {
public:
    virtual bool Visit(const CefCookie& cookie, int count, int total, bool& deleteCookie) = 0;
};

class CefSetCookieCallback : public CefBaseRefCounted {
public:
    virtual void OnComplete(bool success) = 0;
};

class CefCompletionCallback : public CefBaseRefCounted {
public:
    virtual void OnComplete() = 0;
};

// Session cookies live as long as the browser process.
class CefCookieManager : public CefBaseRefCounted {
public:
    static CefRefPtr<CefCookieManager> GetGlobalManager(CefRefPtr<CefCompletionCallback> callback);
    // Completion on TID_UI once Chromium answered. False when the browser does not run.
    bool SetCookie(const CefString& url, const CefCookie& cookie, CefRefPtr<CefSetCookieCallback> callback);
    bool VisitAllCookies(CefRefPtr<CefCookieVisitor> visitor);

private:
    IMPLEMENT_REFCOUNTING(CefCookieManager);
};

class CefFrame : public CefBaseRefCounted {
public:
    virtual bool IsMain() = 0;
    virtual CefString GetURL() = 0;
    virtual void LoadURL(const CefString& url) = 0;
    virtual void ExecuteJavaScript(const CefString& code, const CefString& script_url, int start_line) = 0;
    virtual CefRefPtr<CefBrowser> GetBrowser() = 0;
};

class CefBrowser : public CefBaseRefCounted {
public:
    virtual CefRefPtr<CefBrowserHost> GetHost() = 0;
    virtual CefRefPtr<CefFrame> GetMainFrame() = 0;
    virtual int GetIdentifier() = 0;
    virtual bool IsSame(CefRefPtr<CefBrowser> that) = 0;
};

class CefBrowserHost : public CefBaseRefCounted {
public:
    // Starts the browser; false when the layer is not initialised. OnAfterCreated follows.
    static bool CreateBrowser(const CefWindowInfo& windowInfo, CefRefPtr<CefClient> client, const CefString& url,
                              const CefBrowserSettings& settings, void* extra_info, void* request_context);
    // Not forced: beforeunload runs first (headless answers it with "leave"). Then DoClose, WM_CLOSE
    // to the parent unless DoClose returned true, and OnBeforeClose once the page is gone.
    // Forced: the same without beforeunload.
    virtual void CloseBrowser(bool force_close) = 0;
    virtual bw::platform::HWND GetWindowHandle() = 0;
    virtual CefRefPtr<CefClient> GetClient() = 0;
    virtual void WasResized() = 0;
    // The layer's own: keys (Windows key code, control, shift) that the page never sees.
    virtual void SetBlockedKeys(const std::vector<bool>& table) = 0;  // index: code | ctrl<<8 | shift<<9
    // A drag of files from outside enters the page at `event` (Input.dispatchDragEvent); the page's
    // dragenter reaches OnDragEnter with the paths given here. Nothing before the page runs.
    virtual void DragTargetDragEnter(CefRefPtr<CefDragData> drag_data, const CefMouseEvent& event,
                                     cef_drag_operations_mask_t allowed_ops) = 0;
};

enum cef_key_event_type_t { KEYEVENT_RAWKEYDOWN = 0, KEYEVENT_KEYDOWN, KEYEVENT_KEYUP, KEYEVENT_CHAR };
enum cef_event_flags_t {
    EVENTFLAG_NONE = 0,
    EVENTFLAG_SHIFT_DOWN = 1 << 1,
    EVENTFLAG_CONTROL_DOWN = 1 << 2,
    EVENTFLAG_ALT_DOWN = 1 << 3
};

struct CefKeyEvent {
    cef_key_event_type_t type = KEYEVENT_RAWKEYDOWN;
    std::uint32_t modifiers = 0;
    int windows_key_code = 0;
    int native_key_code = 0;
    bool is_system_key = false;
    char16_t character = 0;
    char16_t unmodified_character = 0;
    bool focus_on_editable_field = false;
};
using CefEventHandle = void*;

class CefKeyboardHandler : public CefBaseRefCounted {
public:
    virtual bool OnPreKeyEvent(CefRefPtr<CefBrowser>, const CefKeyEvent&, CefEventHandle, bool*) { return false; }
};

class CefLifeSpanHandler : public CefBaseRefCounted {
public:
    virtual bool OnBeforePopup(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, const CefString& target_url,
                               const CefString& target_frame_name, bool user_gesture) {
        (void)browser, (void)frame, (void)target_url, (void)target_frame_name, (void)user_gesture;
        return false;
    }
    virtual void OnAfterCreated(CefRefPtr<CefBrowser>) {}
    virtual bool DoClose(CefRefPtr<CefBrowser>) { return false; }
    virtual void OnBeforeClose(CefRefPtr<CefBrowser>) {}
};

class CefRequestHandler : public CefBaseRefCounted {
public:
    virtual bool OnBeforeBrowse(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, CefRefPtr<CefRequest>, bool user_gesture,
                                bool is_redirect) {
        (void)user_gesture, (void)is_redirect;
        return false;
    }
    virtual CefRefPtr<CefResourceRequestHandler> GetResourceRequestHandler(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>,
                                                                           CefRefPtr<CefRequest>, bool is_navigation,
                                                                           bool is_download,
                                                                           const CefString& request_initiator,
                                                                           bool& disable_default_handling) {
        (void)is_navigation, (void)is_download, (void)request_initiator, (void)disable_default_handling;
        return nullptr;
    }
};

using cef_errorcode_t = int;

class CefLoadHandler : public CefBaseRefCounted {
public:
    virtual void OnLoadError(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, cef_errorcode_t errorCode,
                             const CefString& errorText, const CefString& failedUrl) {
        (void)errorCode, (void)errorText, (void)failedUrl;
    }
    virtual void OnLoadEnd(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, int httpStatusCode) { (void)httpStatusCode; }
};

enum cef_menu_id_t {
    MENU_ID_UNDO = 100,
    MENU_ID_REDO = 101,
    MENU_ID_CUT = 50150,
    MENU_ID_COPY = 50151,
    MENU_ID_PASTE = 50152,
    MENU_ID_DELETE = 50153,
    MENU_ID_SELECT_ALL = 50156
};

class CefContextMenuParams : public CefBaseRefCounted {
public:
    CefContextMenuParams(int x, int y, bool editable, std::string selection)
            : x_(x), y_(y), editable_(editable), selection_(std::move(selection)) {}
    int GetXCoord() const { return x_; }
    int GetYCoord() const { return y_; }
    bool IsEditable() const { return editable_; }
    CefString GetSelectionText() const { return selection_; }

private:
    int x_, y_;
    bool editable_;
    std::string selection_;
    IMPLEMENT_REFCOUNTING(CefContextMenuParams);
};

class CefMenuModel : public CefBaseRefCounted {
public:
    std::size_t GetCount() const { return ids_.size(); }
    int GetCommandIdAt(std::size_t index) const { return ids_.at(index); }
    bool RemoveAt(std::size_t index);
    bool Remove(int command_id);
    void Clear() { ids_.clear(); }
    void AddItem(int command_id) { ids_.push_back(command_id); }

private:
    std::vector<int> ids_;
    IMPLEMENT_REFCOUNTING(CefMenuModel);
};

class CefContextMenuHandler : public CefBaseRefCounted {
public:
    virtual void OnBeforeContextMenu(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, CefRefPtr<CefContextMenuParams>,
                                     CefRefPtr<CefMenuModel>) {}
};

class CefDragData : public CefBaseRefCounted {
public:
    explicit CefDragData(std::vector<std::string> names, std::vector<std::string> kinds,
                         std::vector<std::string> paths = {})
            : names_(std::move(names)), kinds_(std::move(kinds)), paths_(std::move(paths)) {}
    // A drag of the given files (full paths), for CefBrowserHost::DragTargetDragEnter.
    static CefRefPtr<CefDragData> ForFiles(std::vector<std::string> paths);
    bool IsFile() const { return !names_.empty(); }
    // Names only: the page never sees full paths.
    bool GetFileNames(std::vector<CefString>& names) const;
    // Full paths, known only for a drag that this process dispatched itself; false otherwise.
    bool GetFilePaths(std::vector<CefString>& paths) const;
    // The MIME types the page reports, in the order of the names.
    const std::vector<std::string>& GetFileKinds() const { return kinds_; }

private:
    std::vector<std::string> names_, kinds_, paths_;
    IMPLEMENT_REFCOUNTING(CefDragData);
};

enum cef_drag_operations_mask_t : int {
    DRAG_OPERATION_NONE = 0,
    DRAG_OPERATION_COPY = 1,
    DRAG_OPERATION_EVERY = 0xffff
};

class CefDragHandler : public CefBaseRefCounted {
public:
    virtual bool OnDragEnter(CefRefPtr<CefBrowser>, CefRefPtr<CefDragData>, cef_drag_operations_mask_t) {
        return false;
    }
};

enum cef_log_severity_console_t { CONSOLE_LOG = 0, CONSOLE_WARNING = 1, CONSOLE_ERROR = 2, CONSOLE_DEBUG = 3 };

class CefDisplayHandler : public CefBaseRefCounted {
public:
    virtual bool OnConsoleMessage(CefRefPtr<CefBrowser>, int level, const CefString& message, const CefString& source,
                                  int line) {
        (void)level, (void)message, (void)source, (void)line;
        return false;
    }
};

class CefClient : public CefBaseRefCounted {
public:
    virtual CefRefPtr<CefContextMenuHandler> GetContextMenuHandler() { return nullptr; }
    virtual CefRefPtr<CefDisplayHandler> GetDisplayHandler() { return nullptr; }
    virtual CefRefPtr<CefDragHandler> GetDragHandler() { return nullptr; }
    virtual CefRefPtr<CefKeyboardHandler> GetKeyboardHandler() { return nullptr; }
    virtual CefRefPtr<CefLifeSpanHandler> GetLifeSpanHandler() { return nullptr; }
    virtual CefRefPtr<CefLoadHandler> GetLoadHandler() { return nullptr; }
    virtual CefRefPtr<CefRequestHandler> GetRequestHandler() { return nullptr; }
};

struct CefURLParts {
    CefString spec, scheme, username, password, host, port, origin, path, query, fragment;
};
// Splits an absolute URL; false (and empty parts) when it has no scheme.
bool CefParseURL(const CefString& url, CefURLParts& parts);

}  // namespace bw::bmcef
