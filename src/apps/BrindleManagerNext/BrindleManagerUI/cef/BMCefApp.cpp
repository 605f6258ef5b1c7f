/*
 * Configures and starts the embedded browser, feeds its message pump and creates the browser
 * window. A static start step builds the settings, publishes one process-wide instance and hands
 * it to the browser layer, which then calls back for switches, child launches and pump work. Pump
 * requests are held back until the application window has been shown, and after that they are
 * posted to the UI thread. Browser creation can be split in two, first the window without a page
 * and later the page itself. Page events go to the client object created here, while this class
 * keeps the reference used for resizing and closing.
 */
#include "BrindleManagerNext/BrindleManagerUI/cef/BMCefApp.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <stdexcept>

#include "BrindleManagerNext/BrindleManagerUI/UIApplication.h"
#include "BrindleManagerNext/BrindleManagerUI/UIOptions.h"
#include "BrindleManagerNext/BrindleManagerUI/cef/BMCefClient.h"
#include "bmcore/config/Configuration.h"
#include "bmcore/config/MtDispatch.h"
#include "bmcore/config/StandardFolders.h"
#include "bmcore/logging/Log.h"
#include "platform/Process.h"

namespace bw::bm::cef {

namespace cefl = bw::bmcef;

namespace {

// Holds no reference: the reference-counted object takes itself out in its destructor. It is
// atomic because the instance can be looked up from more than one thread.
std::atomic<BMCefApp*> gInstance{nullptr};

constexpr const char* kDefaultVersion = "4.2.6";

}  // namespace

cefl::CefString helperExecutablePath() {
    // A static's initialiser that throws leaves the static unset, so a failed lookup is tried
    // again on the next call and only a successful one is kept.
    static const std::string path = [] {
        std::filesystem::path exe;
        try {
            exe = platform::currentExecutablePath();
        } catch (const std::exception&) {}
        // An exception from the lookup and an empty result both arrive here as an empty path, so
        // callers see one error for either.
        if (exe.empty()) throw std::runtime_error("Fatal: cannot retrieve the executable path");
        return (exe.parent_path() / "bm_cef_helper").string();
    }();
    return path;
}

void resizeBrowserToParent(CefRefPtr<cefl::CefBrowser> browser) {
    if (!browser) return;
    // The layer fits the browser's window to the client area of the window it was put in.
    browser->GetHost()->WasResized();
    // Gives the browser a turn right away, so the new size need not wait for the next scheduled
    // pump call. This runs browser work inside the caller, so it belongs on the UI thread.
    cefl::CefDoMessageLoopWork();
}

// disableGpu_ searches the member, not the parameter, which has been moved from by then. This
// relies on arguments_ being declared before disableGpu_ in the class. Only the exact text
// "--disable-gpu" counts.
BMCefApp::BMCefApp(std::vector<std::string> arguments, std::shared_ptr<Configuration> configuration)
        : arguments_(std::move(arguments)),
          configuration_(std::move(configuration)),
          disableGpu_(std::find(arguments_.begin(), arguments_.end(), "--disable-gpu") != arguments_.end()) {
    // Without an application object the window counts as not shown, which keeps the pump on hold.
    windowShown = [] {
        const UIApplication* app = UIApplication::instance();
        return app != nullptr && app->windowShown();
    };
    postToUI = [](std::function<void()> work) { dispatchToUIThread(std::move(work)); };
}

BMCefApp::~BMCefApp() {
    BMCefApp* self = this;
    // Clears the global only if it still points to this object, so destroying an older instance
    // cannot wipe out a newer one. The exchange needs a variable it can write to, hence the local
    // copy of this.
    gInstance.compare_exchange_strong(self, nullptr);
}

BMCefApp* BMCefApp::instance() noexcept { return gInstance.load(); }

cefl::CefSettings BMCefApp::buildSettings(const std::vector<std::string>& arguments,
                                          const Configuration* configuration) {
    cefl::CefSettings settings;
    settings.browser_subprocess_path = helperExecutablePath();
    std::string version = kDefaultVersion;
    // The default version serves both a null configuration and a missing key, so the user agent
    // product always has a version after the slash.
    if (configuration != nullptr) version = configuration->find("application.version").value_or(kDefaultVersion);
    settings.user_agent_product = "BrindleManager/" + version;
    settings.cache_path = cefCacheFolder().string();
    settings.persist_session_cookies = 1;
    handleRemoteDebuggingPortSetting(settings, configuration);
    // Chromium's own sandbox stays on unless the layer must turn it off (it refuses root).
    settings.no_sandbox = 1;
    // With the external pump on and the browser's own loop thread off, the browser does its
    // main-thread work only inside CefDoMessageLoopWork. It asks for those calls through
    // OnScheduleMessagePumpWork.
    settings.external_message_pump = 1;
    settings.multi_threaded_message_loop = 0;
    settings.log_severity = logSeverity(arguments);
    if (const UIApplication* app = UIApplication::instance())
        settings.log_file = (app->logGroupFolder().path / "UI" / "browser.bwlog").string();
    return settings;
}

bool BMCefApp::start(const std::vector<std::string>& arguments, std::shared_ptr<Configuration> configuration) {
    // Must come before the next line, which moves the configuration away.
    const cefl::CefSettings settings = buildSettings(arguments, configuration.get());
    CefRefPtr<BMCefApp> app = new BMCefApp(arguments, std::move(configuration));
    // Published before CefInitialize, because the browser layer may call back into this object
    // during initialisation, and the pump task does nothing while instance() is null. If
    // initialisation fails, dropping the last reference runs the destructor, which clears the
    // pointer again.
    gInstance.store(app.get());
    if (!cefl::CefInitialize(cefl::CefMainArgs(), settings, app, nullptr)) {
        LOG(error) << "CefInitialize failed, exiting.";
        return false;
    }
    // The global cookie manager is usable only once initialisation has succeeded. The visit runs
    // asynchronously, so start does not wait for it.
    cefl::CefCookieManager::GetGlobalManager(nullptr)->VisitAllCookies(new CookieSanitizer());
    return true;
}

void BMCefApp::handleRemoteDebuggingPortSetting(cefl::CefSettings& settings, const Configuration* configuration,
                                                bool debugBuild) {
    // Nothing thrown while the port is read gets out: a missing or malformed value leaves the
    // settings as they were and startup goes on.
    try {
        if (configuration == nullptr) return;
        const auto port = configuration->getInteger("localwebcontent.remote-debugging-port");
        if (!debugBuild) {
            // An open port would give any local program the page and its bridge objects.
            LOG(info) << "Remote debugging port " << port << " is ignored in release builds.";
            return;
        }
        settings.remote_debugging_port = static_cast<int>(port);
        LOG(debug) << "Remote debugging port is " << port;
    } catch (...) {}
}

// Builds a comma-separated list that always begins with the local origin. The server's origin is
// added only if its URL parses, with trailing slashes removed so that it has the same form as the
// first entry. An origin that itself contains a comma is left out, since it would read as two
// entries.
std::string BMCefApp::bridgeOrigins(const Configuration* configuration) {
    std::string origins = "https://local";
    if (configuration == nullptr) return origins;
    const auto server = configuration->find("serverorigin.default");
    if (!server) return origins;
    cefl::CefURLParts parts;
    if (cefl::CefParseURL(*server, parts) && !parts.origin.empty()) {
        std::string origin = parts.origin.ToString();
        while (!origin.empty() && origin.back() == '/') origin.pop_back();
        if (origin.find(',') == std::string::npos) origins += "," + origin;
    }
    return origins;
}

int BMCefApp::logSeverity(const std::vector<std::string>& arguments) {
    static const std::map<std::string, int> kSeverities = {
        {"default", cefl::LOGSEVERITY_DEFAULT}, {"verbose", cefl::LOGSEVERITY_VERBOSE},
        {"debug", cefl::LOGSEVERITY_DEBUG},     {"info", cefl::LOGSEVERITY_INFO},
        {"warning", cefl::LOGSEVERITY_WARNING}, {"error", cefl::LOGSEVERITY_ERROR},
        {"fatal", cefl::LOGSEVERITY_FATAL},     {"disable", cefl::LOGSEVERITY_DISABLE}};
    try {
        const auto options = parseUICommandLine(arguments);
        // No option at all gives Info silently; the warning below is for arguments that fail to
        // parse and for unknown names.
        if (!options.count("loglevel")) return cefl::LOGSEVERITY_INFO;
        std::string name = options["loglevel"].as<std::string>();
        // Makes the lookup ignore case, so "WARNING" finds "warning". The unsigned char parameter
        // matters because std::tolower is undefined for negative values.
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        const auto it = kSeverities.find(name);
        if (it == kSeverities.end()) throw std::runtime_error("Unknown Loglevel:" + name);
        return it->second;
    } catch (const std::exception& e) {
        LOG(warning) << "Loglevel defaults to Info. Exception=" << e.what();
        return cefl::LOGSEVERITY_INFO;
    }
}

void BMCefApp::OnBeforeCommandLineProcessing(const cefl::CefString&, CefRefPtr<cefl::CefCommandLine> commandLine) {
    if (disableGpu_) {
        commandLine->AppendSwitch("disable-gpu");
        commandLine->AppendSwitch("disable-gpu-compositing");
    }
    for (const char* name : {"use-mock-keychain", "drag-drop-disabled", "load-drops-disabled"})
        commandLine->AppendSwitch(name);
    const std::string port = commandLine->GetSwitchValue("remote-debugging-port").ToString();
    // Chromium turns away debugging connections from web origins that are not allowed. With port
    // 9000 this admits the page served from port 9000 on localhost; a list given by the user is
    // left alone.
    if (!port.empty() && !commandLine->HasSwitch("remote-allow-origins"))
        commandLine->AppendSwitchWithValue("remote-allow-origins", "http://localhost:" + port);
}

void BMCefApp::OnBeforeChildProcessLaunch(CefRefPtr<cefl::CefCommandLine> commandLine) {
    // The helper is a separate process, so the list travels on its command line. It is built anew
    // at each launch.
    commandLine->AppendSwitchWithValue("bm-bridge-origins", bridgeOrigins(configuration_.get()));
}

void BMCefApp::OnScheduleMessagePumpWork(long long) {
    // The hold starts on and is released once. The request that finds the window shown only clears
    // the flag and returns; the next one is the first to be posted.
    if (pumpOnHold_.load()) {
        // Until the window is shown the UI loop's own calls drive the browser.
        if (windowShown && windowShown()) pumpOnHold_.store(false);
        return;
    }
    if (postToUI)
        postToUI([] {
            // Checked when the task runs, not when it is posted, since the instance may be gone by
            // then.
            if (BMCefApp::instance() != nullptr) cefl::CefDoMessageLoopWork();
        });
}

void BMCefApp::OnBrowserProcessEnded(const cefl::CefString&) {
    // The layer has logged how it ended.
    if (UIApplication* app = UIApplication::instance()) app->onBrowserProcessEnded();
}

void BMCefApp::createBrowser(bool holdPage) {
    if (!configuration_) throw std::runtime_error("Failed to create CEF Browser");
    // Read before anything changes, so a missing key throws with the client and the held state
    // untouched.
    const std::string url = configuration_->getString("localwebcontent.default");
    // Second half of a held start: createBrowser(true) followed by createBrowser(false) loads the
    // page in the existing browser instead of making another. Clearing pageHeld_ means this path
    // is taken once per held browser.
    if (client_ && pageHeld_ && !holdPage) {
        pageHeld_ = false;
        LOG(info) << "Loading the browser's page";
        client_->loadStartPage(url);
        return;
    }
    LOG(info) << (holdPage ? "Creating browser; its page loads once the core program is reached" : "Creating browser");
    client_ = new BMCefClient();
    pageHeld_ = holdPage;
    cefl::CefWindowInfo info;
    if (windowInfo) info = windowInfo();
    // Creation is asynchronous: success here means the request was accepted, and the browser
    // itself arrives later in the client's OnAfterCreated. A held browser starts with an empty
    // URL.
    if (!cefl::CefBrowserHost::CreateBrowser(info, client_.get(), holdPage ? std::string() : url,
                                             cefl::CefBrowserSettings(), nullptr, nullptr))
        throw std::runtime_error("Failed to create CEF Browser");
}

void BMCefApp::resizeBrowsers() {
    if (!client_) return;
    for (const auto& browser : client_->browsers()) resizeBrowserToParent(browser);
}

void BMCefApp::closeBrowsers(bool force) {
    if (client_) client_->closeBrowsers(force);
}

// Matches by prefix, so a name with a suffix after "remember_web" is found too. Returning true
// moves on to the next cookie, and leaving the last parameter untouched keeps the cookie.
bool CookieSanitizer::Visit(const cefl::CefCookie& cookie, int, int, bool&) {
    // Logs are uploaded: the value never goes there.
    if (cookie.name.ToString().starts_with("remember_web"))
        LOG(info) << "Found remember_web cookie. "
                  << " (" << cookie.domain << ") " << cookie.name;
    return true;
}

}  // namespace bw::bm::cef
