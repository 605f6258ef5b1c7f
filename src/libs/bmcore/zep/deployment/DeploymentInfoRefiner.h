#pragma once
// Tells the plug-ins which of them a deployed package instance concerns: the instance's "host.id"
// becomes the plug-in's internal name, sent as {"targets": {"names": [name]}}.
#include <functional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace bw::bm::zep {

struct InstalledPackageInstance;

class DeploymentInfoRefiner {
public:
    using SendToPlugins = std::function<void(const nlohmann::json&)>;

    // std::invalid_argument for an empty callable.
    explicit DeploymentInfoRefiner(SendToPlugins sendToPluginsCallback);

    // Never throws: a missing name and every failure are logged. Keeps no state; any thread.
    void handleDeployment(const InstalledPackageInstance& instance) const noexcept;

    // "com.brindleworks." + `hostId` without its first "BW.Plugin.", lowered byte by byte (ASCII
    // letters only; other bytes are kept).
    static std::string pluginName(const std::string& hostId);

private:
    SendToPlugins sendToPluginsCallback_;
};

}  // namespace bw::bm::zep
