// Start of the user-interface program to its first page shown (headless): from the process's start
// until the loading page's first bridge call reaches a stand-in core program in this process.
// Beside it, bare chromium-headless-shell from its start to the load of a data: page over its
// DevTools pipe. argv[1]: the BrindleManagerUI program. Prints one JSON object.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "BareChromium.h"
#include "cli/ToolUsage.h"
#include "ipc/Connection.h"
#include "ipc/Listener.h"
#include "platform/MessageQueue.h"
#include "platform/Process.h"
#include "winsupport/WinRunLoop.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

constexpr int kRounds = 5;

// Accepts connections on one endpoint; notes when the first bridge method arrives.
class Endpoint : public bw::bm::ipc::Listener::Delegate, public bw::bm::ipc::Connection::Delegate {
public:
    explicit Endpoint(const std::string& name) { listener_ = bw::bm::ipc::Listener::create(name, this).second; }
    bool ListenerConnectionAccepted(bw::bm::ipc::Listener*, bw::bm::ipc::Connection* c) override {
        c->setDelegate(this);
        return true;
    }
    void ListenerClosed(bw::bm::ipc::Listener*, bw::bm::ipc::Connection*) override {}
    void ConnectionMessageArrived(bw::bm::ipc::Connection*, const char* data, unsigned size) override {
        const auto m = json::parse(std::string_view(data, size), nullptr, false);
        if (m.is_object() && m.value("type", "") == "method" && !firstCall) firstCall = Clock::now();
    }
    void ConnectionClosed(bw::bm::ipc::Connection*) override {}
    std::optional<Clock::time_point> firstCall;

private:
    std::unique_ptr<bw::bm::ipc::Listener> listener_;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double uiStartToFirstPage(const std::string& program, const fs::path& work, int round) {
    const fs::path home = work / ("ui" + std::to_string(round));
    fs::create_directories(home / "run");
    BW::Winsupport::WinRunLoop loop;
    // The endpoints live under this process's runtime folder, which the program inherits.
    ::setenv("BM_RUNTIME_DIR", (home / "run").c_str(), 1);
    Endpoint tray("BrindleManager.TrayAgent");
    Endpoint main("BrindleManagerBridge.Main");
    bw::platform::SpawnOptions opt;
    opt.argv = {program, "--loggroup", (home / "logs").string()};
    opt.environment = {{"HOME", home.string()},
                       {"XDG_DATA_HOME", (home / "data").string()},
                       {"XDG_CONFIG_HOME", (home / "config").string()},
                       {"XDG_STATE_HOME", (home / "state").string()},
                       {"XDG_CACHE_HOME", (home / "cache").string()},
                       {"DISPLAY", std::nullopt}};
    opt.stdoutMode = bw::platform::StdioMode::Null;
    opt.stderrMode = bw::platform::StdioMode::Null;
    opt.newProcessGroup = true;
    const auto start = Clock::now();
    auto ui = bw::platform::Process::spawn(opt);
    const auto deadline = start + std::chrono::seconds(60);
    // Wakes the loop now and then so that the deadline is seen without other traffic.
    std::atomic<bool> done{false};
    const auto self = loop.ownerThread();
    std::thread ticker([&] {
        while (!done) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            bw::platform::postThreadMessage(self, bw::platform::WM_NULL, 0, 0);
        }
    });
    while (!main.firstCall && Clock::now() < deadline) {
        loop.waitOnce();
        bw::platform::MSG msg;
        while (bw::platform::peekMessage(&msg, nullptr, 0, 0, bw::platform::PM_REMOVE))
            bw::platform::dispatchMessage(&msg);
    }
    done = true;
    ticker.join();
    ui.terminate(SIGTERM);
    if (!ui.waitFor(std::chrono::seconds(30))) ui.killGroup(SIGKILL);
    ui.wait();
    if (!main.firstCall) throw std::runtime_error("the loading page made no bridge call in time");
    return std::chrono::duration<double, std::milli>(*main.firstCall - start).count();
}

}  // namespace

// Printed for --help or -h, which starts nothing.
constexpr const char* kUiStartBenchUsage =
    "Usage: bm_ui_start_bench BRINDLEMANAGERUI\n"
    "Times the start of the user-interface program BRINDLEMANAGERUI to its first page shown\n"
    "(headless), beside bare chromium-headless-shell loading a data: page; prints one JSON object.\n";

int main(int argc, char** argv) {
    if (bw::tools::toolHelpAsked(argc, argv)) return bw::tools::toolPrintHelp(kUiStartBenchUsage);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s BrindleManagerUI\n", argv[0]);
        return 2;
    }
    char tmpl[] = "/tmp/bm-bench-ui-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    const fs::path work = tmpl;
    std::vector<double> ui, bare;
    try {
        for (int i = 0; i < kRounds; ++i) {
            bare.push_back(
                bw::bench::chromiumStartToLoad(work / ("chromium" + std::to_string(i)),
                                               "data:text/html,<!doctype html><title>t</title><p>loaded</p>"));
            ui.push_back(uiStartToFirstPage(argv[1], work, i));
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ui bench: %s\n", e.what());
        std::error_code ec;
        fs::remove_all(work, ec);
        return 1;
    }
    std::error_code ec;
    fs::remove_all(work, ec);
    const json out = {
        {"ui.start_to_first_page_vs_browser", {{"value", median(ui)}, {"unit", "ms"}, {"reference", median(bare)}}}};
    std::printf("%s\n", out.dump().c_str());
    return 0;
}
