// The page's extension (.zxp) members: install, list and remove through the application's
// extension deployer, each as a job on the action scheduler. Failures they judge themselves come
// back as a status with success false; exceptions of the layers below fail the call.
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "BrindleManagerNext/BrindleManager/TrayAgentApp.h"
#include "BrindleManagerNext/BrindleManager/WebInterfaceImpl2.h"
#include "BrindleManagerNext/BrindleManager/WebInterfaceImpl2Jobs.h"
#include "bmcore/logging/Log.h"
#include "bmcore/zep/IllexDeployment.h"

namespace bw::bm::tray_agent {

namespace fs = std::filesystem;

namespace {

// What every task needs first: the deployer and the agent's path, or the status that refuses.
struct ZxpStart {
    // Borrowed from the application and not owned here. It is null only when refusal is set.
    zep::IllexDeployment* deployer = nullptr;
    fs::path agentPath;
    // Callers must test this before using the other two fields, and return it as their own result
    // when it is set.
    std::optional<illex::ZXPStatus> refusal;
};

// Called inside the job, so a refusal reaches the page as an ordinary status in the future. The
// member name serves only the log lines.
ZxpStart zxpStart(const char* member) {
    ZxpStart start;
    // The cast gives null both when no application exists and when it is of another type, so the
    // single test of the deployer below covers these cases too.
    auto* app = dynamic_cast<TrayAgentApp*>(BmCoreApp::instance());
    start.deployer = app ? app->extensionDeployerPtr() : nullptr;
    if (!start.deployer) {
        LOG(error) << "[WebUI] " << member << ": Illex Deployer not initialized.";
        start.refusal = illex::ZXPStatus{false, "Illex Deployer not initialized.", ""};
        return start;
    }
    // app cannot be null here, since a deployer was obtained through it.
    start.agentPath = app->configuration().getPath("zxp.install-agent-path");
    if (start.agentPath.empty()) {
        LOG(error) << "[WebUI] " << member << ": Illex Install Agent path not configured.";
        start.refusal = illex::ZXPStatus{false, "Illex Install Agent path not configured.", ""};
    }
    return start;
}

// The page's text is UTF-8, as narrow paths are here. Only a regular file (links followed) is a
// package; a NUL would cut the path short on its way to the agent.
bool isPackageFile(const std::string& text) {
    if (text.empty() || text.find('\0') != std::string::npos) return false;
    // A path that does not exist has the status not_found and gives false, as does a directory.
    // Other errors of the file system can throw and then fail the call.
    return fs::is_regular_file(fs::status(fs::path(text)));
}

}  // namespace

// Checks the package, settles the extension ID, removes an earlier installation and then installs.
// The ID steers only the pre-removal and the messages: installExtension is given the path alone.
illex::ZXPStatus WebInterfaceImpl2::ZXPInstallTask(const std::string& zxpFilePath, const std::string& extensionId) {
    const auto start = zxpStart("ZXPInstall");
    if (start.refusal) return *start.refusal;
    auto& deployer = *start.deployer;
    const auto& agent = start.agentPath;

    if (!isPackageFile(zxpFilePath)) {
        const std::string message = "Illex file path is invalid or file does not exist: " + zxpFilePath;
        LOG(error) << "[WebUI] ZXPInstall: " << message;
        return {false, message, ""};
    }
    const fs::path path(zxpFilePath);
    std::string id = extensionId;
    // An ID given by the page wins; the package is asked only when the page sent an empty one.
    if (id.empty()) id = deployer.getExtensionIdFromZxpPath(path);
    if (id.empty()) {
        const std::string message =
            "Could not derive extensionId from " + zxpFilePath + " and no optional ID provided.";
        LOG(error) << "[WebUI] ZXPInstall: " << message;
        return {false, message, ""};
    }

    // Starts true so that a derived ID with nothing installed, where no removal is tried, counts
    // as no problem.
    bool preRemovalOk = true;
    // An explicit ID is removed without asking first whether it is installed, so a false result
    // may only mean that it was absent. A derived ID is removed only when it is found installed.
    if (!extensionId.empty()) {
        LOG(info) << "[WebUI] ZXPInstall: Pre-removing explicit extension ID: " << id;
        preRemovalOk = deployer.removeExtension(id, agent);
    } else if (deployer.isExtensionInstalled(id, agent)) {
        LOG(info) << "[WebUI] ZXPInstall: Pre-removing derived extension ID: " << id;
        preRemovalOk = deployer.removeExtension(id, agent);
    }
    // A failed pre-removal does not end the task; the result of the install decides.
    if (!preRemovalOk)
        LOG(warning) << "[WebUI] ZXPInstall: Failed to pre-remove extension ID: " << id << ". Proceeding with install.";

    LOG(info) << "[WebUI] ZXPInstall: Installing Illex: " << zxpFilePath << " (ID: " << id << ")";
    if (!deployer.installExtension(path, agent)) {
        const std::string message = "Illex installation failed for " + zxpFilePath + " (ID: " + id + ")";
        LOG(error) << "[WebUI] ZXPInstall: " << message;
        return {false, message, ""};
    }
    std::string message = "Illex installation successful for " + zxpFilePath + " (ID: " + id + ")";
    // The call stays a success and only its message gains the note. For an explicit ID the failed
    // removal is enough; for a derived one the agent is asked again. The order of the tests spares
    // that question when the removal went well.
    if (!preRemovalOk && (!extensionId.empty() || deployer.isExtensionInstalled(id, agent)))
        message += " (note: pre-removal of ID '" + id + "' might have failed or it was not present initially).";
    LOG(info) << "[WebUI] ZXPInstall: " << message;
    return {true, message, ""};
}

illex::ZXPStatus WebInterfaceImpl2::ZXPListTask() {
    const auto start = zxpStart("ZXPList");
    if (start.refusal) return *start.refusal;
    LOG(info) << "[WebUI] ZXPList: Requesting list of installed extensions.";
    std::string output = start.deployer->listInstalledExtensionsRaw(start.agentPath);
    // Judged as the installed check judges it, so that the two never disagree.
    if (zep::isFailedListText(output)) {
        LOG(error) << "[WebUI] ZXPList: Failed - " << output;
        // The agent's text is returned both as the message and as the output, so the page can show
        // the reason and still has the raw text.
        return {false, output, output};
    }
    LOG(info) << "[WebUI] ZXPList: Success.";
    return {true, "Successfully retrieved Illex list.", std::move(output)};
}

// extensionId comes first; when it is missing, empty or not a string, the ID is derived from
// zxpFilePath. A payload that is no object leaves the ID empty and is refused below.
illex::ZXPStatus WebInterfaceImpl2::ZXPRemoveTask(const nlohmann::json& payload) {
    const auto start = zxpStart("ZXPRemove");
    if (start.refusal) return *start.refusal;
    std::string id;
    if (payload.is_object()) {
        const auto given = payload.find("extensionId");
        if (given != payload.end() && given->is_string()) id = given->get<std::string>();
        if (id.empty()) {
            const auto file = payload.find("zxpFilePath");
            if (file != payload.end() && file->is_string() && !file->get_ref<const std::string&>().empty())
                id = start.deployer->getExtensionIdFromZxpPath(fs::path(file->get<std::string>()));
        }
    }
    if (id.empty()) {
        // By default dump throws on text that is not valid UTF-8. Replacing the bad bytes keeps a
        // log line from turning this refusal into an exception.
        LOG(error) << "[WebUI] ZXPRemove: No valid extensionId or zxpFilePath provided. Payload: "
                   << payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        return {false, "No valid extensionId or zxpFilePath provided for removal.", ""};
    }
    LOG(info) << "[WebUI] ZXPRemove: Attempting to remove extension ID: " << id;
    // The deployer's answer becomes the status's success flag. False does not tell an absent
    // extension from a failed removal, hence the wording of the message.
    const bool removed = start.deployer->removeExtension(id, start.agentPath);
    const std::string message =
        removed ? "Illex removal successful for ID: " + id
                : "Illex removal failed for ID: " + id + ". It may not have been installed or an error occurred.";
    LOG(info) << "[WebUI] ZXPRemove: " << message;
    return {removed, message, ""};
}

// Both strings are captured by value, because the job can run after the caller's references have
// ended.
boost::future<illex::ZXPStatus> WebInterfaceImpl2::ZXPInstall(const std::string& zxpFilePath,
                                                              const std::string& extensionId) {
    return web_jobs::scheduledJob("ZXPInstall",
                                  [zxpFilePath, extensionId] { return ZXPInstallTask(zxpFilePath, extensionId); });
}

boost::future<illex::ZXPStatus> WebInterfaceImpl2::ZXPRemove(const nlohmann::json& payload) {
    return web_jobs::scheduledJob("ZXPRemove", [payload] { return ZXPRemoveTask(payload); });
}

boost::future<illex::ZXPStatus> WebInterfaceImpl2::ZXPList() {
    return web_jobs::scheduledJob("ZXPList", [] { return ZXPListTask(); });
}

}  // namespace bw::bm::tray_agent
