#include "BrindleManagerNext/BrindleManagerUI/UIApplication.h"

#include <iostream>

#include "BrindleManagerNext/BrindleManagerUI/UIConfigFile.h"
#include "BrindleManagerNext/BrindleManagerUI/UIOptions.h"
#include "bmcore/config/StandardFolders.h"
#include "bmcore/logging/Log.h"
#include "bmcore/logging/files/ProcessLogging.h"
#include "common/Utf8.h"

namespace bw::bm {

namespace {
UIApplication* gUIApplicationInstance = nullptr;
}  // namespace

UIApplication::UIApplication(std::vector<std::string> arguments) : arguments_(std::move(arguments)) {
    gUIApplicationInstance = this;
    try {
        const boost::program_options::variables_map options = parseUICommandLine(arguments_);
        if (options.count("help") != 0) std::cout << uiCommandLineOptions() << "\n";

        if (options.count("config") != 0) {
            // Exactly the keys the core program wrote: no defaults, none of this program's options.
            configuration_ = Configuration::fromIniText(decodeConfigBase64(options["config"].as<std::string>()));
        } else {
            configuration_ = Configuration::create(configurationOverridePath(), options);
        }

        std::filesystem::path given;
        if (options.count("loggroup") != 0) given = utils::utf8ToWide(options["loggroup"].as<std::string>());
        if (!given.empty()) {
            logGroup_.path = given;
        } else {
            logGroup_ = makeLoggingGroup(configuration_->getPath("log.group-folder"));
        }
        initializeProcessLogging("UI", logGroup_);
        if (given.empty()) LOG(warning) << "No log group folder supplied; using created own folder.";

        loadUIConfig();
    } catch (...) {
        gUIApplicationInstance = nullptr;
        throw;
    }
}

UIApplication::~UIApplication() {
    saveUIConfig();
    gUIApplicationInstance = nullptr;
}

UIApplication* UIApplication::instance() noexcept { return gUIApplicationInstance; }

void UIApplication::loadUIConfig() { loadUIConfigFile(uiConfigPath(), uiConfig_); }

void UIApplication::saveUIConfig() {
    try {
        saveUIConfigFile(uiConfigPath(), uiConfig_);
    } catch (const std::exception&) {
        // The folder could not be found: nothing to save to.
    }
}

bool UIApplication::getOpenInBrowserSetting() {
    const bool value = openInBrowserSettingOf(uiConfig_);
    LOG(info) << "getOpenInBrowserSetting: " << (value ? 1 : 0);
    return value;
}

}  // namespace bw::bm
