/*
 * Passes a deployed instance on to the plug-ins in one step: handleDeployment reads the instance's
 * requirement, maps it through pluginName and calls the callback that the constructor has checked.
 */
#include "bmcore/zep/deployment/DeploymentInfoRefiner.h"

#include <cctype>
#include <exception>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "bmcore/logging/Log.h"
#include "bmcore/logging/LogNoThrow.h"
#include "bmcore/zep/store/PackageStore.h"
#include "common/ExceptionText.h"

namespace bw::bm::zep {

DeploymentInfoRefiner::DeploymentInfoRefiner(SendToPlugins sendToPluginsCallback)
        : sendToPluginsCallback_(std::move(sendToPluginsCallback)) {
    if (!sendToPluginsCallback_) {
        throw std::invalid_argument("DeploymentInfoRefiner requires a valid sendToPluginsCallback.");
    }
    LOG(warning) << "[zep] DeploymentInfoRefiner initialized without API base URL. Deployment info fetching will "
                    "be skipped.";
}

std::string DeploymentInfoRefiner::pluginName(const std::string& hostId) {
    static constexpr std::string_view prefix = "BW.Plugin.";
    std::string name = hostId;
    // The search is case-sensitive and runs before lowering: "BW.Plugin.Scan" becomes
    // "com.brindleworks.scan", while "bw.plugin.Scan" keeps its prefix and becomes
    // "com.brindleworks.bw.plugin.scan".
    if (const auto at = name.find(prefix); at != std::string::npos) name.erase(at, prefix.size());
    for (char& c : name) {
        // Through unsigned char: a negative char is outside what tolower accepts.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return "com.brindleworks." + name;
}

void DeploymentInfoRefiner::handleDeployment(const InstalledPackageInstance& instance) const noexcept {
    try {
        LOG(info) << "[zep] DeploymentInfoRefiner received deployment for package: " << instance.package_id
                  << " (Instance ID: " << instance.id << ")";
        const auto hostId = instance.requirements.lookup("host.id");
        // An absent and an empty value end alike, since an empty one would give the bare
        // "com.brindleworks.", which names no plug-in.
        if (!hostId || hostId->empty()) {
            LOG(error) << "[zep] Internal plugin name is empty. Skipping deployment info refinement.";
            return;
        }
        nlohmann::json message;
        // Indexing a null JSON value turns it into an object, so both levels come into being here.
        message["targets"]["names"] = nlohmann::json::array({pluginName(*hostId)});
        sendToPluginsCallback_(message);
    } catch (const std::exception& e) {
        // The method is noexcept, so an exception leaving it would end the process; that goes for
        // the callback's exceptions and for logging inside these handlers too.
        LOG_NOTHROW(error,
                    "[zep] Exception in DeploymentInfoRefiner::handleDeployment: " << utils::describeException(e));
    } catch (...) {
        LOG_NOTHROW(error, "[zep] Unknown exception in DeploymentInfoRefiner::handleDeployment");
    }
}

}  // namespace bw::bm::zep
