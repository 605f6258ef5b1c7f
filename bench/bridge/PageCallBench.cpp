// A page's bridge call through headless Chromium, the browser helper and a bridge server in this
// process, timed in the page; beside a plain Unix-socket ping-pong of the same texts.
// argv[1]: the helper program. Prints one JSON object.
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bmcef/CefApp.h"
#include "bmcef/CefBrowser.h"
#include "cli/ToolUsage.h"
#include "ipc/Connection.h"
#include "ipc/Listener.h"
#include "platform/MessageQueue.h"
#include "winsupport/WinRunLoop.h"

namespace {

namespace cef = bw::bmcef;

// Lets a script in a headless browser await one bridge call after another, answers the calls from
// listeners in this process, and sets the page's median beside a bare socket ping-pong. The script
// reports through console messages, which BenchClient turns into a median or a failure flag. main
// polls these fields in benchPumpUntil, which also drives the browser's work from the run loop.
// The order at the end matters: close the browser, wait for it to be gone, shut down, then delete
// its files.
constexpr int kPageCalls = 1000;
// The socket ping-pong reads exactly these two lengths, so it needs no frame header.
const std::string kCallText = R"({"type":"method","name":"getAppURL","uid":1,"args":[]})";
const std::string kReplyText = R"({"result":"https://local/app","type":"success","uid":1})";

// Answers each method call with one fixed result, whatever its name. It hands its own address to
// the listener and to accepted connections as their delegate, so it must stay in place while they
// live.
class BenchBridge : public bw::bm::ipc::Listener::Delegate, public bw::bm::ipc::Connection::Delegate {
public:
    explicit BenchBridge(const std::string& name) { listener_ = bw::bm::ipc::Listener::create(name, this).second; }
    bool ListenerConnectionAccepted(bw::bm::ipc::Listener*, bw::bm::ipc::Connection* c) override {
        c->setDelegate(this);
        return true;
    }
    void ListenerClosed(bw::bm::ipc::Listener*, bw::bm::ipc::Connection*) override {}
    void ConnectionMessageArrived(bw::bm::ipc::Connection* c, const char* data, unsigned size) override {
        // With exceptions off, malformed text yields a discarded value, which is not an object and
        // so is dropped by the next check.
        const auto m = nlohmann::json::parse(std::string_view(data, size), nullptr, false);
        if (!m.is_object() || m.value("type", "") != "method") return;
        // The uid is copied from the request so that the page can match reply and call. The dump
        // sorts its keys, so for uid 1 the text equals kReplyText.
        const std::string reply =
            nlohmann::json{{"result", "https://local/app"}, {"type", "success"}, {"uid", m["uid"]}}.dump();
        c->send(reply.data(), static_cast<unsigned>(reply.size()));
    }
    void ConnectionClosed(bw::bm::ipc::Connection*) override {}

private:
    std::unique_ptr<bw::bm::ipc::Listener> listener_;
};

// One object plays all the handler roles, so what the browser reports ends up in fields that main
// can read.
class BenchClient : public cef::CefClient,
                    public cef::CefRequestHandler,
                    public cef::CefResourceRequestHandler,
                    public cef::CefDisplayHandler,
                    public cef::CefLifeSpanHandler {
public:
    explicit BenchClient(std::string page) : page_(std::move(page)) {}
    cef::CefRefPtr<cef::CefRequestHandler> GetRequestHandler() override { return this; }
    cef::CefRefPtr<cef::CefDisplayHandler> GetDisplayHandler() override { return this; }
    cef::CefRefPtr<cef::CefLifeSpanHandler> GetLifeSpanHandler() override { return this; }
    cef::CefRefPtr<cef::CefResourceRequestHandler> GetResourceRequestHandler(cef::CefRefPtr<cef::CefBrowser>,
                                                                             cef::CefRefPtr<cef::CefFrame>,
                                                                             cef::CefRefPtr<cef::CefRequest>, bool,
                                                                             bool, const cef::CefString&,
                                                                             bool&) override {
        return this;
    }
    cef::CefRefPtr<cef::CefResourceHandler> GetResourceHandler(cef::CefRefPtr<cef::CefBrowser>,
                                                               cef::CefRefPtr<cef::CefFrame>,
                                                               cef::CefRefPtr<cef::CefRequest> r) override {
        // Only the bench page comes from memory; null leaves any other address to the browser's
        // usual handling.
        if (r->GetURL().ToString() != "https://local/bench.html") return nullptr;
        return new cef::CefStreamResourceHandler("text/html",
                                                 cef::CefStreamReader::CreateForData(page_.data(), page_.size()));
    }
    bool OnConsoleMessage(cef::CefRefPtr<cef::CefBrowser>, int, const cef::CefString& message, const cef::CefString&,
                          int) override {
        const std::string& m = message.ToString();
        // The prefix is seven characters long, so "median 0.42" leaves "0.42" for the conversion.
        if (m.starts_with("median ")) median = std::stod(m.substr(7));
        if (m.starts_with("bench error")) {
            std::fprintf(stderr, "%s\n", m.c_str());
            // Ends main's wait at once instead of after the five-minute limit.
            failed = true;
        }
        // False lets the browser go on to log the message as usual.
        return false;
    }
    void OnAfterCreated(cef::CefRefPtr<cef::CefBrowser> b) override { browser = b; }
    void OnBeforeClose(cef::CefRefPtr<cef::CefBrowser>) override { closed = true; }

    // Negative means that no result has come; a measured median is 0 or more.
    double median = -1;
    bool failed = false;
    bool closed = false;
    cef::CefRefPtr<cef::CefBrowser> browser;

private:
    std::string page_;
    IMPLEMENT_REFCOUNTING(BenchClient);
};

class BenchApp : public cef::CefApp {
    IMPLEMENT_REFCOUNTING(BenchApp);
};

// For 1,000 samples this picks index 500, the upper of the two middle ones, as the page's script
// does. It needs at least one sample.
double benchMedian(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The same two texts over a socket pair with an echoing thread: microseconds per round trip.
double socketRoundTripMs(int calls) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return -1;
    std::thread echo([fd = sv[1], calls] {
        std::string buf(kCallText.size(), '\0');
        for (int i = 0; i < calls; ++i) {
            std::size_t got = 0;
            // A read may return part of the text, so the thread collects the full length before it
            // answers.
            while (got < buf.size()) {
                const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
                if (n <= 0) return;
                got += static_cast<std::size_t>(n);
            }
            if (::write(fd, kReplyText.data(), kReplyText.size()) < 0) return;
        }
    });
    // Single calls are timed, not the whole run, because the page's figure is also a median of
    // single calls.
    std::vector<double> times;
    std::string buf(kReplyText.size(), '\0');
    for (int i = 0; i < calls; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        if (::write(sv[0], kCallText.data(), kCallText.size()) < 0) break;
        std::size_t got = 0;
        while (got < buf.size()) {
            const ssize_t n = ::read(sv[0], buf.data() + got, buf.size() - got);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    // The echoing thread uses sv[1] until it ends, so the join comes before both descriptors are
    // closed.
    echo.join();
    ::close(sv[0]);
    ::close(sv[1]);
    return benchMedian(times);
}

// Handles messages on the calling thread until done() holds or the limit passes. done() is asked
// once more at the end, so a result that arrives with the deadline still counts.
bool benchPumpUntil(BW::Winsupport::WinRunLoop& loop, const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // A ticking thread keeps the wait short so that the deadline is seen.
    std::atomic<bool> stop{false};
    // Taken here because the ticking thread must post to the loop's thread, not to itself.
    const auto self = loop.ownerThread();
    std::thread tick([&] {
        while (!stop) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            // The message carries nothing; it only makes waitOnce return, about every 200 ms when
            // nothing else happens.
            bw::platform::postThreadMessage(self, bw::platform::WM_NULL, 0, 0);
        }
    });
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        loop.waitOnce();
        bw::platform::MSG msg;
        // One wake-up can stand for several queued messages, so the queue is emptied before the
        // next wait.
        while (bw::platform::peekMessage(&msg, nullptr, 0, 0, bw::platform::PM_REMOVE)) {
            // This loop replaces the run loop's own, so it has to call the filter itself; the
            // filter is where the browser gets its turn.
            loop.messageFilter(&msg);
            bw::platform::dispatchMessage(&msg);
        }
    }
    stop = true;
    // The thread refers to the local stop flag, so it must end before this function returns. That
    // can take one more sleep of 200 ms.
    tick.join();
    return done();
}

}  // namespace

// Printed for --help or -h, which starts nothing.
constexpr const char* kPageCallBenchUsage =
    "Usage: bm_bridge_page_bench HELPER\n"
    "Times a page's bridge call through headless Chromium and the browser helper program HELPER\n"
    "(bm_cef_helper), beside a plain Unix-socket ping-pong of the same texts; prints one JSON object.\n";

int main(int argc, char** argv) {
    if (bw::tools::toolHelpAsked(argc, argv)) return bw::tools::toolPrintHelp(kPageCallBenchUsage);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s HELPER\n", argv[0]);
        return 2;
    }
    ::unsetenv("DISPLAY");
    // The process id keeps the folders of simultaneous runs apart.
    const auto work = std::filesystem::temp_directory_path() / ("bm-page-bench-" + std::to_string(::getpid()));
    BW::Winsupport::WinRunLoop loop;
    loop.messageFilter = [](bw::platform::MSG*) {
        cef::CefDoMessageLoopWork();
        return 0u;
    };
    BenchBridge main("BrindleManagerBridge.Main"), ui("BrindleManagerBridge.UI");
    cef::CefSettings s;
    // With an external pump the browser does its work only when CefDoMessageLoopWork is called,
    // which the filter above does for each message.
    s.external_message_pump = 1;
    s.cache_path = (work / "profile").string();
    s.log_file = (work / "browser.log").string();
    s.browser_subprocess_path = argv[1];
    s.start_timeout_ms = 60000;
    cef::CefRefPtr<BenchApp> app = new BenchApp();
    if (!cef::CefInitialize(cef::CefMainArgs(), s, app.get(), nullptr)) {
        std::fprintf(stderr, "The browser did not start.\n");
        return 1;
    }
    // The first 100 calls are a warm-up and go untimed. The sort needs its comparison function,
    // since JavaScript otherwise orders numbers as text.
    const std::string page = R"(<!doctype html><script>
(async () => {
  const M = WebInterfaceMain;
  for (let i = 0; i < 100; ++i) await M.getAppURL();
  const times = [];
  for (let i = 0; i < )" + std::to_string(kPageCalls) +
                             R"(; ++i) {
    const t0 = performance.now();
    await M.getAppURL();
    times.push(performance.now() - t0);
  }
  times.sort((a, b) => a - b);
  console.log('median ' + times[times.length >> 1]);
})().catch((e) => console.log('bench error ' + e));
</script>)";
    cef::CefRefPtr<BenchClient> client = new BenchClient(page);
    cef::CefBrowserHost::CreateBrowser(cef::CefWindowInfo(), client.get(), "https://local/bench.html",
                                       cef::CefBrowserSettings(), nullptr, nullptr);
    // A failure also ends this wait with true, so the median is checked again below.
    const bool ok = benchPumpUntil(
        loop, [&] { return client->median >= 0 || client->failed; }, std::chrono::minutes(5));
    // Null when the browser was never created, in which case there is nothing to close.
    if (client->browser) {
        // Closing is only requested here; the pump has to run on until OnBeforeClose sets closed.
        client->browser->GetHost()->CloseBrowser(true);
        benchPumpUntil(
            loop, [&] { return client->closed; }, std::chrono::seconds(20));
    }
    cef::CefShutdown();
    std::error_code ec;
    // The error_code form does not throw, so a file that cannot be deleted does not cost the
    // result.
    std::filesystem::remove_all(work, ec);
    if (!ok || client->median < 0) {
        std::fprintf(stderr, "The page did not finish its calls.\n");
        return 1;
    }
    // Measured after the browser has shut down, so it does not compete for the processor. Both
    // figures are in milliseconds: 0.5 against 0.01 gives a ratio of 50.
    const double socketMs = socketRoundTripMs(kPageCalls);
    std::printf(
        "{\"bridge.page_call_ms\": {\"value\": %.4f, \"unit\": \"ms\", \"reference\": null, "
        "\"target\": 2, \"better\": \"lower\"}, "
        "\"bridge.page_call_vs_socket\": {\"value\": %.1f, \"unit\": \"x\", \"reference\": null}, "
        "\"bridge.page_socket_roundtrip_ms\": {\"value\": %.5f, \"unit\": \"ms\", \"reference\": null}}\n",
        client->median, client->median / socketMs, socketMs);
    return 0;
}
