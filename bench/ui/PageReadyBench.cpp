// From starting BrindleManager to the signed-in page showing the host list, beside the same
// Chromium opening about:blank. The whole system runs in a sandbox of its own, headless: the
// stand-in web program with the sample catalogue and the sample host, the deployment service as the
// user's local server. One start signs in through the page (DevTools input events); the five
// measured starts find the sign-in stored. The page tells its service when it shows the host list
// ("hosts-shown"), which gives the end time. argv: the release build folder, the samples folder.
// Prints one JSON object. BM_BENCH_KEEP_SANDBOX=1 keeps the sandbox with the programs' logs.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "BareChromium.h"
#include "DevToolsPage.h"
#include "cli/ToolUsage.h"
#include "platform/Process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr int kPageRounds = 5;

// Wall-clock time, because it is compared with the time_ms values another process writes to the
// request log; a steady clock's readings would not be a match for those.
std::int64_t pageBenchWallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A file that cannot be opened reads as an empty string, so a process that ends while /proc is
// being scanned does no harm.
std::string pageBenchRead(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Takes a copy to sort. Five values give index 2, the middle one; an even count would give the
// upper of the two middle ones. The list must not be empty.
double pageBenchMedian(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The times at which the page reported `event` to its service, in order.
std::vector<std::int64_t> pageEventTimes(const fs::path& log, const std::string& event) {
    std::vector<std::int64_t> times;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        // Parsed without exceptions: a line that is still being written comes back as a
        // non-object, is skipped, and is read whole on a later poll.
        const json request = json::parse(line, nullptr, false);
        if (!request.is_object() || request.value("path", "") != "/api/page-events") continue;
        // The body is JSON text inside the JSON line, hence the second parse. A line with path
        // /api/page-events, body {"event":"hosts-shown"} and time_ms 1200 adds 1200 for
        // "hosts-shown".
        if (json::parse(request.value("body", ""), nullptr, false).value("event", "") == event)
            times.push_back(request.value("time_ms", std::int64_t{0}));
    }
    return times;
}

// Starts a program that outlives the call. It leads a process group of its own, so killGroup can
// reach its children too; the environment entries are for this program alone.
bw::platform::Process pageBenchSpawn(const std::vector<std::string>& argv,
                                     std::map<std::string, std::optional<std::string>> environment = {}) {
    bw::platform::SpawnOptions opt;
    opt.argv = argv;
    opt.environment = std::move(environment);
    opt.stdoutMode = bw::platform::StdioMode::Null;
    opt.stderrMode = bw::platform::StdioMode::Null;
    opt.newProcessGroup = true;
    return bw::platform::Process::spawn(opt);
}

// Runs a program to its end and returns what wait() gives, 0 being success for the callers. Output
// is read to the end before waiting, since a program blocked on a full pipe would never exit.
int pageBenchRun(const std::vector<std::string>& argv, std::string* out = nullptr) {
    bw::platform::SpawnOptions opt;
    opt.argv = argv;
    opt.stdoutMode = out ? bw::platform::StdioMode::Pipe : bw::platform::StdioMode::Null;
    auto process = bw::platform::Process::spawn(opt);
    if (out) *out = process.readAllStdout();
    return process.wait();
}

// Processes whose command line names the sandbox (the browser, the service): ended by pid.
void pageBenchEndLeftovers(const fs::path& sandbox) {
    // The first round asks with SIGTERM, the next two use SIGKILL, with half a second after each.
    // It returns early once a scan finds nothing.
    for (int round = 0; round < 3; ++round) {
        bool any = false;
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string name = entry.path().filename().string();
            // Only folders with all-digit names in /proc are processes, which also keeps stoi from
            // throwing on the others.
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            const int pid = std::stoi(name);
            if (pid == ::getpid()) continue;
            std::string commandLine = pageBenchRead(entry.path() / "cmdline");
            // The arguments in cmdline are separated by zero bytes; spaces make it one readable
            // line.
            std::replace(commandLine.begin(), commandLine.end(), '\0', ' ');
            std::error_code ec;
            // The executable's path catches programs copied into the sandbox whose arguments do
            // not mention it. With the error code, a link that cannot be read gives an empty path
            // instead of an exception.
            const std::string exe = fs::read_symlink(entry.path() / "exe", ec).string();
            if (commandLine.find(sandbox.string()) == std::string::npos && exe.rfind(sandbox.string(), 0) != 0)
                continue;
            any = true;
            ::kill(pid, round == 0 ? SIGTERM : SIGKILL);
        }
        if (!any) return;
        std::this_thread::sleep_for(500ms);
    }
}

// Owns one sandbox and its web program. The constructor lays everything out and waits until the
// web program answers for a port; signIn() must then run once before pageReady(), which counts on
// the stored sign-in. The web program stays up across all starts, so its request log covers the
// whole run.
class PageReadyRun {
public:
    PageReadyRun(const fs::path& build, const fs::path& samples, const fs::path& work) : work_(work) {
        // The sandbox is this process's environment: what it starts inherits it.
        const fs::path home = work_ / "home";
        // These must be set before the first program is spawned, since children take a copy of the
        // environment as it is then.
        const std::map<std::string, fs::path> folders = {{"HOME", home},
                                                         {"XDG_CONFIG_HOME", home / ".config"},
                                                         {"XDG_DATA_HOME", home / ".local/share"},
                                                         {"XDG_CACHE_HOME", home / ".cache"},
                                                         {"XDG_STATE_HOME", home / ".local/state"},
                                                         {"BM_SYSTEM_ROOT", work_ / "root"},
                                                         {"BM_RUNTIME_DIR", work_ / "run"}};
        for (const auto& [name, folder] : folders) {
            fs::create_directories(folder);
            ::setenv(name.c_str(), folder.c_str(), 1);
        }
        fs::permissions(work_ / "run", fs::perms::owner_all);
        ::unsetenv("DISPLAY");
        programs_ = work_ / "root" / "opt" / "Brindle Works" / "Brindle Manager";
        fs::create_directories(programs_);
        const fs::path ui = build / "src/apps/BrindleManagerNext/BrindleManagerUI";
        // All five programs land side by side in one folder under the sandbox, whatever their
        // build folders. Running from there also lets the clean-up recognise them by executable
        // path.
        for (const fs::path& program :
             {build / "src/apps/BrindleManagerNext/BrindleManager/BrindleManager", ui / "BrindleManagerUI",
              ui / "bm_cef_helper", build / "src/apps/BWDeployment_Win2/BWDeployment2",
              build / "tools/webstandin/bm-webstandin"})
            fs::copy_file(program, programs_ / program.filename());
        // The deployment service as the user's local server.
        const fs::path registry = home / ".config/brindle-manager/registry/HKCU-64.json";
        fs::create_directories(registry.parent_path());
        // The innermost node holds the key's default value, the one with the empty name: the path
        // of the service program.
        json node = {
            {"values", {{"", {{"type", "REG_MULTI_SZ"}, {"data", {(programs_ / "BWDeployment2").string()}}}}}}};
        // Wraps the node from the inside out, so the list reads backwards: the result is Software,
        // Classes, CLSID, the identifier, then LocalServer32 holding the value.
        for (const char* key :
             {"LocalServer32", "{AB17F411-E431-4322-A371-D115F3B660CF}", "CLSID", "Classes", "Software"})
            node = {{"keys", {{key, node}}}};
        // The temporary stream closes at the end of the statement, so the file is complete before
        // any program reads it.
        std::ofstream(registry) << node.dump();
        // The browser, with a DevTools port for the one sign-in.
        std::ofstream(work_ / "browser")
            << "#!/bin/sh\nexec chromium-headless-shell \"$@\" --remote-debugging-port=0\n";
        // The script must be executable, because it is started in place of the browser. It passes
        // its arguments on and adds port 0, which lets Chromium choose a free port and write it to
        // DevToolsActivePort, the file findProfile() looks for.
        fs::permissions(work_ / "browser", fs::perms::owner_all);

        const std::string standIn = (programs_ / "bm-webstandin").string();
        // Both set-up commands must finish with 0 before the server is started on the same
        // catalogue folder.
        if (pageBenchRun({standIn, "sample-host"}) != 0 ||
            pageBenchRun(
                {standIn, "seed", "--catalogue", (work_ / "catalogue").string(), "--samples", samples.string()}) != 0)
            throw std::runtime_error("the sandbox could not be laid out");
        standIn_ = pageBenchSpawn({standIn, "--catalogue", (work_ / "catalogue").string(), "--password-file",
                                   (work_ / "password").string(), "--port-file", (work_ / "port").string(), "--log",
                                   log().string()});
        const auto deadline = Clock::now() + 30s;
        // The port file appearing is the sign that the server is up, as its port is not known
        // beforehand.
        while (!fs::exists(work_ / "port")) {
            if (Clock::now() > deadline) throw std::runtime_error("the stand-in did not start");
            std::this_thread::sleep_for(20ms);
        }
        origin_ = "http://127.0.0.1:" + std::to_string(std::stoi(pageBenchRead(work_ / "port")));
    }

    // The web program is ended and reaped first, then whatever else still belongs to the sandbox.
    // This does not run when the constructor throws, which is why main sweeps once more.
    ~PageReadyRun() {
        standIn_.terminate(SIGTERM);
        standIn_.wait();
        pageBenchEndLeftovers(work_);
    }

    fs::path log() const { return work_ / "requests.jsonl"; }

    bw::platform::Process startCore() {
        return pageBenchSpawn({(programs_ / "BrindleManager").string()},
                              {{"BM_SERVER_ORIGIN", origin_}, {"BM_BROWSER_PATH", (work_ / "browser").string()}});
    }

    // Gives the program 60 seconds to stop by itself before its group is killed, and reaps it
    // either way.
    void endCore(bw::platform::Process& core) {
        core.terminate(SIGTERM);
        if (!core.waitFor(60s)) core.killGroup(SIGKILL);
        core.wait();
        // The browser goes with the user-interface program; what is left of it is ended here.
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::string commandLine = pageBenchRead(entry.path() / "cmdline");
            // Both texts must match: "chromium" spares the web program, which the next start
            // needs, and the sandbox path spares browsers that belong to someone else.
            if (commandLine.find("chromium") != std::string::npos &&
                commandLine.find(work_.string()) != std::string::npos)
                ::kill(std::stoi(name), SIGKILL);
        }
    }

    // The first start: sign in with the demo account through the page.
    void signIn() {
        // Nothing is measured here. The stored sign-in this leaves behind is what lets later
        // starts go straight to the host list.
        auto core = startCore();
        const auto deadline = Clock::now() + 120s;
        while (pageEventTimes(log(), "signin-shown").empty()) {
            if (Clock::now() > deadline) throw std::runtime_error("the sign-in page did not show");
            std::this_thread::sleep_for(50ms);
        }
        // The slash after the origin matters: without it a port 4187 would also match an address
        // on port 41873.
        auto page = bw::test::DevToolsPage::open(
            findProfile(), [&](const std::string& url) { return url.rfind(origin_ + "/", 0) == 0; }, 60s);
        std::string password = pageBenchRead(work_ / "password");
        while (!password.empty() && password.back() == '\n') password.pop_back();
        page->type("#email", "demo@brindle.example");
        page->type("#password", password);
        page->click("#signin");
        if (!page->waitFor("document.querySelector('#hostbar .hostchip.active')", 120s))
            throw std::runtime_error("the signed-in page did not show the host: " + page->text());
        // The DevTools connection is let go before the browser at its other end is ended.
        page.reset();
        endCore(core);
    }

    // One measured start: milliseconds from the start to the host list shown.
    double pageReady() {
        // The log keeps the events of earlier starts, so this count marks where the new ones
        // begin. With one event already there, the loop waits for a second and times[1] is this
        // start's.
        const std::size_t before = pageEventTimes(log(), "hosts-shown").size();
        const std::int64_t started = pageBenchWallMs();
        auto core = startCore();
        const auto deadline = Clock::now() + 120s;
        std::vector<std::int64_t> times;
        // The 10 ms between polls does not enter the result, because the end time is the one in
        // the log.
        while ((times = pageEventTimes(log(), "hosts-shown")).size() <= before) {
            if (Clock::now() > deadline) throw std::runtime_error("the host list did not show");
            std::this_thread::sleep_for(10ms);
        }
        endCore(core);
        // Where the time went, on standard error: when each request of this start reached the service.
        std::ifstream in(log());
        std::string milestones;
        for (std::string line; std::getline(in, line);) {
            const json request = json::parse(line, nullptr, false);
            const auto at = request.is_object() ? request.value("time_ms", std::int64_t{0}) : 0;
            // Keeps the requests between the start and the host list. With a start at 1000, a
            // request at 1250 prints as +250.
            if (at < started || at > times[before]) continue;
            milestones += " " + request.value("method", "") + " " + request.value("path", "") + " +" +
                          std::to_string(at - started);
        }
        std::fprintf(stderr, "page-ready round:%s\n", milestones.c_str());
        return static_cast<double>(times[before] - started);
    }

private:
    // The browser's profile folder, found by its DevTools port file.
    fs::path findProfile() const {
        // Each try walks the home folder afresh, since the browser creates its profile while this
        // is waiting. The folder that holds the port file is the profile.
        const auto deadline = Clock::now() + 60s;
        for (;;) {
            for (auto it = fs::recursive_directory_iterator(work_ / "home"); it != fs::recursive_directory_iterator();
                 ++it) {
                if (it->path().filename() == "DevToolsActivePort") return it->path().parent_path();
            }
            if (Clock::now() > deadline) throw std::runtime_error("the browser opened no DevTools port");
            std::this_thread::sleep_for(50ms);
        }
    }

    // Everything the run writes lies under this folder, and its path is also how leftover
    // processes are found.
    fs::path work_;
    fs::path programs_;
    std::string origin_;
    bw::platform::Process standIn_;
};

}  // namespace

// Printed for --help or -h, which starts nothing.
constexpr const char* kPageReadyBenchUsage =
    "Usage: bm_page_ready_bench RELEASE_BUILD_FOLDER SAMPLES_FOLDER\n"
    "Times starting BrindleManager to the signed-in page showing the host list, in a sandbox of its\n"
    "own, headless, beside Chromium opening about:blank; prints one JSON object.\n"
    "BM_BENCH_KEEP_SANDBOX=1 keeps the sandbox with the programs' logs.\n";

int main(int argc, char** argv) {
    if (bw::tools::toolHelpAsked(argc, argv)) return bw::tools::toolPrintHelp(kPageReadyBenchUsage);
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s RELEASE_BUILD_FOLDER SAMPLES_FOLDER\n", argv[0]);
        return 2;
    }
    // mkdtemp writes the final name over the six X characters, so this must be a writable array
    // and not a string literal.
    char pattern[] = "/tmp/bm-bench-page-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const fs::path work = pattern;
    std::vector<double> ready, blank;
    int code = 0;
    try {
        // Declared inside the try block, so its destructor has ended the programs before the
        // sandbox is kept or deleted below.
        PageReadyRun run(argv[1], argv[2], work);
        run.signIn();
        // The two kinds of start take turns, so a change in the machine's load falls on both. Each
        // blank start gets a new profile folder, while the measured ones share the signed-in home.
        for (int i = 0; i < kPageRounds; ++i) {
            blank.push_back(bw::bench::chromiumStartToLoad(work / ("blank" + std::to_string(i)), "about:blank"));
            ready.push_back(run.pageReady());
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "page-ready bench: %s\n", e.what());
        code = 1;
    }
    pageBenchEndLeftovers(work);
    // Kept on request: the programs' logs show where a start spent its time.
    if (const char* keep = std::getenv("BM_BENCH_KEEP_SANDBOX"); keep != nullptr && *keep == '1') {
        std::fprintf(stderr, "page-ready bench: the sandbox is kept in %s\n", work.c_str());
    } else {
        // With an error code, a failed deletion neither throws nor changes the exit code.
        std::error_code ec;
        fs::remove_all(work, ec);
    }
    // Leaves only after the clean-up. Past this point all rounds succeeded, so neither list is
    // empty for the median.
    if (code != 0) return code;
    const double readyMs = pageBenchMedian(ready), blankMs = pageBenchMedian(blank);
    // The ratio is the ready time over the blank time, so 900 ms against 600 ms gives 1.5. The
    // target is only printed: missing it still returns 0.
    const json out = {{"ui.page_ready_ms", {{"value", readyMs}, {"unit", "ms"}, {"reference", blankMs}}},
                      {"ui.browser_blank_ms", {{"value", blankMs}, {"unit", "ms"}}},
                      {"ui.page_ready_vs_blank",
                       {{"value", readyMs / blankMs}, {"unit", "ratio"}, {"target", 1.5}, {"better", "lower"}}}};
    std::printf("%s\n", out.dump().c_str());
    return 0;
}
