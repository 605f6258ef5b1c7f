/*
 * Turns the process environment and the settings into the program, switches and profile
 * preferences that Chromium starts with. currentLaunchEnvironment reads the variables once, and
 * the decisions after it work on that copy, so they can be made for a hand-built environment too.
 * runsHeadless is the central choice: it picks the default program, the set of window switches and
 * whether the screen's DPI is asked for at all. disablePasswordOffers stands apart, as it changes
 * a file in the profile.
 */
#include "bmcef/ChromiumCommandLine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iterator>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/FileIo.h"
#include "common/UniqueFd.h"
#include "platform/windowing/Windowing.h"

namespace bw::bmcef::detail {

namespace {

// Keeps unset (nullopt) apart from set but empty. The text is copied because a later change of the
// environment may invalidate getenv's pointer.
std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

}  // namespace

LaunchEnvironment currentLaunchEnvironment() {
    LaunchEnvironment e;
    e.browserPath = env("BM_BROWSER_PATH");
    e.display = env("DISPLAY");
    e.headless = env("BM_BROWSER_HEADLESS");
    e.startSeconds = env("BM_BROWSER_START_SECONDS");
    e.asRoot = ::geteuid() == 0;
    unsigned dpiX = 0, dpiY = 0;
    // display and headless must be filled in before this line, because runsHeadless reads them; a
    // headless run then never asks for a screen. GDK_SCALE counts by being set, whatever its
    // value.
    if (env("GDK_SCALE") && !runsHeadless(e) && bw::platform::getScreenDpi(&dpiX, &dpiY) && dpiX > 0)
        e.fixedScaleDpi = dpiX;
    return e;
}

bool runsHeadless(const LaunchEnvironment& e) {
    // A missing or empty DISPLAY forces headless, and no value of the other variable can undo
    // that. With a display, only the exact text "1" does.
    return !e.display || e.display->empty() || (e.headless && *e.headless == "1");
}

std::chrono::milliseconds startBound(const CefSettings& settings, const LaunchEnvironment& e) {
    // At most four digits keep stoi from overflowing, and the digit test rules out signs, spaces
    // and units. "90" gives 90 seconds; "0", "3601" and "90s" fall back to the settings.
    if (e.startSeconds && !e.startSeconds->empty() && e.startSeconds->size() <= 4 &&
        e.startSeconds->find_first_not_of("0123456789") == std::string::npos) {
        const int seconds = std::stoi(*e.startSeconds);
        if (seconds >= 1 && seconds <= 3600) return std::chrono::seconds(seconds);
    }
    return std::chrono::milliseconds(settings.start_timeout_ms);
}

std::string browserProgram(const LaunchEnvironment& e) {
    if (e.browserPath && !e.browserPath->empty()) return *e.browserPath;
    return runsHeadless(e) ? "chromium-headless-shell" : "chromium";
}

std::optional<int> chromiumLogLevel(int severity) {
    switch (severity) {
        case LOGSEVERITY_VERBOSE:
        // Verbose and info share level 0; addLayerSwitches tells them apart by adding "v" for
        // verbose.
        case LOGSEVERITY_INFO: return 0;
        case LOGSEVERITY_WARNING: return 1;
        case LOGSEVERITY_ERROR: return 2;
        case LOGSEVERITY_FATAL: return 3;
        default: return std::nullopt;
    }
}

void disablePasswordOffers(const std::string& profileDir) {
    namespace fs = std::filesystem;
    const fs::path folder = fs::path(profileDir) / "Default";
    const fs::path file = folder / "Preferences";
    nlohmann::json preferences = nlohmann::json::object();
    if (std::ifstream in(file, std::ios::binary); in) {
        // Parsing without exceptions gives a discarded value for broken JSON. That is no object,
        // so the file is left untouched. A missing file starts from the empty object and gets
        // created.
        preferences = nlohmann::json::parse(std::istreambuf_iterator<char>(in), {}, nullptr, false);
        if (!preferences.is_object()) return;
    }
    // A missing key counts as true, Chromium's offer being on, so it is written. When both are
    // already false the file is not rewritten.
    if (preferences.value("credentials_enable_service", true) == false &&
        preferences.value("credentials_enable_autosignin", true) == false)
        return;
    preferences["credentials_enable_service"] = false;
    preferences["credentials_enable_autosignin"] = false;
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all);
    const bw::bm::utils::UniqueFd folderFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The replacement works relative to the opened folder and reports an errno value, 0 for
    // success. A folder that could not be opened goes through the same throw with its own errno.
    const int error =
        folderFd ? bw::bm::utils::replaceFileAt(folderFd.get(), file.filename().string(), preferences.dump(), 0600)
                 : errno;
    if (error != 0) throw std::system_error(error, std::generic_category(), "Cannot write " + file.string());
}

void addLayerSwitches(CefCommandLine& cmd, const CefSettings& s, const std::string& profileDir,
                      const LaunchEnvironment& e) {
    cmd.SetProgram(browserProgram(e));
    cmd.AppendSwitch("remote-debugging-pipe");
    cmd.AppendSwitchWithValue("user-data-dir", profileDir);
    for (const char* sw : {"no-first-run", "disable-background-networking", "disable-component-update", "disable-sync"})
        cmd.AppendSwitch(sw);
    cmd.AppendSwitchWithValue("password-store", "basic");
    if (runsHeadless(e)) {
        cmd.AppendSwitch("headless");
    } else {
        cmd.AppendSwitchWithValue("app", kHostPageUrl);
        cmd.AppendSwitchWithValue("ozone-platform", "x11");
        cmd.AppendSwitchWithValue("class", "BrindleManagerBrowser");
        if (e.fixedScaleDpi) {
            std::ostringstream scale;
            scale.imbue(std::locale::classic());
            // The classic locale keeps the decimal point a dot whatever locale the program uses.
            // 96 DPI is scale 1, so 120 gives "1.25" and 192 gives "2".
            scale << std::setprecision(6) << *e.fixedScaleDpi / 96.0;
            cmd.AppendSwitchWithValue("force-device-scale-factor", scale.str());
        }
    }
    // Chromium's sandbox refuses to run as root; elsewhere it stays on whatever no_sandbox says.
    if (e.asRoot) cmd.AppendSwitch("no-sandbox");
    // Logging needs both a file and a severity other than disabled. A severity without a Chromium
    // level still turns logging on, just without "log-level".
    if (!s.log_file.empty() && s.log_severity != LOGSEVERITY_DISABLE) {
        cmd.AppendSwitchWithValue("enable-logging", "stderr");
        if (auto level = chromiumLogLevel(s.log_severity))
            cmd.AppendSwitchWithValue("log-level", std::to_string(*level));
        if (s.log_severity == LOGSEVERITY_VERBOSE) cmd.AppendSwitchWithValue("v", "1");
    }
    // The port comes in addition to the pipe, which is always requested; zero or less adds no
    // switch.
    if (s.remote_debugging_port > 0)
        cmd.AppendSwitchWithValue("remote-debugging-port", std::to_string(s.remote_debugging_port));
}

}  // namespace bw::bmcef::detail
