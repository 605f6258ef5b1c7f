// The browser helper: started by the embedded browser for its sub-processes.
#include <unistd.h>

#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <string>

#include "BrindleManagerNext/bm_cef_helper/IPCWorker.h"
#include "BrindleManagerNext/bm_cef_helper/RenderApp.h"
#include "bmcef/CefRender.h"
#include "bmcore/logging/Log.h"
#include "bmcore/logging/LoggingSetup.h"
#include "common/FileIo.h"

namespace {

constexpr const char* kHelperUsage =
    "Usage: bm_cef_helper --type=TYPE [switches of the embedded browser]\n"
    "The browser helper of BrindleManagerUI: its embedded browser starts it for each render process\n"
    "(--type=renderer), passing the switches it needs. It is not meant to be started by hand; every\n"
    "other switch is the browser's.\n";

// Only the two words themselves: every other switch belongs to the browser.
bool helperHelpAsked(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return true;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    // Answered before the logging and the browser library are touched, so the usage text is all
    // that is printed.
    if (helperHelpAsked(argc, argv)) {
        std::cout << kHelperUsage << std::flush;
        return 0;
    }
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
    // The comparison is exact: any other type, an empty one included, gets an OtherApp and no
    // worker.
    if (type == "renderer") {
        std::cout << "Creating a RENDERER type app object" << std::endl;
        app = new helper::RenderApp(helper::RenderApp::originsFrom(cmd->GetSwitchValue("bm-bridge-origins")));
        try {
            // The worker has to exist before cef_execute_process, because contexts created during
            // that call connect through IPCWorker::instance(), which throws without one. If its
            // thread cannot start, the process ends with status 1 before serving any page.
            worker = helper::IPCWorkerWin::create();
        } catch (const std::exception& e) {
            bw::bm::utils::writeLine(STDERR_FILENO, std::string("The bridge worker cannot start: ") + e.what());
            return 1;
        }
    } else {
        std::cout << "Creating an OTHER type app object" << std::endl;
        app = new helper::OtherApp();
    }
    // Runs the sub-process until it ends and gives its exit code, which is passed on unchanged
    // below.
    const int code = cef::cef_execute_process(cef::CefMainArgs(argc, argv), app, nullptr);
    // Ends the worker's loop, closes its connections and joins the thread while main is still
    // running. From here on IPCWorker::instance() throws.
    worker.reset();
    LOG(info) << "[helper] SUBPROCESS exit: " << type;
    return code;
}
