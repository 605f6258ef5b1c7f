#pragma once
// Installs, removes and lists extension packages (.zxp) of the host application by running the
// external install agent and judging its exit code and output. Every call blocks until the agent
// has ended or has been stopped at the time-out.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

namespace bw::bm::zep {

// "$HOME..." and "~", "~/...", "~\..." at the start of `text` become the value of HOME (when set).
std::string expandHomePath(const std::string& text);

// True for a list text that reports a failed list rather than the agent's list: one beginning with
// "Error:", the non-zero exit warning, or one naming a failed start or read. The installed check
// and the page's list method judge alike with it.
bool isFailedListText(const std::string& listText);

class IllexDeployment {
public:
    static constexpr std::chrono::seconds kDefaultAgentTimeout{300};
    // `agentTimeout` bounds each run of the agent; callers read it from
    // "zxp.install-agent-timeout-seconds".
    static std::unique_ptr<IllexDeployment> create(std::chrono::milliseconds agentTimeout = kDefaultAgentTimeout);

    virtual ~IllexDeployment() = default;
    // The file stem of the package (com.example.panel.zxp -> com.example.panel); empty when none.
    virtual std::string getExtensionIdFromZxpPath(const std::filesystem::path& zxpPath) = 0;
    virtual bool isExtensionInstalled(const std::string& extensionId, const std::filesystem::path& agentPath) = 0;
    virtual bool removeExtension(const std::string& extensionId, const std::filesystem::path& agentPath) = 0;
    virtual bool installExtension(const std::filesystem::path& zxpPath, const std::filesystem::path& agentPath) = 0;
    // The agent's list; a failure gives a text beginning with "Error:" or the non-zero exit warning.
    virtual std::string listInstalledExtensionsRaw(const std::filesystem::path& agentPath) = 0;
    // Removes whatever copy the agent knows, then installs; `extensionId` (may be null) receives the id.
    virtual bool manageInstallation(const std::filesystem::path& zxpPath, const std::filesystem::path& agentPath,
                                    std::string* extensionId = nullptr) = 0;
};

}  // namespace bw::bm::zep
