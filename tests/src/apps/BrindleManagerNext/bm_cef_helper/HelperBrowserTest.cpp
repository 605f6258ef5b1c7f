// The helper program with real headless Chromium: the page's bridge objects against scripted
// bridge servers of the pipe layer in this process.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bmcef/CefApp.h"
#include "bmcef/CefBrowser.h"
#include "ipc/Connection.h"
#include "ipc/Listener.h"
#include "platform/MessageQueue.h"
#include "support/HttpTestServer.h"
#include "support/MainLoop.h"
#include "support/TestSupport.h"
#include "winsupport/WinRunLoop.h"

namespace bw::bmcef {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// Drives headless Chromium through the CEF interface and checks the page's bridge objects from
// both ends. HelperTestClient serves pages from memory and gathers their console lines, which are
// how a page reports back, while ScriptedBridge stands at the far end of each pipe, records the
// texts it receives and sends scripted replies. The tests start the bridges before the browser,
// then wait with helperPumpUntil, which keeps messages and browser work moving on the test's
// thread. Each step asserts on the console, the recorded texts or the browser log. Later steps
// depend on call ids, connection counts and console lines left by earlier ones, so their order
// matters.
class HelperTestApp : public CefApp, public CefBrowserProcessHandler {
public:
    CefRefPtr<CefBrowserProcessHandler> GetBrowserProcessHandler() override { return this; }
    void OnBeforeChildProcessLaunch(CefRefPtr<CefCommandLine> cmd) override {
        cmd->AppendSwitchWithValue("bm-bridge-origins", "https://local");
    }
    IMPLEMENT_REFCOUNTING(HelperTestApp);
};

class HelperTestClient : public CefClient,
                         public CefLifeSpanHandler,
                         public CefRequestHandler,
                         public CefResourceRequestHandler,
                         public CefDisplayHandler {
public:
    // The keys are full URLs, matched exactly by GetResourceHandler, so a query string or a
    // trailing slash would miss.
    explicit HelperTestClient(std::map<std::string, std::string> pages) : pages_(std::move(pages)) {}
    // The client is its own handler for each role. Without these getters the browser would not
    // reach the callbacks below, and the tests would wait for console lines and a close that
    // nobody notes.
    CefRefPtr<CefLifeSpanHandler> GetLifeSpanHandler() override { return this; }
    CefRefPtr<CefRequestHandler> GetRequestHandler() override { return this; }
    CefRefPtr<CefDisplayHandler> GetDisplayHandler() override { return this; }
    void OnAfterCreated(CefRefPtr<CefBrowser> b) override { browser = b; }
    void OnBeforeClose(CefRefPtr<CefBrowser>) override { closed = true; }
    CefRefPtr<CefResourceRequestHandler> GetResourceRequestHandler(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>,
                                                                   CefRefPtr<CefRequest>, bool, bool, const CefString&,
                                                                   bool&) override {
        return this;
    }
    CefRefPtr<CefResourceHandler> GetResourceHandler(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>,
                                                     CefRefPtr<CefRequest> r) override {
        const auto it = pages_.find(r->GetURL().ToString());
        if (it == pages_.end()) return nullptr;
        return new CefStreamResourceHandler("text/html",
                                            CefStreamReader::CreateForData(it->second.data(), it->second.size()));
    }
    // Only the message text is kept, without its source or line, so the tests can compare whole
    // lines. Returning false leaves the browser's own handling of the message in place.
    bool OnConsoleMessage(CefRefPtr<CefBrowser>, int, const CefString& message, const CefString&, int) override {
        console.push_back(message.ToString());
        return false;
    }
    // Matches a whole console line, not a part of it; use hasPrefix where the end of the line
    // varies.
    bool has(const std::string& text) const { return std::count(console.begin(), console.end(), text) > 0; }
    bool hasPrefix(const std::string& prefix) const {
        return std::any_of(console.begin(), console.end(), [&](const auto& m) { return m.starts_with(prefix); });
    }
    // The console is not cleared between page loads, so a repeated line can only be told from its
    // first appearance by counting.
    long count(const std::string& text) const { return std::count(console.begin(), console.end(), text); }
    // Every line ends in a newline, the last one too. The first test relies on this when it
    // searches for " failed" at the end of a line.
    std::string all() const {
        std::string out;
        for (const auto& c : console) out += c + "\n";
        return out;
    }

    CefRefPtr<CefBrowser> browser;
    // Set by OnBeforeClose; both tests wait for it before they call CefShutdown, as CEF wants its
    // browsers closed first.
    bool closed = false;
    std::vector<std::string> console;

private:
    const std::map<std::string, std::string> pages_;
    IMPLEMENT_REFCOUNTING(HelperTestClient);
};

// Runs the UI thread's loop as the program does until `done` holds; false at the time-out.
bool helperPumpUntil(BW::Winsupport::WinRunLoop& loop, const std::function<bool()>& done,
                     std::chrono::seconds limit = 90s) {
    // The lambda empties the message queue and calls the filter by hand for each message, because
    // the tests do the browser's work inside that filter. It must therefore be set before the
    // first wait. Its return value is not used here: the message is dispatched either way.
    return bw::test::pumpUntil(loop, done, limit, [&loop] {
        platform::MSG msg;
        while (platform::peekMessage(&msg, nullptr, 0, 0, platform::PM_REMOVE)) {
            loop.messageFilter(&msg);
            platform::dispatchMessage(&msg);
        }
    });
}

// A bridge endpoint that answers each method by a script of its own and notes every text.
class ScriptedBridge : public bw::bm::ipc::Listener::Delegate, public bw::bm::ipc::Connection::Delegate {
public:
    using Script = std::function<std::vector<std::string>(const json& message)>;
    ScriptedBridge(std::string name, Script script) : name_(std::move(name)), script_(std::move(script)) { start(); }
    // May be called again after stop(): the same name is listened on anew while texts keeps its
    // entries, so the next connection is recorded behind the earlier ones.
    void start() { listener_ = bw::bm::ipc::Listener::create(name_, this).second; }
    // Destroying the listener is how the test makes the helper see a broken pipe.
    void stop() { listener_.reset(); }
    bool ListenerConnectionAccepted(bw::bm::ipc::Listener*, bw::bm::ipc::Connection* c) override {
        c->setDelegate(this);
        // The tag is the index of this connection's list in texts, so it must be taken before
        // emplace_back: the first connection gets 0, the next 1. The cast fixes the stored type,
        // since any_cast in ConnectionMessageArrived throws unless the type is exactly
        // std::uint64_t.
        c->tag() = static_cast<std::uint64_t>(texts.size());
        texts.emplace_back();
        return true;
    }
    void ListenerClosed(bw::bm::ipc::Listener*, bw::bm::ipc::Connection*) override {}
    void ConnectionMessageArrived(bw::bm::ipc::Connection* c, const char* data, unsigned size) override {
        // The data comes with a length, so the text is built from both. It is recorded before the
        // script runs, so a text whose reply has reached the page is already in texts. The replies
        // go out in the script's order, which several scripts depend on.
        const std::string text(data, size);
        texts[boost::any_cast<std::uint64_t>(c->tag())].push_back(text);
        for (const auto& reply : script_(json::parse(text))) c->send(reply.data(), static_cast<unsigned>(reply.size()));
    }
    void ConnectionClosed(bw::bm::ipc::Connection*) override {}
    // Searches every connection so far, closed ones included; to check one page load, index texts
    // instead.
    bool received(const std::string& text) const {
        return std::any_of(texts.begin(), texts.end(),
                           [&](const auto& t) { return std::count(t.begin(), t.end(), text) > 0; });
    }

    std::vector<std::vector<std::string>> texts;  // per connection, in order

private:
    std::string name_;
    Script script_;
    std::unique_ptr<bw::bm::ipc::Listener> listener_;
};

std::string scriptedReply(const char* type, const json& uid, const json& result) {
    json r = {{"type", type}, {"uid", uid}};
    // A discarded value means that the reply has no "result" key at all. A JSON null is different:
    // it is sent as "result":null.
    if (!result.is_discarded()) r["result"] = result;
    return r.dump();
}
const json kScriptedNoResult = json(json::value_t::discarded);

std::vector<std::string> scriptedMainReplies(const json& m) {
    const std::string type = m.value("type", "");
    if (type == "export") {
        // The page's first export has a, b and c, but b is the number 3, so only a and c are
        // named. Of the four notifications the page must see two: a with 1 and "x", and c with 3.
        // The one for b names nothing exported, and the one whose args are a string is to be
        // dropped.
        if (m["names"] == json({"a", "c"}))
            return {R"({"type":"notification","name":"a","args":[1,"x"]})",
                    R"({"type":"notification","name":"b","args":[]})",
                    R"({"type":"notification","name":"c","args":"not an array"})",
                    R"({"type":"notification","name":"c","args":[3]})"};
        // Answers the second export, which names only a. The notification for c must have no
        // effect, which shows that a new export replaces the old one instead of adding to it.
        return {R"({"type":"notification","name":"a","args":[2]})", R"({"type":"notification","name":"c","args":[9]})"};
    }
    // Notifications such as log carry no uid and get no reply.
    if (type != "method") return {};
    const std::string name = m["name"];
    const json uid = m["uid"];
    if (name == "getAppURL") return {scriptedReply("success", uid, "https://local/app")};
    if (name == "method2") return {scriptedReply("success", uid, kScriptedNoResult)};
    if (name == "SimpleMethod") return {scriptedReply("failure", uid, {{"message", "boom"}, {"code", 7}})};
    // Promise id 5 is settled once before any reply has mentioned it, and the page must ignore
    // that: it expects 42, not "early". The field __p_result reaches the page as a promise named
    // result, while __p_x inside nested stays the plain number 6, since only top-level fields are
    // turned into promises.
    if (name == "AsyncMethod")
        return {scriptedReply("promise_success", 5, "early"),
                scriptedReply("success", uid, {{"__p_result", 5}, {"other", 1}, {"nested", {{"__p_x", 6}}}}),
                scriptedReply("promise_success", 5, 42)};
    // The call itself succeeds; only the promise in its field r is rejected later, with the object
    // sent here.
    if (name == "isAppAutoStarting")
        return {scriptedReply("success", uid, {{"__p_r", 8}}),
                scriptedReply("promise_failure", 8, {{"message", "later failure"}})};
    // Two replies to one uid: the page must get 1, and the second must do no harm.
    if (name == "method1") return {scriptedReply("success", uid, 1), scriptedReply("success", uid, 2)};
    // With no result to reject with, the page expects a real Error, whereas SimpleMethod's failure
    // must arrive as the plain object that was sent.
    if (name == "detectHostApplications") return {scriptedReply("failure", uid, kScriptedNoResult)};
    // Six texts the helper must pass over come before the real answer: one that is not JSON, a
    // type that is not a string, an array, a uid nobody waits for, a uid of the wrong type and an
    // unknown promise id. If one of them broke the connection or settled the call, the page would
    // not get "linux".
    if (name == "getPlatform")
        return {"not json",
                R"({"type":5})",
                R"([1,2])",
                scriptedReply("success", 999, 0),
                R"({"type":"failure","uid":"x"})",
                R"({"type":"promise_success","uid":12345})",
                scriptedReply("success", uid, "linux")};
    // Promise id 77 is not settled by any script, so the field is still waiting when the test
    // closes the pipe.
    if (name == "ZEPCheck") return {scriptedReply("success", uid, {{"__p_v", 77}})};
    // Promise fields that share an id, while the first still waits: one settlement for both.
    if (name == "ZEPPull") return {scriptedReply("success", uid, {{"__p_first", 9}})};
    // The fields first, second and third all carry id 9, and the single promise_success must
    // settle all three with "shared".
    if (name == "ZEPRemove")
        return {scriptedReply("success", uid, {{"__p_second", 9}, {"__p_third", 9}}),
                scriptedReply("promise_success", 9, "shared")};
    if (name == "ZEPFetch") return {};  // left waiting
    // Any other method, such as ZEPList, is answered at once. The page awaits ZEPList after an
    // export to be sure that the notifications sent before this reply have been handled.
    return {scriptedReply("success", uid, "after")};
}

std::vector<std::string> scriptedUiReplies(const json& m) {
    if (m.value("type", "") != "method") return {};
    // Only sampleMethod gets "ui"; other methods get a null result, which is present in the reply,
    // unlike kScriptedNoResult.
    return {scriptedReply("success", m["uid"], m["name"] == "sampleMethod" ? json("ui") : json(nullptr))};
}

// The checks run one after another, each awaiting its call, so call ids and the order of texts are
// fixed. There are 22 results, five of them from the table of bad export arguments. The page makes
// 14 calls on WebInterfaceMain; log and export take no id, so the next call has uid 15. Adding a
// check or a call changes the numbers the test expects. exported.a is replaced after the export to
// show that the function taken at export time is the one called, and JSON.stringify is replaced to
// show that the bridge does not depend on the page's copy.
const char* kBridgeTestPage = R"HTML(<!doctype html><title>bridge</title>
<iframe src="https://local/frame.html"></iframe>
<script>
(async () => {
  const results = [];
  const check = (name, ok) => { results.push(!!ok); if (!ok) console.log('FAILED: ' + name); };
  const settle = (p) => p.then((v) => ({ ok: true, v }), (e) => ({ ok: false, e }));
  const M = WebInterfaceMain, U = WebInterfaceUI;
  check('objects', typeof M === 'object' && Object.keys(M).length === 57 && Object.keys(U).length === 7 &&
        Object.keys(M)[0] === 'method1' && Object.keys(M)[55] === 'FSList' && Object.keys(M)[56] === 'export');
  let r = await settle(M.getAppURL());
  check('resolve', r.ok && r.v === 'https://local/app');
  r = await settle(M.method2());
  check('no result', r.ok && r.v === undefined);
  r = await settle(M.SimpleMethod(1, 'two'));
  check('failure object', !r.ok && !(r.e instanceof Error) && r.e.message === 'boom' && r.e.code === 7);
  r = await settle(M.AsyncMethod());
  check('promise field', r.ok && r.v.other === 1 && r.v.result instanceof Promise && !('__p_result' in r.v) &&
        r.v.nested.__p_x === 6);
  const later = await settle(r.v.result);
  check('settles later, early one ignored', later.ok && later.v === 42);
  r = await settle(M.isAppAutoStarting());
  const failed = await settle(r.v.r);
  check('promise field rejects', !failed.ok && failed.e.message === 'later failure');
  r = await settle(M.method1());
  check('first reply wins', r.ok && r.v === 1);
  r = await settle(M.detectHostApplications());
  check('failure without result', !r.ok && r.e instanceof Error);
  r = await settle(M.getPlatform());
  check('bad input ignored', r.ok && r.v === 'linux');
  const shared = [(await M.ZEPPull()).first, ...Object.values(await M.ZEPRemove())];
  const outcomes = [];
  shared.forEach((p, i) => p.then((v) => { outcomes[i] = v; }, (e) => { outcomes[i] = 'rejected'; }));
  await M.getAppURL();  // its reply comes after the settlement
  check('a repeated promise id settles every field', shared.length === 3 &&
        JSON.stringify(outcomes) === JSON.stringify(['shared', 'shared', 'shared']));
  check('notification', M.log(2, 'abc') === undefined);
  const seen = [];
  const exported = { a(...args) { seen.push(['a', this === exported, ...args]); }, b: 3,
                     c(...args) { seen.push(['c', ...args]); } };
  check('export', M.export(exported) === undefined);
  exported.a = () => seen.push(['replaced']);
  await M.ZEPList();
  check('exported called', JSON.stringify(seen) === JSON.stringify([['a', true, 1, 'x'], ['c', 3]]));
  M.export({ a(v) { seen.push(['second', v]); } });
  await M.ZEPList();
  check('second export replaces', JSON.stringify(seen.slice(2)) === JSON.stringify([['second', 2]]));
  const cases = [[[], 'export: incorrect number of arguments'], [[{}, {}], 'export: incorrect number of arguments'],
                 [[5], 'export: arg0 must be an object'], [[null], 'export: arg0 must be an object'],
                 [[new Proxy({}, { ownKeys() { throw new Error('no'); } })], "export: can't enumerate object keys"]];
  for (const [args, text] of cases) {
    let message = 'none';
    try { M.export(...args); } catch (e) { message = e.message; }
    check(text, message === text);
  }
  r = await settle(U.sampleMethod('hi'));
  check('ui', r.ok && r.v === 'ui');
  const ownStringify = JSON.stringify;
  JSON.stringify = () => 'garbage';
  r = await settle(M.getAppURL());
  JSON.stringify = ownStringify;
  check('own JSON', r.ok && r.v === 'https://local/app');
  const passed = results.filter((x) => x).length;
  console.log(passed + ' passed, ' + (results.length - passed) + ' failed');
})().catch((e) => console.log('page error: ' + e));
</script>)HTML";

CefSettings helperSettings() {
    CefSettings s;
    // The browser does not run a loop of its own on this thread; its work is done when the tests'
    // message filter calls CefDoMessageLoopWork.
    s.external_message_pump = 1;
    s.cache_path = (bw::test::sandbox() / "cache" / "profile").string();
    // browserLog reads this same path, so the two must change together.
    s.log_file = (bw::test::sandbox() / "browser.log").string();
    s.log_severity = LOGSEVERITY_WARNING;
    s.start_timeout_ms = 60000;
    s.browser_subprocess_path = BM_CEF_HELPER_PATH;
    return s;
}

// Reads the file afresh on each call, so lines written since the last look are seen.
std::string browserLog() { return bw::test::readFile(bw::test::sandbox() / "browser.log"); }

TEST(HelperBrowser, ThePagesObjectsTalkToBothBridgesAndSurviveTheLossOfOne) {
    ::unsetenv("DISPLAY");
    BW::Winsupport::WinRunLoop loop;
    // Browser work happens in the filter, once for each message that passes through it; without
    // this the page would not advance while helperPumpUntil waits.
    loop.messageFilter = [](platform::MSG*) {
        CefDoMessageLoopWork();
        return 0u;
    };
    // Both servers must be listening before the page loads and connects. This one is held by
    // pointer, the other by value; only this one is stopped and started again.
    auto main = std::make_unique<ScriptedBridge>("BrindleManagerBridge.Main", scriptedMainReplies);
    ScriptedBridge ui("BrindleManagerBridge.UI", scriptedUiReplies);
    bw::test::HttpTestServer other;
    bw::test::HttpAnswer otherPage;
    // typeof gives "undefined" for a name that does not exist instead of throwing, so the page can
    // report missing objects.
    otherPage.body = "<script>console.log('other: ' + typeof WebInterfaceMain + ' ' + typeof WebInterfaceUI)</script>";
    otherPage.contentType = "text/html";
    other.route("/other.html", otherPage);
    CefRefPtr<HelperTestApp> app = new HelperTestApp();
    ASSERT_TRUE(CefInitialize(CefMainArgs(), helperSettings(), app.get(), nullptr));
    CefRefPtr<HelperTestClient> client = new HelperTestClient(
        {{"https://local/bridge-test.html", kBridgeTestPage},
         {"https://local/frame.html", "<script>console.log('frame: ' + typeof WebInterfaceMain)</script>"}});
    ASSERT_TRUE(CefBrowserHost::CreateBrowser(CefWindowInfo(), client.get(), "https://local/bridge-test.html",
                                              CefBrowserSettings(), nullptr, nullptr));
    // Either ending stops the wait, so a script that throws is reported at once with its console
    // text and not after the time-out. The lines for single failed checks begin with "FAILED: " in
    // capitals and do not match.
    const auto ran = [&] {
        return client->hasPrefix("page error") || client->all().find(" failed\n") != std::string::npos;
    };
    ASSERT_TRUE(helperPumpUntil(loop, ran)) << client->all() << browserLog();
    ASSERT_TRUE(client->has("22 passed, 0 failed")) << client->all() << browserLog();
    // The frame loads independently of the page's script, so its line may come after the summary
    // and is waited for separately.
    ASSERT_TRUE(helperPumpUntil(loop, [&] { return client->has("frame: undefined"); })) << client->all();

    // The texts as the programs received them.
    ASSERT_EQ(main->texts.size(), 1u);
    const auto& sent = main->texts[0];
    ASSERT_GE(sent.size(), 12u);
    // The texts are compared as strings, so the order of the keys counts as well as their values.
    EXPECT_EQ(sent[0], R"({"type":"method","name":"getAppURL","uid":1,"args":[]})");
    EXPECT_EQ(sent[2], R"({"type":"method","name":"SimpleMethod","uid":3,"args":[1,"two"]})");
    EXPECT_TRUE(main->received(R"({"type":"notification","name":"log","args":[2,"abc"]})"));
    EXPECT_TRUE(main->received(R"({"type":"export","names":["a","c"]})"));
    EXPECT_TRUE(main->received(R"({"type":"export","names":["a"]})"));
    ASSERT_EQ(ui.texts.size(), 1u);
    // Each object numbers its calls by itself: this is uid 1 although the main bridge has already
    // seen 13 calls.
    EXPECT_EQ(ui.texts[0],
              std::vector<std::string>{R"({"type":"method","name":"sampleMethod","uid":1,"args":["hi"]})"});
    EXPECT_NE(browserLog().find("created V8 context for URL https://local/frame.html"), std::string::npos);
    EXPECT_NE(browserLog().find("created V8 context for URL https://local/bridge-test.html"), std::string::npos);
    // The replies are logged with the helper's own texts.
    for (const char* line : {"Recieved MsgTypeFunction* message.", "Recieved MsgTypePromise* message."})
        EXPECT_NE(browserLog().find(line), std::string::npos) << line;

    // The core program's pipe closes with a call and a promise field waiting.
    auto frame = client->browser->GetMainFrame();
    // ZEPFetch leaves a whole call waiting, and ZEPCheck leaves a promise inside a result that has
    // already arrived. The loss of the pipe must reject both kinds.
    frame->ExecuteJavaScript(
        "WebInterfaceMain.ZEPFetch().then(() => console.log('pending resolved'),"
        "  (e) => console.log('pending rejected: ' + e.message));"
        "WebInterfaceMain.ZEPCheck().then((v) => { console.log('check resolved');"
        "  v.v.catch((e) => console.log('value rejected: ' + e.message)); });",
        "", 0);
    // Both conditions must hold before the pipe is closed: the first shows that the page has the
    // waiting promise, the second that the server has received the call it will not answer.
    ASSERT_TRUE(helperPumpUntil(loop, [&] {
        return client->has("check resolved") &&
               main->received(R"({"type":"method","name":"ZEPFetch","uid":15,"args":[]})");
    })) << client->all();
    main->stop();
    const std::string broken = "Cannot send an IPC message. IPC channel must be broken";
    ASSERT_TRUE(helperPumpUntil(loop, [&] {
        return client->has("pending rejected: " + broken) && client->has("value rejected: " + broken);
    })) << client->all();
    // On the broken bridge a call must return a rejected promise, while a notification, which has
    // no promise to reject, must throw at once; hence catch for one and try for the other. The UI
    // bridge has a pipe of its own and must still answer.
    frame->ExecuteJavaScript(
        "WebInterfaceMain.getAppURL().catch((e) => console.log('later: ' + e.message));"
        "try { WebInterfaceMain.log(1); console.log('notified'); } catch (e) { console.log('notify: ' + e.message); }"
        "WebInterfaceUI.sampleMethod().then((v) => console.log('ui after: ' + v));",
        "", 0);
    ASSERT_TRUE(helperPumpUntil(loop, [&] {
        return client->has("later: " + broken) && client->has("notify: " + broken) && client->has("ui after: ui");
    })) << client->all();
    EXPECT_FALSE(client->has("pending resolved"));

    // A reload: new objects, new connections (3 and 4), call ids from 1 again.
    main->start();
    frame->ExecuteJavaScript("location.reload()", "", 0);
    // The line from the first run is still in the console, so has() would be true at once; only a
    // count of 2 shows that the reloaded page has finished.
    ASSERT_TRUE(helperPumpUntil(loop, [&] { return client->count("22 passed, 0 failed") == 2; }))
        << client->all() << main->texts.size() << " " << main->texts.back().size();
    ASSERT_EQ(main->texts.size(), 2u);
    EXPECT_EQ(main->texts[1][0], R"({"type":"method","name":"getAppURL","uid":1,"args":[]})");
    EXPECT_NE(browserLog().find("BrindleManagerBridge.Main connected as connection 3."), std::string::npos);
    EXPECT_NE(browserLog().find("BrindleManagerBridge.UI connected as connection 4."), std::string::npos);

    // A page of another origin gets nothing and connects nowhere.
    client->browser->GetMainFrame()->LoadURL(other.url("/other.html"));
    ASSERT_TRUE(helperPumpUntil(loop, [&] { return client->hasPrefix("other: "); })) << client->all();
    EXPECT_TRUE(client->has("other: undefined undefined"));
    // Both counts are unchanged since the reload, which shows that the page opened no pipe and did
    // not merely lack the objects.
    EXPECT_EQ(main->texts.size(), 2u);
    EXPECT_EQ(ui.texts.size(), 2u);
    EXPECT_NE(browserLog().find("gets no bridge objects"), std::string::npos);

    // True forces the close, so the page is not asked and cannot hold it up.
    client->browser->GetHost()->CloseBrowser(true);
    ASSERT_TRUE(helperPumpUntil(loop, [&] { return client->closed; }));
    CefShutdown();
}

// No ScriptedBridge is made here, so the page's connection must fail. The objects are there when
// the script starts, the first call is rejected with the connection error, and then both objects
// must be gone, although only WebInterfaceMain was used.
TEST(HelperBrowser, WithoutAServerTheObjectsGoAndThePageRunsOn) {
    ::unsetenv("DISPLAY");
    BW::Winsupport::WinRunLoop loop;
    loop.messageFilter = [](platform::MSG*) {
        CefDoMessageLoopWork();
        return 0u;
    };
    CefRefPtr<HelperTestApp> app = new HelperTestApp();
    ASSERT_TRUE(CefInitialize(CefMainArgs(), helperSettings(), app.get(), nullptr));
    // The second look runs from a timer, in a later task than the rejection handler, so the
    // objects may still be there while the handler runs without failing the test.
    CefRefPtr<HelperTestClient> client = new HelperTestClient(
        {{"https://local/none.html",
          "<script>console.log('at first: ' + typeof WebInterfaceMain);"
          "WebInterfaceMain.getAppURL().catch((e) => {"
          "  console.log('rejected: ' + e.message);"
          "  setTimeout(() => console.log('afterwards: ' + typeof WebInterfaceMain + ' ' + typeof WebInterfaceUI));"
          "});</script>"}});
    ASSERT_TRUE(CefBrowserHost::CreateBrowser(CefWindowInfo(), client.get(), "https://local/none.html",
                                              CefBrowserSettings(), nullptr, nullptr));
    // The "afterwards" line is the last the page writes, so once it is there the two earlier ones
    // can be checked without another wait.
    ASSERT_TRUE(helperPumpUntil(loop, [&] { return client->hasPrefix("afterwards: "); })) << client->all();
    EXPECT_TRUE(client->has("at first: object"));
    EXPECT_TRUE(client->has("rejected: Cannot connect to the Cpp bridging service, error code 2"));
    EXPECT_TRUE(client->has("afterwards: undefined undefined"));
    EXPECT_NE(browserLog().find("were removed: Cannot connect to the Cpp bridging service"), std::string::npos);
    client->browser->GetHost()->CloseBrowser(true);
    ASSERT_TRUE(helperPumpUntil(loop, [&] { return client->closed; }));
    CefShutdown();
}

}  // namespace
}  // namespace bw::bmcef
