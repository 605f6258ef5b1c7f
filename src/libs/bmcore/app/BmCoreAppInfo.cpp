// Application information, the fatal-error report, tray.config and the usage-record roller.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <system_error>

#include "bmcore/app/BmCoreApp.h"
#include "bmcore/app/BuildStamp.h"
#include "bmcore/app/TraySettingsFile.h"
#include "bmcore/config/AutoStartWin.h"
#include "bmcore/logging/Log.h"
#include "bmcore/update/ClientUpdater.h"
#include "common/FileIo.h"
#include "common/UniqueFd.h"
#include "jsonroller/JsonRoller.h"

namespace bw::bm {

std::string BmCoreApp::getAppURL() const { return mConfig.getString("serverorigin.default"); }

nlohmann::json BmCoreApp::getAppVersionInfo() const {
    return nlohmann::json{{"version", mConfig.getString("application.version")},
                          {"commit_hash", buildstamp::commitHash},
                          {"deployment_environment", buildstamp::deploymentEnvironment},
                          {"finishing_interrupted_change", mInterruptedChangeJobs->load() > 0}};
}

bool BmCoreApp::isClientUpdateReady() const { return ClientUpdater::isClientUpdateReady(mConfig).has_value(); }

void BmCoreApp::reportError(const std::string& message, bool endProcess) {
    LOG(error) << "[app] BmCoreApp::reportError: " << message;
    // The record must be on disk before the box, which may be the last thing the process does.
    log::flushLogs();
    // A report the program lives on after leaves its box up and goes on serving: the page, the
    // icon's menu and an end asked for meanwhile are not held by the person reading it.
    if (!endProcess) {
        showWarningMessageBox(nullptr, message, WarningBoxWait::No);
        return;
    }
    showWarningMessageBox(nullptr, message);
    // No static destructor runs: other threads still use what they would tear down, and one of
    // them waiting on such a thread hung the process instead of ending it.
    std::fflush(nullptr);
    std::_Exit(1);
}

std::filesystem::path BmCoreApp::trayConfigPath() const {
    const std::filesystem::path folder = mConfig.getPath("application.local-app-folder");
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    return folder / "tray.config";
}

namespace {

std::shared_ptr<Configuration> coreAppInfoReadTrayFile(const std::filesystem::path& path) {
    try {
        std::ifstream in(path, std::ios::binary);
        if (in) {
            const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            return Configuration::fromIniText(text);
        }
    } catch (...) {
        // A missing or malformed file holds no settings.
    }
    return Configuration::fromIniText("");
}

}  // namespace

void BmCoreApp::readTrayConfig() {
    std::shared_ptr<Configuration> read;
    try {
        read = coreAppInfoReadTrayFile(trayConfigPath());
    } catch (...) {
        // Without its folder the settings stay as they were.
    }
    if (read)
        for (const auto& [key, value] : read->entries()) mTrayConfig.putString(key, value);
    mTrayConfig.putDefault("webengine.disable-gpu", "0");
}

std::shared_ptr<Configuration> readStoredTraySettings(const Configuration& configuration) {
    std::filesystem::path folder;
    try {
        folder = configuration.getPath("application.local-app-folder");
    } catch (const std::exception&) {
        return Configuration::fromIniText("");
    }
    return coreAppInfoReadTrayFile(folder / "tray.config");
}

void BmCoreApp::writeTrayConfig() {
    const std::filesystem::path target = trayConfigPath();
    const std::string text = mTrayConfig.toIniText();
    bw::bm::utils::UniqueFd folder(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const int error =
        folder ? bw::bm::utils::replaceFileAt(folder.get(), target.filename().string(), text, 0600) : errno;
    if (error != 0) {
        LOG(error) << "[app] Cannot save the tray settings to " << target.string() << ": "
                   << std::error_code(error, std::generic_category()).message();
    }
}

std::weak_ptr<JsonRoller> BmCoreApp::jsonRoller() const { return mJsonRoller.load(); }

void BmCoreApp::setJsonRoller(std::shared_ptr<JsonRoller> roller) { mJsonRoller.store(std::move(roller)); }

}  // namespace bw::bm
