#pragma once
// The application object of the user-interface program: one per process, reachable through
// instance(). Its constructor reads the options, builds the configuration the core program handed
// over (or the program's own), picks the log group, starts logging and loads ui.config.
#include <boost/property_tree/ptree.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bmcore/config/Configuration.h"
#include "bmcore/logging/files/LoggingGroup.h"

namespace bw::bm {

class UIApplication {
public:
    // `arguments` without the program name. Throws what the options parser, the Base64 check, the
    // INI reader, the UTF-8 check, Configuration::create or makeLoggingGroup throw.
    explicit UIApplication(std::vector<std::string> arguments);
    UIApplication(const UIApplication&) = delete;
    UIApplication& operator=(const UIApplication&) = delete;
    // Saves ui.config, then clears instance().
    virtual ~UIApplication();

    // The process's application object, or null.
    static UIApplication* instance() noexcept;

    std::shared_ptr<Configuration> configuration() const { return configuration_; }
    const loggingutils::LoggingGroup& logGroupFolder() const noexcept { return logGroup_; }
    const std::vector<std::string>& arguments() const noexcept { return arguments_; }
    boost::property_tree::ptree& uiConfig() noexcept { return uiConfig_; }

    // Reads ui.config over uiConfig() (see loadUIConfigFile); saveUIConfig writes it back.
    void loadUIConfig();
    void saveUIConfig();
    // The local open-in-browser setting of ui.config; logs it.
    bool getOpenInBrowserSetting();

protected:
    bool exitRequested_ = false;
    bool windowShown_ = false;
    std::vector<std::string> arguments_;
    int openWindowCount_ = 0;
    bool acceptingActivation_ = true;
    std::shared_ptr<Configuration> configuration_;
    boost::property_tree::ptree uiConfig_;
    loggingutils::LoggingGroup logGroup_;
};

}  // namespace bw::bm
