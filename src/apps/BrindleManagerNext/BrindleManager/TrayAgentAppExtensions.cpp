// The tray agent's hooks on the package store: the deployment-information refiner job, the ZXP
// phase that installs or removes an extension package's .zxp files through the install agent, and
// the folder access test posted to the main thread.
#include <chrono>
#include <exception>
#include <filesystem>
#include <limits>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "BrindleManagerNext/BrindleManager/PerformTCC.h"
#include "BrindleManagerNext/BrindleManager/TrayAgentApp.h"
#include "bmcore/config/MtDispatch.h"
#include "bmcore/logging/Log.h"
#include "bmcore/logging/LogNoThrow.h"
#include "bmcore/zep/deployment/DeploymentInfoRefiner.h"
#include "bmcore/zep/store/PackageStore.h"
#include "common/ExceptionText.h"

namespace bw::bm::tray_agent {

namespace fs = std::filesystem;

namespace {

// Each refiner job is posted under this one name, whatever the instance or the state it is for.
constexpr const char* kRefinerJobName = "DeploymentInfoRefiner::handleDeploymentOrRemoval";

// "zxp.install-agent-timeout-seconds" as a time-out; one the clock cannot hold waits as long as it
// can, a text that is no number falls back to the default.
std::chrono::milliseconds agentTimeoutOf(const Configuration& configuration) {
    std::int64_t seconds = 0;
    try {
        seconds = configuration.getInteger("zxp.install-agent-timeout-seconds");
    } catch (const std::exception& e) {
        LOG(warning) << "[TRAY] The install agent's time-out is not a number (" << e.what() << "); using "
                     << zep::IllexDeployment::kDefaultAgentTimeout.count() << " seconds.";
        // The log line and the result use the same constant, so the seconds reported are the
        // seconds waited.
        return zep::IllexDeployment::kDefaultAgentTimeout;
    }
    // The most whole seconds whose milliseconds still fit: for a 64-bit count, 9223372036854775807
    // / 1000 gives 9223372036854775. The limit is divided here because multiplying the configured
    // value first could itself overflow.
    constexpr auto most = std::numeric_limits<std::chrono::milliseconds::rep>::max() / 1000;
    if (seconds > most) return std::chrono::milliseconds::max();
    // The conversion to milliseconds multiplies by 1000, so a setting of 90 becomes 90000; the
    // test above must come first.
    return std::chrono::seconds(seconds);
}

// The match is on the exact lower-case ending: "panel.zxp" counts, "panel.ZXP" and "panel.zxp.bak"
// do not.
bool isZxpContentPath(const std::string& text) { return text.size() >= 4 && text.ends_with(".zxp"); }

}  // namespace

// Gives an owned string that the ZXP phase can join into its texts. Callers write tray_agent:: in
// front because an unqualified call could also find the function of the same name in zep, through
// the namespace of its argument.
std::string deploymentActionName(zep::DeploymentActionState state) {
    return std::string(zep::deploymentActionName(state));
}

// These three hook the application's own store. The overloads that take a store do the work and
// check it for null, so that rerunDeploymentHookSetupForTest can pass another one.
void TrayAgentApp::setupDeploymentInfoRefiner() { setupDeploymentInfoRefiner(packageStore()); }
void TrayAgentApp::setupExtensionInstaller() { setupExtensionInstaller(packageStore()); }
void TrayAgentApp::setupTCCTestCallback() { setupTCCTestCallback(packageStore()); }

// Besides registering the callbacks, this puts a new refiner and a new deployer in the members. A
// test that wants its own deployer must therefore call replaceExtensionDeployerForTest afterwards.
// With a null store each set-up logs an error and leaves the members as they were.
void TrayAgentApp::rerunDeploymentHookSetupForTest(const std::shared_ptr<zep::PackageStore>& store) {
    setupDeploymentInfoRefiner(store);
    setupExtensionInstaller(store);
    setupTCCTestCallback(store);
}

// Takes effect without registering again, since the callback reaches the deployer through the
// member when it runs. A null deployer is accepted; runZxpPhase then records a failure for each
// file.
void TrayAgentApp::replaceExtensionDeployerForTest(std::unique_ptr<zep::IllexDeployment> deployer) {
    extensionDeployer = std::move(deployer);
}

void TrayAgentApp::setupDeploymentInfoRefiner(const std::shared_ptr<zep::PackageStore>& store) {
    if (!store) {
        LOG(error) << "[TRAY] Failed to get PackageStore. DeploymentRefiner cannot be set up.";
        return;
    }
    // The plug-in server's own send reports its outcome.
    deploymentInfoRefiner = std::make_shared<zep::DeploymentInfoRefiner>(
        [this](const nlohmann::json& message) { sendMessageToPlugins(message); });
    // The callback gets its own share of the refiner, so one registered earlier keeps its refiner
    // when a later set-up replaces the member.
    store->registerDeploymentCallback(makeDeploymentInfoRefinerCallback(deploymentInfoRefiner));
}

zep::DeploymentCallback TrayAgentApp::makeDeploymentInfoRefinerCallback(
    std::shared_ptr<zep::DeploymentInfoRefiner> refiner) {
    // The application is held by bare pointer and so must be alive whenever the store calls this;
    // the refiner is shared and lives as long as the callback or a job that still holds it.
    return [this, refiner = std::move(refiner)](const zep::InstalledPackageInstance& instance,
                                                zep::DeploymentActionState state, const zep::Emitter&) {
        if (!refiner) {
            LOG(error) << "[TRAY] DeploymentInfoRefiner is null. Cannot process deployment callback for instance ID: "
                       << instance.id;
            return;
        }
        // The job owns its copies: the store's instance ends with the operation.
        postAction(kRefinerJobName,
                   [refiner, instance, state] { runDeploymentInfoRefinerAction(refiner, instance, state); });
        // The job logs the same text when it starts, so one handled event normally shows this line
        // twice.
        LOG(debug) << "[TRAY] Scheduled DeploymentInfoRefiner action for instance ID: " << instance.id
                   << " (Action: " << tray_agent::deploymentActionName(state) << ")";
    };
}

// Runs as the posted job, after the store's call has its answer, so an error has no caller to go
// to and ends in the log. Since the method is noexcept, one that escaped would end the program.
void TrayAgentApp::runDeploymentInfoRefinerAction(const std::shared_ptr<zep::DeploymentInfoRefiner>& refiner,
                                                  const zep::InstalledPackageInstance& instance,
                                                  zep::DeploymentActionState state) noexcept {
    try {
        LOG(debug) << "[TRAY] Scheduled DeploymentInfoRefiner action for instance ID: " << instance.id
                   << " (Action: " << tray_agent::deploymentActionName(state) << ")";
        // Thrown rather than logged here, so that a missing refiner takes the same way to the log
        // as an error of the refiner itself.
        if (!refiner) throw std::logic_error("the refiner is missing");
        // The state serves the log only: installation and removal both lead to this same call.
        refiner->handleDeployment(instance);
    } catch (const std::exception& e) {
        // The non-throwing form matters inside the handler: an exception from the logging would
        // leave a noexcept method.
        LOG_NOTHROW(error,
                    "[TRAY] Exception from scheduled DeploymentInfoRefiner action: " << utils::describeException(e));
    } catch (...) {
        LOG_NOTHROW(error, "[TRAY] Unknown exception from scheduled DeploymentInfoRefiner action.");
    }
}

void TrayAgentApp::setupExtensionInstaller(const std::shared_ptr<zep::PackageStore>& store) {
    if (!store) {
        LOG(error) << "[TRAY] Failed to get PackageStore. Extension installer cannot be set up.";
        return;
    }
    // Bounded, so that a hung agent fails one file instead of holding the store's operation.
    extensionDeployer = zep::IllexDeployment::create(agentTimeoutOf(configuration()));
    // Unlike the refiner's hook, this one does its work inside the store's call, and what
    // runZxpPhase throws passes out through the callback.
    store->registerDeploymentCallback([this](const zep::InstalledPackageInstance& instance,
                                             zep::DeploymentActionState state,
                                             const zep::Emitter& emitter) { runZxpPhase(instance, state, emitter); });
}

// Works through all the package's .zxp files even when some fail: each failure is logged and
// collected, and a single exception at the end carries them all. A return without an exception
// means that nothing failed or that there was nothing to do.
void TrayAgentApp::runZxpPhase(const zep::InstalledPackageInstance& instance, zep::DeploymentActionState state,
                               const zep::Emitter& emitter) {
    const auto hostIdValue = instance.requirements.lookup("host.id");
    // Packages with no host id, or with one of another prefix, leave here without a log line or a
    // progress event.
    if (!hostIdValue || !hostIdValue->starts_with(kZxpHostPrefix)) return;
    const std::string hostId = *hostIdValue;
    const std::string instanceId = std::to_string(instance.id);
    const fs::path agentPath = configuration().getPath("zxp.install-agent-path");

    // File entries only: a folder named like a package is not one.
    std::vector<fs::path> files;
    for (const auto& [pattern, entry] : instance.manifest.files) {
        if (isZxpContentPath(pattern.text())) files.push_back(instance.environment.resolvePath(pattern));
    }
    // A package without such files is no failure: the warning is logged and the store's operation
    // goes on.
    if (files.empty()) {
        LOG(warning) << "[TRAY] No .zxp files found in manifest for extension " << hostId
                     << " (instance ID: " << instanceId << "). Skipping ZXP operations.";
        return;
    }

    const std::string phase = tray_agent::deploymentActionName(state);
    const auto total = static_cast<std::int64_t>(files.size());
    // Raised at the top of each round, so files that are skipped or fail count as well and the
    // closing event reaches the total.
    std::int64_t processed = 0;
    std::string failures;
    bool failed = false;
    // Records a failure and lets the loop go on; each text takes one line of the final exception.
    const auto fail = [&](const std::string& text) {
        LOG(error) << "[TRAY] " << text;
        failures += text;
        failures += '\n';
        failed = true;
    };
    // Each file's events count the files done before it, out of all of them: never beyond the total.
    const auto emit = [&](std::string text, std::int64_t current, std::int64_t of) {
        emitter.emit(zep::Progress{std::move(text), current, of});
    };

    // For three files the counts run 0 of 3 here, then 0, 1 and 2 as each file begins, and 3 of 3
    // at the end.
    emit(fmt::format("Starting ZXP {} phase ({} ZXPs total for instance ID: {})", phase, total, instanceId), 0, total);
    // Only this state removes; any other one takes the installing branch below.
    if (state == zep::DeploymentActionState::removed) {
        LOG(info) << "[TRAY] Detected Adobe Illustrator CEP Extension " << phase << " for " << hostId
                  << " (instance ID: " << instanceId << ")";
        for (const auto& path : files) {
            ++processed;
            const std::string fileName = path.filename().string();
            emit(fmt::format("Processing Extensions for {}: {} ({} of {})", phase, fileName, processed, total),
                 processed - 1, total);
            // Tested for each file and not once before the loop, so that the failure list names
            // every file that was left undone.
            if (!extensionDeployer) {
                fail(fmt::format("Illex Deployer not initialized for ZXP: {}", fileName));
                continue;
            }
            // The agent removes by extension id and not by file, so the id has to be found first.
            // Without one the file is recorded as failed and the next is tried.
            std::string id;
            try {
                id = extensionDeployer->getExtensionIdFromZxpPath(path);
            } catch (const std::exception& e) {
                fail(fmt::format("Exception getting ID from ZXP {}: {}. Skipping {}.", fileName, e.what(), phase));
                continue;
            }
            if (id.empty()) {
                fail(fmt::format("Could not get ID from ZXP: {}. Skipping {}.", fileName, phase));
                continue;
            }
            // A second event for the same file repeats the count of the first, as the file is not
            // done yet.
            emit(fmt::format("{} extension: '{}' ({} of {})", phase, id, processed, total), processed - 1, total);
            try {
                // A refusal by the agent and an exception end alike, as one recorded failure.
                if (!extensionDeployer->removeExtension(id, agentPath))
                    fail(fmt::format("Failed to {} extension '{}'. Agent reported failure.", phase, id));
            } catch (const std::exception& e) {
                fail(fmt::format("Exception during removeExtension for '{}': {}", id, e.what()));
            } catch (...) {
                fail(fmt::format("Unknown exception during removeExtension for '{}'", id));
            }
        }
    } else {
        LOG(info) << "[TRAY] Detected Adobe Illustrator CEP Extension " << phase << ": " << hostId
                  << " for instance ID: " << instanceId;
        for (const auto& path : files) {
            ++processed;
            const std::string fileName = path.filename().string();
            emit(fmt::format("{} Extension: {} ({} of {})", phase, fileName, processed, total), processed - 1, total);
            // Caught before the agent is involved, and reported with the full path so that the
            // missing file can be found.
            if (!fs::exists(path)) {
                fail(fmt::format("ZXP file does not exist: {}", path.string()));
                continue;
            }
            if (!extensionDeployer) {
                fail(fmt::format("Illex Deployer not initialized for ZXP: {}", fileName));
                continue;
            }
            std::string id;
            try {
                // The id is filled in by the call, if at all. The message is built after it, and
                // names the package's host id when none came back.
                if (!extensionDeployer->manageInstallation(path, agentPath, &id))
                    fail(fmt::format("Failed to {} extension '{}' from ZXP: {}. Agent reported failure.", phase,
                                     id.empty() ? hostId : id, fileName));
            } catch (const std::exception& e) {
                fail(fmt::format("Exception during ZXP manageInstallation for {}: {}", fileName, e.what()));
            } catch (...) {
                fail(fmt::format("Unknown exception during ZXP manageInstallation for {}", fileName));
            }
        }
    }

    if (!failed) {
        emit(fmt::format("Finished ZXP {} phase for instance ID: {} ({} processed, {} total). {}", phase, instanceId,
                         processed, total, "Completed successfully."),
             processed, total);
        return;
    }
    // Sent before the throw, so that whoever follows the progress gets a closing event on the
    // failing way too.
    emit("Error processing ZXP " + phase + ".", processed, total);
    // Thrown after the last file: if two of three failed, the third has been handled and the text
    // lists two lines.
    throw std::runtime_error("[TRAY] Some ZXP extensions could not be processed during " + phase + ". Failures:\n" +
                             failures);
}

void TrayAgentApp::setupTCCTestCallback(const std::shared_ptr<zep::PackageStore>& store) {
    if (!store) {
        LOG(error) << "[TRAY] Failed to get PackageStore. TCC test callback cannot be set up.";
        return;
    }
    // Posts and returns: the operation neither waits for the test nor learns its outcome. The test
    // needs nothing of the application.
    store->registerPreAccessCallback([](std::set<fs::path> folders, const zep::Emitter& emitter) {
        // The posted job owns what it needs: the folders are moved in and the emitter is copied,
        // as the reference it came by need not last until the main thread gets to it.
        dispatchToUIThread([folders = std::move(folders), emitter] { performTCCTest(folders, emitter); });
    });
    LOG(info) << "[TRAY] TCC test pre-access callback registered successfully.";
}

}  // namespace bw::bm::tray_agent
