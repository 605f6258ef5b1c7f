// The browser helper: started by the embedded browser for its sub-processes.
#include <exception>
#include <iostream>
#include <memory>
#include <string>

#include "BrindleManagerNext/bm_cef_helper/IPCWorker.h"
#include "BrindleManagerNext/bm_cef_helper/RenderApp.h"
#include "bmcef/CefRender.h"
#include "bmcore/logging/Log.h"
#include "bmcore/logging/LoggingSetup.h"

int main(int argc, char** argv) {
    namespace cef = bw::bmcef;
    namespace helper = bw::bm::cefhelper;
    // Standard error is the browser's log.
    bw::bm::loggingutils::LoggingSetup().addConsoleSink();
    cef::CefRefPtr<cef::CefCommandLine> cmd = cef::CefCommandLine::CreateCommandLine();
    cmd->InitFromArgv(argc, argv);
    const std::string type = cmd->GetSwitchValue("type").ToString();
    std::cout << "process type: " << type << std::endl;

    cef::CefRefPtr<cef::CefApp> app;
    std::unique_ptr<helper::IPCWorkerWin> worker;
    if (type == "renderer") {
        std::cout << "Creating a RENDERER type app object" << std::endl;
        app = new helper::RenderApp(helper::RenderApp::originsFrom(cmd->GetSwitchValue("bm-bridge-origins")));
        try {
            worker = helper::IPCWorkerWin::create();
        } catch (const std::exception& e) {
            std::cerr << "The bridge worker cannot start: " << e.what() << std::endl;
            return 1;
        }
    } else {
        std::cout << "Creating an OTHER type app object" << std::endl;
        app = new helper::OtherApp();
    }
    const int code = cef::cef_execute_process(cef::CefMainArgs(argc, argv), app, nullptr);
    worker.reset();
    LOG(info) << "SUBPROCESS exit: " << type;
    return code;
}
