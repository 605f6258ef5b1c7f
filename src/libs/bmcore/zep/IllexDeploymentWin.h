/*
 * Declares an IllexDeployment whose own state is a single timeout; the agent's path comes with
 * each call that takes one, so it is not tied to one agent location.
 */
#pragma once
#include <chrono>
#include <cstddef>

#include "bmcore/zep/IllexDeployment.h"

namespace bw::bm::zep {

class IllexDeploymentWin : public IllexDeployment {
public:
    // 16 * 1024 * 1024 = 16777216, worked out in unsigned arithmetic.
    static constexpr std::size_t kMaxAgentOutput = 16u * 1024u * 1024u;

    // Explicit, so a bare duration never turns silently into a deployment object.
    explicit IllexDeploymentWin(std::chrono::milliseconds agentTimeout = kDefaultAgentTimeout);

    std::string getExtensionIdFromZxpPath(const std::filesystem::path& zxpPath) override;
    bool isExtensionInstalled(const std::string& extensionId, const std::filesystem::path& agentPath) override;
    bool removeExtension(const std::string& extensionId, const std::filesystem::path& agentPath) override;
    bool installExtension(const std::filesystem::path& zxpPath, const std::filesystem::path& agentPath) override;
    std::string listInstalledExtensionsRaw(const std::filesystem::path& agentPath) override;
    // Callers may omit extensionId, so an implementation must accept null.
    bool manageInstallation(const std::filesystem::path& zxpPath, const std::filesystem::path& agentPath,
                            std::string* extensionId = nullptr) override;

private:
    std::chrono::milliseconds agentTimeout_;
};

}  // namespace bw::bm::zep
