#pragma once
// The core program's entry: one instance per user, the configuration, logging, the start-up
// housekeeping, a pending update of the program itself, then the tray agent until it quits.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/program_options/variables_map.hpp>

#include "BrindleManagerNext/BrindleManager/TrayAgentApp.h"
#include "bmcore/config/Configuration.h"
#include "bmcore/logging/files/LoggingGroup.h"
#include "bmcore/update/ClientUpdater.h"
#include "platform/Process.h"

namespace bw::bm {

// The name of the single-instance event, in the user's own namespace: each user has their own data.
inline constexpr const char* kTrayAgentInstanceEvent = "BrindleManagerTrayEvt";

class BmEntryPoint {
public:
    // Parses the command line (the program's path first; once per process), then initialiseCore:
    // the configuration, logging and the start-up housekeeping. Throws on any start-up failure.
    // (--help never gets here: trayAgentMain answers it.)
    explicit BmEntryPoint(const std::vector<std::string>& arguments);
    // The application first, then the rest; COM of the main thread last.
    virtual ~BmEntryPoint();
    BmEntryPoint(const BmEntryPoint&) = delete;
    BmEntryPoint& operator=(const BmEntryPoint&) = delete;

    // False when a ready update of the program was started and the process is to end.
    bool checkPendingClientUpdate(const ClientUpdater::Launcher& launcher = {},
                                  const sigverifier::KeyProvider& keys = {});
    // Starts the user-interface program when this start shows it (not a start at log-on), before
    // the set-up, so that its browser starts meanwhile; createApplication hands it on. Throws
    // when it cannot be started.
    void startUserInterface();
    // The deployment service's mandatory set-up. Throws when it fails.
    void performMandatorySetup();
    void createApplication(tray_agent::TrayAppInitContext context);
    // createApplication; a damaged package database is named in a Yes/No box, and set aside when
    // the person agrees. False when the person declined (the program is to end, nothing changed).
    bool createApplicationAskingAboutDamage(const tray_agent::TrayAppInitContext& context);
    int run();

    const Configuration& configuration() const { return *configuration_; }
    tray_agent::TrayAgentApp* application() const { return application_.get(); }
    const loggingutils::LoggingGroup& logGroup() const { return logGroup_; }

private:
    void initialiseCore(const boost::program_options::variables_map& options);

    // Keeps COM of the main thread until the very end of the destruction.
    struct ComScope {
        bool started = false;
        ~ComScope();
    };

    ComScope com_;
    boost::program_options::variables_map options_;
    std::shared_ptr<Configuration> configuration_;
    loggingutils::LoggingGroup logGroup_;
    std::unique_ptr<tray_agent::TrayAgentApp> application_;
    // Started by startUserInterface and not yet handed on; ended with this object.
    std::optional<platform::Process> startedUI_;
};

// What a test replaces in the process's start: how a ready update is verified and started.
struct TrayAgentMainHooks {
    ClientUpdater::Launcher launcher;  // empty: the real launcher
    sigverifier::KeyProvider keys;     // empty: the built-in keys
};

// The process: --help, single instance, entry object, the error box. Returns the exit code.
// `arguments` holds the program's path first. Installs the headless tray shell (and its control endpoint)
// unless one is installed.
int trayAgentMain(const std::vector<std::string>& arguments, const TrayAgentMainHooks& hooks = {});

// Blocks the ending signals and routes them to the message window (call before any thread starts).
void installTrayAgentSignalHandling();

}  // namespace bw::bm
