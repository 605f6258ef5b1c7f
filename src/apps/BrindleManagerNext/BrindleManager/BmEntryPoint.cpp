#include "BrindleManagerNext/BrindleManager/BmEntryPoint.h"

#include <signal.h>

#include <nlohmann/json.hpp>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "BrindleManagerNext/BrindleManager/TrayAgentAppWin.h"
#include "bmcore/app/BmCoreApp.h"
#include "bmcore/app/PackageDelivery.h"
#include "bmcore/app/TraySettingsFile.h"
#include "bmcore/config/ApplicationReset.h"
#include "bmcore/config/AutoStartWin.h"
#include "bmcore/config/CommandLineOptions.h"
#include "bmcore/config/ServerOrigin.h"
#include "bmcore/config/StandardFolders.h"
#include "bmcore/config/UsageReporting.h"
#include "bmcore/logging/Log.h"
#include "bmcore/logging/LogLevels.h"
#include "bmcore/logging/files/ProcessLogging.h"
#include "bmcore/zep/store/PackageStore.h"
#include "common/ExceptionText.h"
#include "common/FormatException.h"
#include "common/UiFriendlyException.h"
#include "deployment2/Interfaces.h"
#include "deployment2/client/win/deployment.h"
#include "platform/ConsoleControl.h"
#include "platform/MessageQueue.h"
#include "platform/Process.h"
#include "platform/RuntimeDir.h"
#include "platform/Shell.h"
#include "platform/Synch.h"
#include "platform/TrayShell.h"
#include "platform/UnixSocket.h"
#include "platform/Win32Error.h"
#include "platform/com/Guid.h"
#include "platform/statusnotifier/DisplayWatch.h"
#include "platform/statusnotifier/StatusNotifierShell.h"

namespace bw::bm {

namespace {

const boost::program_options::variables_map& entryParsedOptions(const std::vector<std::string>& arguments) {
    // Parsed once per process; the program's path is not an option.
    static const boost::program_options::variables_map parsed = parseCommandLine(
        arguments.empty() ? arguments : std::vector<std::string>(arguments.begin() + 1, arguments.end()));
    return parsed;
}

int entrySignalHandler(platform::DWORD /*ctrlType*/) {
    // Whatever box is up is answered as nobody answered (No to setting a damaged database aside),
    // also one that holds the start before the run loop exists, and none comes after it.
    platform::endMessageBoxes(true);
    tray_agent::requestTrayAgentEndSession();
    return 1;
}

// Lets a box appear: quit messages already posted to this thread would close it at once.
void entryDropPendingQuit() {
    platform::MSG msg;
    while (platform::peekMessage(&msg, nullptr, platform::WM_QUIT, platform::WM_QUIT, platform::PM_REMOVE)) {}
}

// Every socket of the program is in the runtime folder. One too long for a socket path stops the
// start with this text, not with the failure of whichever connection comes first.
void entryCheckRuntimeFolder() {
    std::string longest = platform::com::toString(deployment2::CLSID_BWDeploymentService2);
    for (auto& c : longest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto folder = platform::runtimeDir();
    if ((folder / longest).native().size() > platform::maxSocketPathLength())
        throw std::runtime_error("The runtime folder " + folder.string() +
                                 " is too long for the program's sockets (a socket path may have at most " +
                                 std::to_string(platform::maxSocketPathLength()) +
                                 " bytes). Set BM_RUNTIME_DIR or XDG_RUNTIME_DIR to a shorter folder.");
}

// The desktop's notification area when there is a session bus: the item is shown by the
// StatusNotifierWatcher there, or by the first one that comes. Without a bus, the headless shell,
// which tools/bmtray drives. Says which in the log.
std::shared_ptr<platform::TrayShell> entryChooseTrayShell(std::shared_ptr<platform::HeadlessTrayShell>* headless) {
    platform::StatusNotifierOptions options;
    options.iconName = [](platform::HICON resource) { return tray_agent::trayIconName(resource); };
    // The session is over: the program ends as at "Quit".
    options.onBusClosed = [] {
        LOG(info) << "[TRAY] The session bus has closed; the program ends with the desktop session.";
        tray_agent::requestTrayAgentEndSession();
    };
    options.onRegistered = [] {
        LOG(info) << "[TRAY] The notification-area icon is shown through the desktop's StatusNotifierWatcher.";
    };
    try {
        // Beside the program in a build or sandbox; installed icons are in the desktop's own theme.
        const auto icons = platform::currentExecutablePath().parent_path() / "icons";
        std::error_code ec;
        if (std::filesystem::is_directory(icons / "hicolor", ec)) options.iconThemePath = icons.string();
    } catch (const std::exception&) {}
    std::string why;
    std::string notShownYet;
    if (auto shell = platform::openStatusNotifierTrayShell(options, &why, &notShownYet)) {
        if (!notShownYet.empty())
            LOG(info) << "[TRAY] The notification-area icon waits for the desktop's panel: " << notShownYet
                      << "; it is shown when one comes.";
        return shell;
    }
    LOG(info) << "[TRAY] The notification-area icon is headless: " << why << ".";
    *headless = std::make_shared<platform::HeadlessTrayShell>();
    (*headless)->startControlEndpoint();
    return *headless;
}

// The X display the program was started on, when DISPLAY names one: its end is the end of the
// desktop session, and the program then ends as at "Quit". Null (and the log says why) when it
// cannot be opened; nothing is watched then. A Wayland session's X server is only a helper that
// may be started on demand: there the session bus alone tells the session's end.
std::unique_ptr<platform::X11DisplayWatch> entryWatchDisplay() {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') return nullptr;
    if (const char* wayland = std::getenv("WAYLAND_DISPLAY"); wayland != nullptr && *wayland != '\0') return nullptr;
    std::string why;
    auto watch = platform::watchX11Display(
        display,
        [name = std::string(display)] {
            LOG(info) << "[TRAY] The X display " << name << " has gone; the program ends with the desktop session.";
            tray_agent::requestTrayAgentEndSession();
        },
        &why);
    if (!watch) LOG(warning) << "[TRAY] The end of the desktop session is not watched on the X display: " << why << ".";
    return watch;
}

// The box for a damaged package database: what is wrong, which file, and what each answer does.
bool entryAgreesToSetAside(const zep::DamagedPackageDatabase& e) {
    const auto file = e.path();
    const std::string text =
        utils::describeException(e) + "\n\nThe package database " + file.string() +
        " is damaged and cannot be read.\n\nSet the damaged file aside and start with an empty package database?\n\n"
        "Yes: the file is kept in its folder as " +
        file.filename().string() +
        ".damaged-<time> and Brindle Manager starts. No plug-in file is removed; plug-ins installed "
        "before are shown as not installed until they are installed again.\n"
        "No: Brindle Manager ends and nothing is changed. Starting it with --set-aside-damaged-database "
        "does the same as Yes.";
    entryDropPendingQuit();
    LOG(error) << text;
    const bool agreed = platform::messageBox(nullptr, text.c_str(), "Brindle Manager",
                                             platform::MB_YESNO | platform::MB_ICONWARNING) == platform::IDYES;
    LOG(info) << (agreed ? "The person chose to set the damaged package database aside."
                         : "The damaged package database was left as it is; Brindle Manager ends.");
    return agreed;
}

int entryShowError(const std::string& text) {
    entryDropPendingQuit();
    showWarningMessageBox(nullptr, text);
    return 1;
}

}  // namespace

BmEntryPoint::ComScope::~ComScope() {
    if (started) deployment2::Shutdown();
}

BmEntryPoint::BmEntryPoint(const std::vector<std::string>& arguments) {
    options_ = entryParsedOptions(arguments);
    initialiseCore(options_);
}

BmEntryPoint::~BmEntryPoint() {
    // The application holds proxies of the service: it goes before COM is shut down (com_ is
    // declared first, so it is destroyed last).
    application_.reset();
    // A user interface that never met the application would wait for it.
    if (startedUI_) startedUI_->terminate(SIGTERM);
}

void BmEntryPoint::initialiseCore(const boost::program_options::variables_map& options) {
    configuration_ = Configuration::create(configurationOverridePath(), options);
    const auto origin = serverOriginFromEnvironment();
    if (origin) configuration_->putString("serverorigin.kiosk", *origin);

    std::string levelWarning;
    const auto levels =
        loggingutils::logLevelsOrDefault(configuration_->find("context.loglevel").value_or("default"), &levelWarning);
    logGroup_ =
        startLogging(configuration_->getPath("log.group-folder"), BmCoreApp::uploaderContext(*configuration_), levels);
    if (!levelWarning.empty()) LOG(warning) << levelWarning;
    if (origin) LOG(warning) << "BM_SERVER_ORIGIN replaces the server origins: " << *origin;

    if (ApplicationReset::isMarkedForDeletion(*configuration_)) ApplicationReset::resetApplicationData(*configuration_);
    if (!UsageReporting::isUsageReportingEnabled(*configuration_)) UsageReporting::clearUsageData(*configuration_);

    deployment2::Startup();
    com_.started = true;
}

void BmEntryPoint::startUserInterface() {
    if (configuration_->getFlag("context.autostart", false) || startedUI_) return;
    const bool disableGpu = tray_agent::TrayAgentApp::isGpuDisabledIn(*readStoredTraySettings(*configuration_));
    startedUI_ = tray_agent::TrayAgentAppWin::spawnUIProgram(
        tray_agent::TrayAgentAppWin::uiCommandLine(*configuration_, logGroup_, disableGpu));
    LOG(info) << "Started the user-interface program, process " << startedUI_->pid();
}

void BmEntryPoint::performMandatorySetup() {
    const auto copy = configuration_->clone();
    copy->putPath("log.group-folder", logGroup_.path);
    const auto service = deployment2::makeService(*copy);
    if (service->MandatorySetup() != deployment2::Status::OK)
        throw std::runtime_error("The deployment service was unable to perform the mandatory setup");
}

bool BmEntryPoint::checkPendingClientUpdate(const ClientUpdater::Launcher& launcher,
                                            const sigverifier::KeyProvider& keys) {
    const auto pending = ClientUpdater::isClientUpdateReady(*configuration_, keys);
    if (!pending) return true;
    LOG(info) << "A downloaded update is ready; starting its installer " << pending->installerPath.string();
    ClientUpdater::applyUpdate(*pending, *configuration_, launcher);
    return false;
}

void BmEntryPoint::createApplication(tray_agent::TrayAppInitContext context) {
    context.activateUIOnLaunch = !configuration_->getFlag("context.autostart", false);
    context.configuration = configuration_.get();
    context.logGroup = logGroup_;
    application_.reset();
    application_ = tray_agent::createTrayAgentApp(context, std::make_unique<PackageDeliveryOffline>());
    if (startedUI_) {
        auto* application = dynamic_cast<tray_agent::TrayAgentAppWin*>(application_.get());
        if (!application) throw std::logic_error("A started user interface needs the tray agent's own application");
        application->adoptUIProgram(std::move(*startedUI_));
        startedUI_.reset();
    }
}

bool BmEntryPoint::createApplicationAskingAboutDamage(const tray_agent::TrayAppInitContext& context) {
    try {
        createApplication(context);
        return true;
    } catch (const zep::DamagedPackageDatabase& e) {
        if (!entryAgreesToSetAside(e)) return false;
    }
    configuration_->putInteger(zep::kSetAsideDamagedDatabaseKey, 1);
    createApplication(context);
    return true;
}

int BmEntryPoint::run() {
    if (!application_) throw std::logic_error("BmEntryPoint::run without an application");
    return application_->run();
}

void installTrayAgentSignalHandling() { platform::setConsoleCtrlHandler(&entrySignalHandler, 1); }

int trayAgentMain(const std::vector<std::string>& arguments, const TrayAgentMainHooks& hooks) {
    // Asked for its usage, the program starts nothing: no tray shell, no single-instance event
    // (a running instance is not woken), no log session. A malformed command line is reported by
    // the start below.
    try {
        if (entryParsedOptions(arguments).count("help") != 0) {
            std::cout << "Usage: BrindleManager [options]\n"
                      << "The Brindle Manager core program: the notification-area agent that installs and updates the\n"
                      << "maker's packages. Options it does not know are ignored.\n\n"
                      << commandLineOptions() << "\n"
                      << std::flush;
            return 0;
        }
    } catch (const std::exception&) {}
    // The shell the program chose itself; one installed before (by a test) stays.
    std::shared_ptr<platform::TrayShell> shell;
    std::shared_ptr<platform::HeadlessTrayShell> headless;
    std::unique_ptr<platform::X11DisplayWatch> displayWatch;
    const auto result = [&]() -> int {
        try {
            entryCheckRuntimeFolder();
            const platform::HANDLE event = platform::createEvent(nullptr, false, false, kTrayAgentInstanceEvent);
            const auto error = platform::getLastError();
            const std::string anotherInstance =
                "Another instance of Brindle Manager is running for a different local system user. Running "
                "multiple instances of Brindle Manager may cause installation data corruption";
            const auto setEventText = [](platform::DWORD code) {
                return "An error occurred while initalizing Brindle Manager: SetEvent error" + std::to_string(code);
            };
            if (!event)
                throw std::runtime_error(error == platform::ERROR_ACCESS_DENIED ? anotherInstance
                                                                                : setEventText(error));
            if (error == platform::ERROR_ALREADY_EXISTS) {
                const bool signalled = platform::setEvent(event);
                const auto setError = platform::getLastError();
                platform::closeHandle(event);
                if (signalled) return 0;
                throw std::runtime_error(setError == platform::ERROR_ACCESS_DENIED ? anotherInstance
                                                                                   : setEventText(setError));
            }
            // The running instance keeps its event for the life of the process.
            BmEntryPoint entry(arguments);
            if (!entry.checkPendingClientUpdate(hooks.launcher, hooks.keys)) return 0;
            entry.startUserInterface();
            entry.performMandatorySetup();
            if (!platform::trayShell()) {
                shell = entryChooseTrayShell(&headless);
                platform::setTrayShell(shell);
            }
            displayWatch = entryWatchDisplay();
            tray_agent::TrayAppInitContext context;
            context.singleInstanceEvent = event;
            if (!entry.createApplicationAskingAboutDamage(context)) return 1;
            return entry.run();
        } catch (const utils::UiFriendlyException& e) {
            return entryShowError(utils::formatUiFriendlyException(e));
        } catch (const std::exception& e) {
            return entryShowError(utils::formatException(e));
        }
    }();
    // A box left up goes with the program at once: its thread would hold the exit.
    platform::endMessageBoxes(true);
    displayWatch.reset();
    if (headless) headless->stopControlEndpoint();
    // An open menu's thread would hold the exit until someone answers the menu.
    if (shell) shell->endMenus();
    if (shell) platform::setTrayShell(nullptr);
    return result;
}

}  // namespace bw::bm
