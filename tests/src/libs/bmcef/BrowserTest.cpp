// The layer against real headless Chromium on a real run loop.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bmcef/BrowserProcess.h"
#include "bmcef/CefApp.h"
#include "bmcef/CefBrowser.h"
#include "bmcef/ProcessGroup.h"
#include "common/UniqueFd.h"
#include "platform/MessageQueue.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "winsupport/WinRunLoop.h"

namespace bw::bmcef {
namespace {

namespace bp = bw::platform;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

// The members of a process group still alive, with their state lines, so that a failure says what
// was left behind; empty when none is.
std::string membersLeft(int group) {
    // A process that goes away between the listing and the read leaves its stat line empty, but
    // its pid is still written. The result is therefore empty only when the group has no live
    // member at all, which is what the tests compare against.
    std::string out;
    for (const int pid : detail::liveGroupMembers(group)) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string stat;
        std::getline(in, stat);
        out += std::to_string(pid) + ": " + stat + "\n";
    }
    return out;
}

// A port on loopback that nothing listens on: bound, read back and closed again.
int unusedPort() {
    // UniqueFd owns the socket and closes it on return, so nothing reserves the port afterwards.
    bw::bm::utils::UniqueFd s(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port. The getsockname call below overwrites the address
    // with the one chosen, and its port is in network byte order until ntohs turns it round.
    a.sin_port = 0;
    EXPECT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// The application and its browser-process handler are one reference-counted object, so a test can
// set the inputs (extraArguments, helperChild) before CefInitialize and read the counters from the
// same pointer afterwards.
class TestApp : public CefApp, public CefBrowserProcessHandler {
public:
    CefRefPtr<CefBrowserProcessHandler> GetBrowserProcessHandler() override { return this; }
    void OnBeforeCommandLineProcessing(const CefString&, CefRefPtr<CefCommandLine> cmd) override {
        // These go on the browser's command line. With --bm-test-child=NAME and BM_BROWSER_PATH
        // set to the test binary, the "browser" that starts is the BM_TEST_CHILD of that name.
        for (const auto& a : extraArguments) cmd->AppendArgument(a);
    }
    // Only counts the request and never pumps. All pumping comes from Ui's message filter, so a
    // page that loads shows that the filter is enough.
    void OnScheduleMessagePumpWork(long long delay) override {
        EXPECT_EQ(delay, 0);
        ++scheduled;
        if (bp::getCurrentThreadId() != uiThread) ++scheduledElsewhere;
    }
    // Sees the helper's command line before the helper starts. The type switch is kept for a later
    // check, and the added switch selects which BM_TEST_CHILD the helper runs as. That works only
    // when browser_subprocess_path names the test binary, so a test that sets helperChild sets
    // both.
    void OnBeforeChildProcessLaunch(CefRefPtr<CefCommandLine> cmd) override {
        helperType = cmd->GetSwitchValue("type").ToString();
        if (!helperChild.empty()) cmd->AppendArgument("--bm-test-child=" + helperChild);
    }
    std::vector<std::string> extraArguments;
    std::string helperChild;
    std::string helperType;
    // Taken when the object is constructed, so a TestApp has to be created on the thread that runs
    // the loop. Otherwise scheduledElsewhere would count correct calls as wrong ones.
    bp::DWORD uiThread = bp::getCurrentThreadId();
    int scheduled = 0;
    int scheduledElsewhere = 0;
    IMPLEMENT_REFCOUNTING(TestApp);
};

// Serves pages from memory and notes every request it was asked for.
class MemoryProvider : public CefResourceManager::Provider {
public:
    // The page map is the provider's own copy. The list and its mutex are borrowed from the
    // TestClient, which reads the list from the test's thread while the provider fills it on the
    // IO thread.
    MemoryProvider(std::map<std::string, std::string> pages, std::vector<std::string>* asked, std::mutex* lock)
            : pages_(std::move(pages)), asked_(asked), lock_(lock) {}
    bool OnRequest(CefRefPtr<CefResourceManager::Request> request) override {
        EXPECT_TRUE(CefCurrentlyOn(TID_IO));
        const std::string url = request->url().ToString();
        {
            std::lock_guard g(*lock_);
            // Noted before the look-up, so a URL that is not in the map is listed too. The first
            // test depends on this when it looks for missing.html among the requests.
            asked_->push_back(url);
        }
        auto it = pages_.find(url);
        if (it == pages_.end()) {
            // A null handler passes the request on instead of answering it. The true result says
            // that this provider has dealt with the request by calling Continue.
            request->Continue(nullptr);
            return true;
        }
        // The MIME type is derived from the URL, so the names in the page map need an ending such
        // as .html to be shown as a page.
        request->Continue(
            new CefStreamResourceHandler(CefResourceManager::Request::GetMimeType(url),
                                         CefStreamReader::CreateForData(it->second.data(), it->second.size())));
        return true;
    }

private:
    std::map<std::string, std::string> pages_;
    std::vector<std::string>* asked_;
    std::mutex* lock_;
};

// One object plays every handler role, and its getters return itself. The callbacks append to
// plain vectors that a test examines between turns of the loop. Only asked_ is filled by the
// provider on the IO thread, hence its mutex.
class TestClient : public CefClient,
                   public CefLifeSpanHandler,
                   public CefRequestHandler,
                   public CefResourceRequestHandler,
                   public CefLoadHandler,
                   public CefDisplayHandler,
                   public CefKeyboardHandler,
                   public CefContextMenuHandler {
public:
    // Create the client only after CefInitialize has succeeded, because the constructor posts a
    // task. Posting it here, before any browser is created with this client, queues the provider
    // ahead of the first page request.
    explicit TestClient(std::map<std::string, std::string> pages) : manager_(new CefResourceManager()) {
        CefRefPtr<CefResourceManager> m = manager_;
        auto* provider = new MemoryProvider(std::move(pages), &asked_, &lock_);
        // The lambda captures m, a counted reference, so the manager lives until the task has run,
        // whatever happens to the client meanwhile.
        CefPostTask(TID_IO, [m, provider] { m->AddProvider(provider, 10, "pages"); });
    }
    CefRefPtr<CefLifeSpanHandler> GetLifeSpanHandler() override { return this; }
    CefRefPtr<CefRequestHandler> GetRequestHandler() override { return this; }
    CefRefPtr<CefLoadHandler> GetLoadHandler() override { return this; }
    CefRefPtr<CefDisplayHandler> GetDisplayHandler() override { return this; }
    CefRefPtr<CefKeyboardHandler> GetKeyboardHandler() override { return this; }
    CefRefPtr<CefContextMenuHandler> GetContextMenuHandler() override { return this; }
    void OnBeforeContextMenu(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, CefRefPtr<CefContextMenuParams> params,
                             CefRefPtr<CefMenuModel> model) override {
        // Builds one line per menu: the kind, then each command id followed by a comma. A model
        // with ids 1 and 2 on a text field would give "editable:1,2,", and a model without entries
        // on the page gives just "page:".
        std::string m = params->IsEditable() ? "editable:" : "page:";
        for (std::size_t i = 0; i < model->GetCount(); ++i) m += std::to_string(model->GetCommandIdAt(i)) + ",";
        menus.push_back(m);
        // Emptying the model cancels the menu. The page notices this because its dispatchEvent
        // call returns false, logged as "menu kept:false".
        model->Clear();
    }

    bool OnBeforePopup(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame> frame, const CefString& url, const CefString&,
                       bool) override {
        EXPECT_TRUE(frame && frame->IsMain());
        popups.push_back(url.ToString());
        // True cancels the popup. Its URL in popups is then the only trace it leaves, and no
        // second browser reaches OnAfterCreated.
        return true;
    }
    void OnAfterCreated(CefRefPtr<CefBrowser> b) override {
        EXPECT_TRUE(CefCurrentlyOn(TID_UI));
        // This reference keeps the browser usable by the tests until OnBeforeClose drops it.
        browsers.push_back(b);
        order.push_back("OnAfterCreated");
    }
    bool DoClose(CefRefPtr<CefBrowser>) override {
        order.push_back("DoClose");
        // False lets the close go on. For a browser with a parent window the next step is a
        // WM_CLOSE to that parent, which Ui records in the same list.
        return false;
    }
    void OnBeforeClose(CefRefPtr<CefBrowser> b) override {
        order.push_back("OnBeforeClose");
        // IsSame compares the browsers themselves and not the pointers, so the entry is found even
        // if the callback is given another object for the same browser.
        browsers.erase(std::remove_if(browsers.begin(), browsers.end(), [&](auto& x) { return x->IsSame(b); }),
                       browsers.end());
        // Tests wait on this counter, so it changes last, after order and browsers are up to date.
        ++closed;
    }
    CefRefPtr<CefResourceRequestHandler> GetResourceRequestHandler(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>,
                                                                   CefRefPtr<CefRequest>, bool, bool, const CefString&,
                                                                   bool&) override {
        // Answering with itself for every request sends each one through the two methods below,
        // and so to the resource manager and its MemoryProvider.
        return this;
    }
    cef_return_value_t OnBeforeResourceLoad(CefRefPtr<CefBrowser> b, CefRefPtr<CefFrame> f, CefRefPtr<CefRequest> r,
                                            CefRefPtr<CefCallback> cb) override {
        // First half of a pair: the manager asks its providers here and may finish later through
        // the callback. GetResourceHandler then collects the handler that was chosen for the same
        // request, so both calls must go to the same manager.
        return manager_->OnBeforeResourceLoad(b, f, r, cb);
    }
    CefRefPtr<CefResourceHandler> GetResourceHandler(CefRefPtr<CefBrowser> b, CefRefPtr<CefFrame> f,
                                                     CefRefPtr<CefRequest> r) override {
        return manager_->GetResourceHandler(b, f, r);
    }
    void OnLoadError(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame> frame, cef_errorcode_t code, const CefString& text,
                     const CefString& url) override {
        loadErrors.push_back({frame->IsMain(), code, text.ToString(), url.ToString()});
    }
    bool OnConsoleMessage(CefRefPtr<CefBrowser>, int, const CefString& message, const CefString&, int) override {
        console.push_back(message.ToString());
        return false;
    }
    bool OnPreKeyEvent(CefRefPtr<CefBrowser>, const CefKeyEvent& e, CefEventHandle, bool*) override {
        // Packs the key and its Ctrl state into one number: F5 is 116, and Ctrl+R is 82 | 0x100 =
        // 338. SetBlockedKeys uses the same numbering for its indexes, so the two can be compared
        // directly.
        keys.push_back(e.windows_key_code | ((e.modifiers & EVENTFLAG_CONTROL_DOWN) ? 0x100 : 0));
        return false;
    }

    // Whole-line match, for the final checks. Tests usually wait with consoleContains on a prefix
    // first, so that a wrong value fails the check at once instead of running into the time-out.
    bool consoleHas(const std::string& text) const {
        return std::any_of(console.begin(), console.end(), [&](const auto& m) { return m == text; });
    }
    bool consoleContains(const std::string& part) const {
        return std::any_of(console.begin(), console.end(),
                           [&](const auto& m) { return m.find(part) != std::string::npos; });
    }
    std::vector<std::string> asked() {
        // The IO thread may append at any moment, so the caller gets a copy made under the lock.
        std::lock_guard g(lock_);
        return asked_;
    }

    struct LoadError {
        bool main;
        int code;
        std::string text, url;
    };
    std::vector<CefRefPtr<CefBrowser>> browsers;
    std::vector<std::string> order, popups, console;
    std::vector<LoadError> loadErrors;
    std::vector<int> keys;
    std::vector<std::string> menus;
    int closed = 0;

private:
    CefRefPtr<CefResourceManager> manager_;
    std::mutex lock_;
    std::vector<std::string> asked_;
    IMPLEMENT_REFCOUNTING(TestClient);
};

// Gathers each cookie as name=value@domain. total stays -1 until the first cookie is visited,
// which is how a test knows that the visit has begun.
class CookieCollector : public CefCookieVisitor {
public:
    bool Visit(const CefCookie& c, int, int total, bool&) override {
        seen.push_back(c.name.ToString() + "=" + c.value.ToString() + "@" + c.domain.ToString());
        this->total = total;
        // True asks for the next cookie; false would stop the visit.
        return true;
    }
    std::vector<std::string> seen;
    int total = -1;
    IMPLEMENT_REFCOUNTING(CookieCollector);
};

// result has three states: -1 while no answer has come, then 0 for failure or 1 for success. The
// test waits for it to leave -1 and then checks which one it was.
class CookieDone : public CefSetCookieCallback {
public:
    void OnComplete(bool ok) override {
        EXPECT_TRUE(CefCurrentlyOn(TID_UI));
        result = ok ? 1 : 0;
    }
    int result = -1;
    IMPLEMENT_REFCOUNTING(CookieDone);
};

// The UI thread's loop as the program runs it: CefDoMessageLoopWork only from the message filter.
class Ui {
public:
    Ui() {
        // Chromium's work is done only when a message passes through here. With an empty queue
        // nothing is pumped, so whatever has work for the UI thread must also wake the loop with a
        // message.
        loop.messageFilter = [this](bp::MSG*) {
            ++filterCalls;
            CefDoMessageLoopWork();
            return 0u;
        };
        // The parent exists to show when WM_CLOSE arrives relative to the client's callbacks.
        // order must point at a list before a browser is given this window, as the handler writes
        // through it unchecked.
        parent = bp::createWindow([this](bp::HWND, bp::UINT m, bp::WPARAM, bp::LPARAM) -> bp::LRESULT {
            if (m == bp::WM_CLOSE) order->push_back("WM_CLOSE");
            return 0;
        });
    }
    ~Ui() { bp::destroyWindow(parent); }

    // Runs the loop until `done` holds; false at the time-out (a watchdog posts a message then).
    bool until(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
        // m guards finished and expired, the two flags shared with the watchdog. The condition
        // itself is evaluated only on the calling thread, so `done` may read the client's vectors
        // without a lock.
        std::mutex m;
        std::condition_variable cv;
        bool finished = false;
        bool expired = false;
        // Must be the thread that waits in the loop, since the watchdog's message is posted to its
        // queue.
        const bp::DWORD self = loop.ownerThread();
        std::thread watchdog([&] {
            std::unique_lock g(m);
            // wait_for gives false only if the limit has passed and finished is still unset, so a
            // spurious wake-up does not count as expiry.
            if (!cv.wait_for(g, limit, [&] { return finished; })) {
                expired = true;
                // Without a message waitOnce could sleep on, and the flag just set would never be
                // looked at.
                bp::postThreadMessage(self, bp::WM_NULL, 0, 0);
            }
        });
        bool ok = true;
        // The condition is tested before the first wait, so one that already holds returns at
        // once. It is also tested before the expiry flag, so a result that arrives together with
        // the time-out still counts.
        while (!done()) {
            {
                std::lock_guard g(m);
                if (expired) {
                    ok = false;
                    break;
                }
            }
            loop.waitOnce();
            bp::MSG msg;
            // One wake-up may stand for several messages, so the queue is drained before the
            // condition is tested again. Each message goes to the filter first and is then
            // dispatched to its window.
            while (bp::peekMessage(&msg, nullptr, 0, 0, bp::PM_REMOVE)) {
                loop.messageFilter(&msg);
                bp::dispatchMessage(&msg);
            }
        }
        {
            // Set under the lock, so the watchdog cannot test the flag and fall asleep between the
            // change and the notification. It must be joined before returning, because its lambda
            // refers to this function's locals.
            std::lock_guard g(m);
            finished = true;
        }
        cv.notify_all();
        watchdog.join();
        return ok;
    }

    BW::Winsupport::WinRunLoop loop;
    bp::HWND parent = nullptr;
    // Borrowed from a test's client, so that window messages and browser callbacks end up in one
    // sequence. Null until a test sets it.
    std::vector<std::string>* order = nullptr;
    int filterCalls = 0;
};

// The sandbox paths are the same for each start within a test. The start time-out is long so that
// a slow machine does not fail the real browser; tests about time-outs overwrite the field.
CefSettings testSettings() {
    CefSettings s;
    s.external_message_pump = 1;
    s.cache_path = (bw::test::sandbox() / "cache" / "profile").string();
    s.log_file = (bw::test::sandbox() / "logs" / "UI" / "browser.bwlog").string();
    s.log_severity = LOGSEVERITY_WARNING;
    s.start_timeout_ms = 60000;
    return s;
}

// Logs its cookies on every load, which doubles as the sign that it has loaded. The link is there
// for the test to click from script by its id.
const char* kPage = R"(<!doctype html><title>t</title>
<a id="blank" target="_blank" href="https://local/popup2.html">x</a>
<script>console.log('cookie:' + document.cookie);</script>)";
// The log line is a tell-tale: if it ever appears on the console, a popup was opened after all.
const char* kPopup = "<script>console.log('popup ran')</script>";

// The steps share one browser and one client whose lists only grow. Later waits therefore count
// entries (the second "cookie:" line, the second load error), and adding or moving a step changes
// those numbers.
TEST(Browser, RealChromiumServesLocalPagesCookiesPopupsErrorsAndCloses) {
    ::unsetenv("DISPLAY");
    Ui ui;
    CefRefPtr<TestApp> app = new TestApp();
    const CefSettings settings = testSettings();
    ASSERT_TRUE(CefInitialize(CefMainArgs(), settings, app.get(), nullptr));
    // Kept now because the layer reports 0 after CefShutdown, while the final check still needs
    // the group's number to look for survivors.
    const int group = detail::browserProcessGroup();
    ASSERT_GT(group, 0);

    struct stat st {};
    ASSERT_EQ(::stat(settings.cache_path.c_str(), &st), 0);
    // The profile directory and the log file must be open to their owner only: 0700 for the
    // directory, 0600 for the file.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(settings.log_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A cookie before any browser exists, and one set while the page runs.
    CefRefPtr<CookieDone> early = new CookieDone();
    CefCookie c1;
    c1.name = "flavour";
    c1.value = "ginger";
    ASSERT_TRUE(CefCookieManager::GetGlobalManager(nullptr)->SetCookie("https://local/", c1, early.get()));
    // SetCookie only queues the request. The answer arrives through the loop, so the test has to
    // pump before it can read the result.
    ASSERT_TRUE(ui.until([&] { return early->result != -1; }));
    EXPECT_EQ(early->result, 1);

    CefRefPtr<TestClient> client =
        new TestClient({{"https://local/t.html", kPage},
                        {"https://local/t2.html", "<script>console.log('second:' + document.cookie)</script>"},
                        {"https://local/popup.html", kPopup},
                        {"https://local/popup2.html", kPopup}});
    // Connected before the browser gets ui.parent, so the parent's handler has a list to write to
    // whenever WM_CLOSE comes.
    ui.order = &client->order;
    CefWindowInfo info;
    info.parent_window = ui.parent;
    ASSERT_TRUE(CefBrowserHost::CreateBrowser(info, client.get(), "https://local/t.html", CefBrowserSettings(), nullptr,
                                              nullptr));
    ASSERT_TRUE(ui.until([&] { return client->consoleContains("cookie:"); }));
    EXPECT_TRUE(client->consoleHas("cookie:flavour=ginger"));
    ASSERT_EQ(client->browsers.size(), 1u);
    CefRefPtr<CefBrowser> browser = client->browsers[0];
    EXPECT_EQ(browser->GetMainFrame()->GetURL().ToString(), "https://local/t.html");
    // The filter alone drove the page (the application's pump requests do nothing here).
    EXPECT_GT(ui.filterCalls, 0);

    CefRefPtr<CookieDone> late = new CookieDone();
    CefCookie c2;
    c2.name = "second";
    c2.value = "2";
    ASSERT_TRUE(CefCookieManager::GetGlobalManager(nullptr)->SetCookie("https://local/", c2, late.get()));
    ASSERT_TRUE(ui.until([&] { return late->result != -1; }));
    EXPECT_EQ(late->result, 1);
    browser->GetMainFrame()->LoadURL("https://local/t2.html");
    ASSERT_TRUE(ui.until([&] { return client->consoleContains("second:"); }));
    // Both cookies have the same path, so the browser lists the older one first.
    EXPECT_TRUE(client->consoleHas("second:flavour=ginger; second=2"));

    CefRefPtr<CookieCollector> visitor = new CookieCollector();
    ASSERT_TRUE(CefCookieManager::GetGlobalManager(nullptr)->VisitAllCookies(visitor.get()));
    ASSERT_TRUE(ui.until([&] { return visitor->total != -1; }));
    // The order of a visit is not part of the test, so the list is sorted before it is compared.
    // The domain is plain "local" without a leading dot because the cookies were set for that host
    // alone.
    std::sort(visitor->seen.begin(), visitor->seen.end());
    EXPECT_EQ(visitor->seen, (std::vector<std::string>{"flavour=ginger@local", "second=2@local"}));

    // Popups: window.open and a target link reach OnBeforePopup; neither page runs.
    browser->GetMainFrame()->LoadURL("https://local/t.html");
    // The page was already loaded once at the start, so "contains cookie:" would hold immediately.
    // Only the second such line shows that this load has finished.
    ASSERT_TRUE(ui.until([&] {
        return std::count_if(client->console.begin(), client->console.end(),
                             [](auto& m) { return m.starts_with("cookie:"); }) == 2;
    }));
    browser->GetMainFrame()->ExecuteJavaScript("window.open('https://local/popup.html', 'w1')", "", 0);
    // Waiting for each popup before asking for the next fixes their order in the list.
    ASSERT_TRUE(ui.until([&] { return client->popups.size() == 1; }));
    browser->GetMainFrame()->ExecuteJavaScript("document.getElementById('blank').click()", "", 0);
    ASSERT_TRUE(ui.until([&] { return client->popups.size() == 2; }));
    EXPECT_EQ(client->popups, (std::vector<std::string>{"https://local/popup.html", "https://local/popup2.html"}));

    // Load errors: a refused port, then an unknown local page (answered without a name look-up).
    const std::string refused = "http://127.0.0.1:" + std::to_string(unusedPort()) + "/";
    browser->GetMainFrame()->LoadURL(refused);
    ASSERT_TRUE(ui.until([&] { return client->loadErrors.size() == 1; }));
    EXPECT_TRUE(client->loadErrors[0].main);
    // -102 is Chromium's code for ERR_CONNECTION_REFUSED, the name that the error text must
    // contain as well.
    EXPECT_EQ(client->loadErrors[0].code, -102);
    EXPECT_EQ(client->loadErrors[0].url, refused);
    EXPECT_NE(client->loadErrors[0].text.find("ERR_CONNECTION_REFUSED"), std::string::npos);
    browser->GetMainFrame()->LoadURL("https://local/missing.html");
    ASSERT_TRUE(ui.until([&] { return client->loadErrors.size() == 2; }));
    // -105 is Chromium's ERR_NAME_NOT_RESOLVED: a page that no provider serves fails as an unknown
    // host would. The check below confirms that the provider was asked first.
    EXPECT_EQ(client->loadErrors[1].code, -105);
    EXPECT_EQ(client->loadErrors[1].url, "https://local/missing.html");
    const auto asked = client->asked();
    EXPECT_NE(std::find(asked.begin(), asked.end(), "https://local/missing.html"), asked.end());
    // The popups never asked for their pages and never ran.
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "https://local/popup.html"), 0);
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "https://local/popup2.html"), 0);
    EXPECT_FALSE(client->consoleHas("popup ran"));

    // Keys the browser blocks never reach the page; every key is reported. An emptied menu is
    // cancelled.
    std::vector<bool> blocked(0x400, false);
    // The index is the key code, plus 0x100 when Ctrl is held. Entry 338 blocks Ctrl+R while entry
    // 82, the plain R, stays free; the script sends both to tell them apart.
    blocked[116] = true;         // F5
    blocked[82 | 0x100] = true;  // Ctrl+R
    browser->GetHost()->SetBlockedKeys(blocked);
    // Sends F5, Ctrl+R, R and A to the page's own window. Adding the input field and opening a
    // context menu on the body follow, and "keys done" comes last.
    browser->GetMainFrame()->ExecuteJavaScript(
        "addEventListener('keydown', (e) => console.log('page saw ' + e.keyCode + (e.ctrlKey ? '+ctrl' : '')));"
        "for (const [k, c] of [[116, false], [82, true], [82, false], [65, false]])"
        "  dispatchEvent(new KeyboardEvent('keydown', {keyCode: k, ctrlKey: c, bubbles: true, cancelable: true}));"
        "document.body.innerHTML += '<input id=f value=abc>';"
        "console.log('menu kept:' + document.body.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, "
        "cancelable: true})));"
        "console.log('keys done');",
        "", 0);
    // Console lines, key reports and the menu are separate messages, so seeing "keys done" does
    // not prove that the others have arrived. The test waits for all three.
    ASSERT_TRUE(ui.until(
        [&] { return client->consoleHas("keys done") && client->keys.size() == 4 && client->menus.size() == 1; }));
    EXPECT_FALSE(client->consoleHas("page saw 116"));
    EXPECT_FALSE(client->consoleHas("page saw 82+ctrl"));
    EXPECT_TRUE(client->consoleHas("page saw 82"));
    EXPECT_TRUE(client->consoleHas("page saw 65"));
    // All four keys are reported in the order sent, the blocked ones included: 116, 338, 82, 65.
    EXPECT_EQ(client->keys, (std::vector<int>{116, 82 | 0x100, 82, 65}));
    EXPECT_TRUE(client->consoleHas("menu kept:false"));
    EXPECT_EQ(client->menus, std::vector<std::string>{"page:"});

    // A task left over when the work ends asks the application to pump, on the UI thread.
    bool secondRan = false;
    // The inner task is queued while the outer one runs, so it is the one left for a later pump.
    // secondRan is captured by reference, hence the wait before the test moves on.
    CefPostTask(TID_UI, [&] { CefPostTask(TID_UI, [&] { secondRan = true; }); });
    ASSERT_TRUE(ui.until([&] { return secondRan; }));
    EXPECT_GT(app->scheduled, 0);
    EXPECT_EQ(app->scheduledElsewhere, 0);

    // Close: DoClose, the parent's WM_CLOSE, then OnBeforeClose.
    browser->GetHost()->CloseBrowser(false);
    ASSERT_TRUE(ui.until([&] { return client->closed == 1; })) << ::testing::PrintToString(client->order);
    EXPECT_EQ(client->order, (std::vector<std::string>{"OnAfterCreated", "DoClose", "WM_CLOSE", "OnBeforeClose"}));
    // References to browsers must be gone before CefShutdown. The client's own was dropped in
    // OnBeforeClose, which leaves this one.
    browser = nullptr;

    CefShutdown();
    EXPECT_EQ(membersLeft(group), "");
    EXPECT_EQ(detail::browserProcessGroup(), 0);
}

}  // namespace
}  // namespace bw::bmcef

namespace bw::bmcef {
namespace {

// A "browser" that reads its pipe and never answers; it says where it runs first.
BM_TEST_CHILD(silentBrowser) {
    // Written before the first read, so the pid is on disk even though the process is ended from
    // outside. The read returns 0 when the other end of the pipe closes, and then the loop ends by
    // itself.
    bw::test::writeFile(bw::test::sandbox() / "silent.pid", std::to_string(::getpid()));
    char buf[4096];
    while (::read(3, buf, sizeof buf) > 0) {}
    return 0;
}

TEST(Browser, ABrowserThatIsMissingEndsAtOnceOrNeverAnswersFailsTheStartInTime) {
    ::unsetenv("DISPLAY");
    // Bounds from above only say "does not hang", so they are generous (a loaded machine is slow);
    // one that ends at once must fail well before its long time-out, and the silent one not before
    // its short one.
    struct Case {
        // atLeast and below bracket how long the failing CefInitialize may take, and startTimeout
        // is the bound given to each try. For the silent browser two tries of 3 s make at least 6
        // s.
        const char* name;
        std::string path;
        std::vector<std::string> arguments;
        std::chrono::milliseconds startTimeout;
        std::chrono::milliseconds atLeast;
        std::chrono::milliseconds below;
    };
    const std::vector<Case> cases = {
        {"no binary", (bw::test::sandbox() / "no-such-browser").string(), {}, 120s, 0ms, 60s},
        {"ends at once", "/bin/true", {}, 120s, 0ms, 60s},
        // Two tries, each given its bound.
        {"never answers", bw::test::selfExe().string(), {"--bm-test-child=silentBrowser"}, 3s, 6s, 6s + 60s},
    };
    for (const auto& c : cases) {
        bw::test::LogCapture log;
        // Each case gets a fresh loop, application and log, so nothing carries over from the
        // previous failure.
        Ui ui;
        ::setenv("BM_BROWSER_PATH", c.path.c_str(), 1);
        CefRefPtr<TestApp> app = new TestApp();
        app->extraArguments = c.arguments;
        CefSettings s = testSettings();
        s.start_timeout_ms = static_cast<int>(c.startTimeout.count());
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_FALSE(CefInitialize(CefMainArgs(), s, app.get(), nullptr)) << c.name;
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
        EXPECT_GE(took, c.atLeast) << c.name;
        EXPECT_LT(took, c.below) << c.name;
        // After a failed start the layer must look as if it had never run: no process group, and
        // no task accepted.
        EXPECT_EQ(detail::browserProcessGroup(), 0) << c.name;
        EXPECT_FALSE(CefPostTask(TID_UI, [] {})) << c.name;
        EXPECT_TRUE(log.contains("[bmcef]")) << c.name;
    }
    // The silent one was ended with its group.
    const int silent = std::stoi(bw::test::readFile(bw::test::sandbox() / "silent.pid"));
    EXPECT_EQ(membersLeft(silent), "");
    ::unsetenv("BM_BROWSER_PATH");
    // A failed start leaves the layer able to start again.
    Ui ui;
    CefRefPtr<TestApp> app = new TestApp();
    // BM_BROWSER_PATH is unset by now, so this start uses the default browser and must succeed.
    ASSERT_TRUE(CefInitialize(CefMainArgs(), testSettings(), app.get(), nullptr));
    CefShutdown();
}

// A "browser" that answers each command on its pipe with an empty result, and ends when asked to
// close or when the pipe closes.
BM_TEST_CHILD(answeringBrowser) {
    // Messages are JSON texts, each ended by a NUL. A read may deliver half a message or several,
    // so bytes collect in pending and only complete messages are taken out; the rest waits for the
    // next read.
    std::string pending;
    char buf[4096];
    for (ssize_t n; (n = ::read(3, buf, sizeof buf)) > 0;) {
        pending.append(buf, static_cast<std::size_t>(n));
        // The erase stands in the loop's step, so a message that is skipped with continue is
        // removed too. In the body it would be missed, and the same message would be found
        // forever.
        for (std::size_t end; (end = pending.find('\0')) != std::string::npos; pending.erase(0, end + 1)) {
            // With exceptions turned off, a text that is not JSON gives a discarded value, which
            // is not an object and so is skipped.
            const json command = json::parse(pending.substr(0, end), nullptr, false);
            if (!command.is_object() || !command.contains("id")) continue;
            // The added NUL is part of the string's size, so the write below sends the separator
            // along with the text.
            const std::string reply = json{{"id", command["id"]}, {"result", json::object()}}.dump() + '\0';
            if (::write(4, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) return 1;
            if (command.value("method", "") == "Browser.close") return 0;
        }
    }
    return 0;
}

// A start whose browser stays silent past its bound ends that browser's group and starts it once
// more, which then answers; a start that the program's end cancels gives up at once and tries
// nothing more, and the next start after CefShutdown is not cancelled.
TEST(Browser, ASilentFirstStartIsTriedOnceMoreAndACancelledStartIsNot) {
    ::unsetenv("DISPLAY");
    struct Case {
        const char* name;
        bool secondAnswers;  // else every start stays silent, and the start is cancelled
        std::chrono::milliseconds startTimeout;
    };
    // The second try's bound is also the time the answering one has to start: generous, for a
    // loaded machine.
    const Case cases[] = {{"silent once", true, 10s}, {"cancelled", false, 120s}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = bw::test::makeTempDir("slow-browser");
        const fs::path starts = dir / "starts";
        // The script appends its pid first. If the file "answer" exists it becomes the answering
        // browser; otherwise it creates that file (only in the "silent once" case) and sleeps. So
        // start one is silent and start two answers, while the cancelled case never answers. Using
        // exec keeps the noted pid valid for the program that follows.
        const fs::path browser = dir / "browser";
        // Each start notes its process (the group's leader), then stays silent or answers.
        bw::test::writeFile(browser, "#!/bin/sh\necho $$ >> '" + starts.string() + "'\nif [ -e '" +
                                         (dir / "answer").string() + "' ]; then exec '" + bw::test::selfExe().string() +
                                         "' --bm-test-child=answeringBrowser \"$@\"; fi\n" +
                                         (c.secondAnswers ? ": > '" + (dir / "answer").string() + "'\n" : "") +
                                         "exec sleep 300\n");
        fs::permissions(browser, fs::perms::owner_all);
        // Gives the pids in the order of the starts, or none while the script has not run yet. The
        // canceller thread polls it while CefInitialize is still busy.
        const auto startedPids = [&] {
            std::vector<int> pids;
            std::istringstream in(fs::exists(starts) ? bw::test::readFile(starts) : "");
            for (int pid = 0; in >> pid;) pids.push_back(pid);
            return pids;
        };
        ::setenv("BM_BROWSER_PATH", browser.c_str(), 1);
        bw::test::LogCapture log;
        Ui ui;
        CefRefPtr<TestApp> app = new TestApp();
        CefSettings s = testSettings();
        s.start_timeout_ms = static_cast<int>(c.startTimeout.count());
        // CefInitialize blocks the test's thread, so the cancellation has to come from another
        // one. It waits for the first pid, which makes sure that a running start is cancelled and
        // that there is a process to check afterwards.
        std::thread canceller;
        if (!c.secondAnswers)
            canceller = std::thread([&] {
                if (bw::test::waitFor([&] { return !startedPids().empty(); }, 60s)) CefCancelInitialize();
            });
        const auto t0 = std::chrono::steady_clock::now();
        const bool started = CefInitialize(CefMainArgs(), s, app.get(), nullptr);
        const auto took = std::chrono::steady_clock::now() - t0;
        // Joined before any assertion can return from the test, since destroying a joinable thread
        // ends the whole program.
        if (canceller.joinable()) canceller.join();
        const std::vector<int> pids = startedPids();
        ASSERT_FALSE(pids.empty());
        // The silent one went with its group.
        EXPECT_EQ(membersLeft(pids[0]), "");
        if (c.secondAnswers) {
            EXPECT_TRUE(started);
            EXPECT_EQ(pids.size(), 2u);
            // The whole first bound must have passed, as only its expiry leads to the second try.
            EXPECT_GE(took, c.startTimeout);
            // The "10 s" in the text comes from this case's startTimeout, so the two have to
            // change together.
            EXPECT_TRUE(log.contains("did not answer on its pipe within 10 s")) << log.text();
            EXPECT_TRUE(CefPostTask(TID_UI, [] {}));
        } else {
            EXPECT_FALSE(started);
            EXPECT_EQ(pids.size(), 1u);
            // Well below the 120 s bound, so the start ended because of the cancellation and not
            // by timing out.
            EXPECT_LT(took, 60s);
            EXPECT_EQ(detail::browserProcessGroup(), 0);
        }
        // Called after the failed start as well, because this is what clears the cancellation for
        // the start that follows the loop.
        CefShutdown();
        if (pids.size() > 1) EXPECT_EQ(membersLeft(pids[1]), "");
    }
    // CefShutdown cleared the cancellation: a start answers again.
    ::setenv("BM_BROWSER_PATH", bw::test::selfExe().c_str(), 1);
    Ui ui;
    CefRefPtr<TestApp> app = new TestApp();
    app->extraArguments = {"--bm-test-child=answeringBrowser"};
    EXPECT_TRUE(CefInitialize(CefMainArgs(), testSettings(), app.get(), nullptr));
    CefShutdown();
    ::unsetenv("BM_BROWSER_PATH");
}

// Both browsers share one client, so its counters and its order list cover the two together.
TEST(Browser, KilledChromiumClosesEveryBrowserWithoutHanging) {
    ::unsetenv("DISPLAY");
    Ui ui;
    CefRefPtr<TestApp> app = new TestApp();
    ASSERT_TRUE(CefInitialize(CefMainArgs(), testSettings(), app.get(), nullptr));
    const int group = detail::browserProcessGroup();
    CefRefPtr<TestClient> client = new TestClient({{"https://local/a.html", "<script>console.log('a up')</script>"},
                                                   {"https://local/b.html", "<script>console.log('b up')</script>"}});
    CefWindowInfo info;
    ASSERT_TRUE(CefBrowserHost::CreateBrowser(info, client.get(), "https://local/a.html", CefBrowserSettings(), nullptr,
                                              nullptr));
    ASSERT_TRUE(CefBrowserHost::CreateBrowser(info, client.get(), "https://local/b.html", CefBrowserSettings(), nullptr,
                                              nullptr));
    ASSERT_TRUE(ui.until([&] { return client->consoleHas("a up") && client->consoleHas("b up"); }));

    bool cookieFailed = false;
    // The flag turns true only when an answer comes and says failure. A callback that is never
    // called leaves it false, and the wait below fails.
    class Done : public CefSetCookieCallback {
    public:
        explicit Done(bool* flag) : flag_(flag) {}
        void OnComplete(bool ok) override { *flag_ = !ok; }
        bool* flag_;
        IMPLEMENT_REFCOUNTING(Done);
    };
    // A positive number signals the leader alone. The remaining members of the group are left to
    // the layer, which the last check of the test confirms.
    ASSERT_EQ(::kill(group, SIGKILL), 0);
    ASSERT_TRUE(ui.until([&] { return client->closed == 2; }));
    // No DoClose appears, since nobody asked for a close: the browsers are simply gone, and each
    // still gets its OnBeforeClose.
    EXPECT_EQ(client->order,
              (std::vector<std::string>{"OnAfterCreated", "OnAfterCreated", "OnBeforeClose", "OnBeforeClose"}));
    // Nothing waits for an answer that cannot come.
    CefCookie c;
    c.name = "x";
    c.value = "y";
    CefCookieManager::GetGlobalManager(nullptr)->SetCookie("https://local/", c, new Done(&cookieFailed));
    ASSERT_TRUE(ui.until([&] { return cookieFailed; }));
    CefShutdown();
    EXPECT_EQ(membersLeft(group), "");
}

// Chromium stops reading its pipe (stopped): the UI thread's calls that write to it return at
// once and its loop runs on; once Chromium reads again it gets everything, in order.
TEST(Browser, AChromiumThatStopsReadingHoldsNoCallOfTheUiThread) {
    ::unsetenv("DISPLAY");
    Ui ui;
    CefRefPtr<TestApp> app = new TestApp();
    ASSERT_TRUE(CefInitialize(CefMainArgs(), testSettings(), app.get(), nullptr));
    const int group = detail::browserProcessGroup();
    CefRefPtr<TestClient> client = new TestClient({{"https://local/a.html", "<script>console.log('a up')</script>"}});
    CefWindowInfo info;
    ASSERT_TRUE(CefBrowserHost::CreateBrowser(info, client.get(), "https://local/a.html", CefBrowserSettings(), nullptr,
                                              nullptr));
    ASSERT_TRUE(ui.until([&] { return client->consoleHas("a up"); }));

    // The whole process group: the browser may run under a wrapper script of the same group.
    ASSERT_EQ(::kill(-group, SIGSTOP), 0);
    // Runs on every way out of the test, including an ASSERT that returns early, so the group
    // never stays stopped. It is declared after the client and the loop and is therefore destroyed
    // before them.
    struct Resume {
        int group;
        ~Resume() { ::kill(-group, SIGCONT); }
    } resume{group};
    // Chromium goes on in any case, after a wait that only a call held by it reaches.
    std::atomic<bool> resumedByWatchdog{false};
    // Fulfilled once the calls have returned and the loop has run a task. If that takes longer
    // than 60 s, the watchdog wakes Chromium so that the test fails instead of hanging.
    std::promise<void> callsReturned;
    std::thread watchdog([&, returned = callsReturned.get_future()] {
        if (returned.wait_for(60s) != std::future_status::ready) {
            resumedByWatchdog = true;
            ::kill(-group, SIGCONT);
        }
    });
    // Sixteen scripts of a MiB each: far more than the pipe holds.
    const std::string padding(1u << 20, ' ');
    for (int i = 0; i < 16; ++i)
        client->browsers[0]->GetMainFrame()->ExecuteJavaScript(
            padding + "console.log('script " + std::to_string(i) + "')", "", 0);
    bool ran = false;
    // This task runs on the layer's own side, so it must complete while Chromium is still stopped.
    // That shows the loop itself is not held up.
    CefPostTask(TID_UI, [&] { ran = true; });
    EXPECT_TRUE(ui.until([&] { return ran; }));
    // Has to come before the join, as the watchdog would otherwise sleep out its 60 s and resume
    // the browser.
    callsReturned.set_value();
    watchdog.join();
    EXPECT_FALSE(resumedByWatchdog.load()) << "a call waited for the stopped browser";

    ASSERT_EQ(::kill(-group, SIGCONT), 0);
    // The last script sent is the one waited for. If order is kept, the other fifteen have been
    // logged by then.
    ASSERT_TRUE(ui.until([&] { return client->consoleHas("script 15"); }));
    std::vector<std::string> scripts;
    // Keeps the lines that start with "script " and so leaves out the page's "a up". The
    // comparison then covers order, losses and duplicates from 0 to 15.
    for (const auto& line : client->console)
        if (line.rfind("script ", 0) == 0) scripts.push_back(line);
    std::vector<std::string> expected;
    for (int i = 0; i < 16; ++i) expected.push_back("script " + std::to_string(i));
    EXPECT_EQ(scripts, expected);
    CefShutdown();
    EXPECT_EQ(membersLeft(group), "");
}

// A stand-in helper on the relay: a binding and a new-document script, one refused method, then
// it notes everything it receives until the page called its binding twice, and ends.
BM_TEST_CHILD(relayHelper) {
    const int fd = 3;
    auto send = [&](const json& j) {
        std::string t = j.dump();
        t.push_back('\0');
        return ::write(fd, t.data(), t.size()) == static_cast<ssize_t>(t.size());
    };
    // The requests are sent without waiting for replies, which the loop below collects by id. Ids
    // 1 to 3 should be granted and id 4 refused.
    send({{"id", 1}, {"method", "Runtime.enable"}, {"params", json::object()}});
    send({{"id", 2}, {"method", "Runtime.addBinding"}, {"params", {{"name", "helperBinding"}}}});
    send({{"id", 3},
          {"method", "Page.addScriptToEvaluateOnNewDocument"},
          {"params", {{"source", "globalThis.fromHelper = 42;"}}}});
    send({{"id", 4}, {"method", "Browser.close"}, {"params", json::object()}});
    // Sent last, because the page is held back until its helper is ready. The binding and the
    // script are thus in place before the page's first line runs.
    send({{"method", "Relay.ready"}});
    std::string lines, pending;
    char buf[65536];
    ssize_t n;
    bool done = false;
    while (!done && (n = ::read(fd, buf, sizeof buf)) > 0) {
        pending.append(buf, static_cast<std::size_t>(n));
        std::size_t nul;
        while (!done && (nul = pending.find('\0')) != std::string::npos) {
            const json m = json::parse(pending.substr(0, nul));
            pending.erase(0, nul + 1);
            // A message with an id is the reply to a request; one without is an event. The call of
            // the binding also gets its payload in the line, e.g. "Runtime.bindingCalled:call-1".
            if (m.contains("id")) {
                lines +=
                    "reply " + std::to_string(m["id"].get<int>()) + (m.contains("error") ? " error" : " ok") + "\n";
            } else {
                std::string line = m.value("method", std::string());
                if (line == "Runtime.bindingCalled") line += ":" + m["params"].value("payload", std::string());
                lines += line + "\n";
                done = line == "Runtime.bindingCalled:call-2";
            }
        }
    }
    // Written before the process ends, so a test that has seen the exit code in the log can read
    // the complete file. The code 3 makes this ending recognisable there.
    bw::test::writeFile(bw::test::sandbox() / "relay.log", lines);
    return 3;
}

TEST(Browser, TheHelperOnTheRelayPreparesThePageAndSeesItsEventsInOrder) {
    ::unsetenv("DISPLAY");
    bw::test::LogCapture log;
    Ui ui;
    CefRefPtr<TestApp> app = new TestApp();
    app->helperChild = "relayHelper";
    CefSettings s = testSettings();
    s.browser_subprocess_path = bw::test::selfExe().string();
    ASSERT_TRUE(CefInitialize(CefMainArgs(), s, app.get(), nullptr));
    CefRefPtr<TestClient> client =
        new TestClient({{"https://local/t.html",
                         "<script>console.log('first:' + typeof helperBinding + ':' + globalThis.fromHelper);"
                         "helperBinding('call-1'); helperBinding('call-2');</script>"}});
    CefWindowInfo info;
    ASSERT_TRUE(CefBrowserHost::CreateBrowser(info, client.get(), "https://local/t.html", CefBrowserSettings(), nullptr,
                                              nullptr));
    ASSERT_TRUE(ui.until([&] { return client->consoleContains("first:"); }));
    // "function" proves that the binding existed, and 42 that the helper's script had run, both
    // before the page's own script.
    EXPECT_TRUE(client->consoleHas("first:function:42"));
    EXPECT_EQ(app->helperType, "renderer");

    ASSERT_TRUE(ui.until([&] { return log.contains("ended with exit code 3"); }));
    std::vector<std::string> lines;
    {
        std::istringstream in(bw::test::readFile(bw::test::sandbox() / "relay.log"));
        for (std::string l; std::getline(in, l);) lines.push_back(l);
    }
    std::vector<std::string> replies;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(replies),
                 [](auto& l) { return l.starts_with("reply "); });
    // Only the outcome of each request matters here, not the order of the replies, so they are
    // sorted by id.
    std::sort(replies.begin(), replies.end());
    EXPECT_EQ(replies, (std::vector<std::string>{"reply 1 ok", "reply 2 ok", "reply 3 ok", "reply 4 error"}));
    const auto created = std::find(lines.begin(), lines.end(), "Runtime.executionContextCreated");
    const auto call1 = std::find(lines.begin(), lines.end(), "Runtime.bindingCalled:call-1");
    const auto call2 = std::find(lines.begin(), lines.end(), "Runtime.bindingCalled:call-2");
    // A line that was not found yields end(), which is greater than any found position. The two
    // comparisons would still hold with call2 missing, so its presence is checked separately.
    EXPECT_LT(created, call1);
    EXPECT_LT(call1, call2);
    EXPECT_NE(call2, lines.end());
    EXPECT_TRUE(log.contains("asked for Browser.close; refused"));

    // The page goes on without its helper.
    client->browsers[0]->GetMainFrame()->ExecuteJavaScript("console.log('still here')", "", 0);
    ASSERT_TRUE(ui.until([&] { return client->consoleHas("still here"); }));
    client->browsers[0]->GetHost()->CloseBrowser(true);
    ASSERT_TRUE(ui.until([&] { return client->closed == 1; }));
    CefShutdown();
}

// A helper that sends messages of an unexpected shape, then drops its end of the relay and hangs.
BM_TEST_CHILD(hangingHelper) {
    // Written before anything is sent, and the page waits for Relay.ready, so the file is there
    // once the page has logged "up".
    bw::test::writeFile(bw::test::sandbox() / "helper.pid", std::to_string(::getpid()));
    const std::vector<std::string> messages = {
        R"({"id":1,"method":7})",
        R"({"id":2,"method":"Runtime.addBinding","params":[1]})",
        R"({"id":3,"method":"Runtime.addBinding","params":{"name":5}})",
        R"({"method":"Relay.ready"})",
    };
    // Three requests whose method, params or name has the wrong JSON type, then a proper
    // Relay.ready so that the page is let go. Sending size() + 1 bytes includes the string's
    // closing NUL, which is the separator.
    for (const auto& m : messages) {
        if (::write(3, m.c_str(), m.size() + 1) != static_cast<ssize_t>(m.size() + 1)) return 1;
    }
    ::close(3);
    // pause returns only after a signal handler has run, so this process stays until a signal ends
    // it. Closing the relay alone must not be taken for its end.
    for (;;) ::pause();
}

TEST(Browser, AHelperThatSendsOddMessagesAndHangsHarmsNothingAndIsEndedAtShutdown) {
    ::unsetenv("DISPLAY");
    bw::test::LogCapture log;
    Ui ui;
    CefRefPtr<TestApp> app = new TestApp();
    app->helperChild = "hangingHelper";
    CefSettings s = testSettings();
    s.browser_subprocess_path = bw::test::selfExe().string();
    ASSERT_TRUE(CefInitialize(CefMainArgs(), s, app.get(), nullptr));
    CefRefPtr<TestClient> client = new TestClient({{"https://local/t.html", "<script>console.log('up')</script>"}});
    CefWindowInfo info;
    ASSERT_TRUE(CefBrowserHost::CreateBrowser(info, client.get(), "https://local/t.html", CefBrowserSettings(), nullptr,
                                              nullptr));
    ASSERT_TRUE(ui.until([&] { return client->consoleHas("up"); }));
    const int helper = std::stoi(bw::test::readFile(bw::test::sandbox() / "helper.pid"));
    client->browsers[0]->GetHost()->CloseBrowser(true);
    ASSERT_TRUE(ui.until([&] { return client->closed == 1; }));
    CefShutdown();
    // Ended and collected: not even a zombie is left.
    EXPECT_EQ(::kill(helper, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

// A helper that starts and then says nothing, holding its end of the relay open.
BM_TEST_CHILD(mutedHelper) {
    bw::test::writeFile(bw::test::sandbox() / "helper.pid", std::to_string(::getpid()));
    for (;;) ::pause();
}

TEST(Browser, APageWhoseHelperNeverGetsReadyLoadsAfterTheHelpersTimeOut) {
    ::unsetenv("DISPLAY");
    bw::test::LogCapture log;
    Ui ui;
    CefRefPtr<TestApp> app = new TestApp();
    app->helperChild = "mutedHelper";
    CefSettings s = testSettings();
    s.browser_subprocess_path = bw::test::selfExe().string();
    // A wait shorter than the 10 s default keeps the test quick; the warning below tells the time-out
    // from a page that did not wait at all.
    constexpr auto helperWait = 3s;
    // 3 s becomes 3000 in the setting. The same constant is the lower bound checked below, so the
    // two cannot drift apart.
    s.helper_ready_timeout_ms = static_cast<int>(std::chrono::milliseconds(helperWait).count());
    ASSERT_TRUE(CefInitialize(CefMainArgs(), s, app.get(), nullptr));
    CefRefPtr<TestClient> client = new TestClient({{"https://local/t.html", "<script>console.log('up')</script>"}});
    CefWindowInfo info;
    // Taken before the browser is created, so the measured span includes the whole wait for the
    // helper.
    const auto created = std::chrono::steady_clock::now();
    ASSERT_TRUE(CefBrowserHost::CreateBrowser(info, client.get(), "https://local/t.html", CefBrowserSettings(), nullptr,
                                              nullptr));
    // Nothing but the time-out's own wake-up lets the page load: the helper neither gets ready nor ends.
    ASSERT_TRUE(ui.until([&] { return client->consoleHas("up"); }));
    EXPECT_GE(std::chrono::steady_clock::now() - created, helperWait) << "the page did not wait for its helper";
    // The text between the two searched parts names the browser, so the message is matched in two
    // pieces.
    EXPECT_TRUE(log.contains("warning [bmcef] The helper of browser ")) << "not the time-out that let the page load";
    EXPECT_TRUE(log.contains(" was not ready in time; the page loads without waiting."));
    client->browsers[0]->GetHost()->CloseBrowser(true);
    ASSERT_TRUE(ui.until([&] { return client->closed == 1; }));
    CefShutdown();
}

// The page's scripts cannot reach the layer's own binding, in any frame they can make.
TEST(Browser, ThePageCannotForgeTheLayersReports) {
    ::unsetenv("DISPLAY");
    Ui ui;
    CefRefPtr<TestApp> app = new TestApp();
    ASSERT_TRUE(CefInitialize(CefMainArgs(), testSettings(), app.get(), nullptr));
    // tryIn calls the layer's reporting function through the given window if it can be found
    // there, and logs whether the call went through. Key code 4242 is a marker that no real key in
    // this test produces.
    const std::string forge = R"(
      const forged = JSON.stringify({ k: 'key', code: 4242, ctrl: false, shift: false, alt: false });
      const tryIn = (name, w) => {
        let took = false;
        try { if (typeof w.__bmShimReport === 'function') { w.__bmShimReport(forged); took = true; } } catch (e) {}
        console.log(name + ':' + took);
      };)";
    // Tries four windows: the page itself, a new empty iframe, one rewritten through
    // document.open, and one loaded from the same origin. "done" is logged in the last one's
    // onload, so all four results are on the console by then.
    CefRefPtr<TestClient> client = new TestClient({{"https://local/t.html", "<body><script>" + forge + R"(
      tryIn('top', window);
      const blank = document.createElement('iframe');
      document.body.appendChild(blank);
      tryIn('blank', blank.contentWindow);
      const written = document.createElement('iframe');
      document.body.appendChild(written);
      written.contentDocument.open(); written.contentDocument.write('<p>x</p>'); written.contentDocument.close();
      tryIn('written', written.contentWindow);
      const same = document.createElement('iframe');
      same.onload = () => { tryIn('same', same.contentWindow); console.log('done'); };
      same.src = 'https://local/f.html';
      document.body.appendChild(same);
      </script></body>)"},
                                                   {"https://local/f.html", "<p>frame</p>"}});
    CefWindowInfo info;
    ASSERT_TRUE(CefBrowserHost::CreateBrowser(info, client.get(), "https://local/t.html", CefBrowserSettings(), nullptr,
                                              nullptr));
    ASSERT_TRUE(ui.until([&] { return client->consoleHas("done"); }));
    for (const char* frame : {"top", "blank", "written", "same"})
        EXPECT_TRUE(client->consoleHas(std::string(frame) + ":false")) << frame;
    // Second proof from the receiving side: even if a call had gone unnoticed in the page, the
    // forged key would have shown up in the client's list.
    EXPECT_EQ(std::count(client->keys.begin(), client->keys.end(), 4242), 0);
    client->browsers[0]->GetHost()->CloseBrowser(true);
    ASSERT_TRUE(ui.until([&] { return client->closed == 1; }));
    CefShutdown();
}

}  // namespace
}  // namespace bw::bmcef
