#include "BrindleManagerNext/BrindleManagerUI/UIEntry.h"

#include <exception>
#include <iostream>

#include "BrindleManagerNext/BrindleManagerUI/UIApplicationWin.h"
#include "BrindleManagerNext/BrindleManagerUI/UIOptions.h"
#include "bmcore/logging/Log.h"
#include "common/ExceptionText.h"
#include "platform/ConsoleControl.h"
#include "platform/MessageQueue.h"
#include "platform/Shell.h"

namespace bw::bm {

namespace {
int uiEntrySignalHandler(platform::DWORD) {
    requestUIEndSession();
    return 1;
}

// Quit messages still queued on this thread must not close the box at once.
void uiEntryDropPendingQuit() {
    platform::MSG msg;
    while (platform::peekMessage(&msg, nullptr, platform::WM_QUIT, platform::WM_QUIT, platform::PM_REMOVE)) {}
}
}  // namespace

void installUISignalHandling() { platform::setConsoleCtrlHandler(&uiEntrySignalHandler, 1); }

int uiProgramMain(const std::vector<std::string>& arguments) {
    try {
        std::vector<std::string> options;
        if (!arguments.empty()) options.assign(arguments.begin() + 1, arguments.end());
        // Asked for its usage, the program starts nothing: no log session, no pipe, no window.
        if (parseUICommandLine(options).count("help") != 0) {
            std::cout << "Usage: BrindleManagerUI [options]\n"
                      << "The Brindle Manager window, started by the core program BrindleManager. Options it does not\n"
                      << "know are ignored.\n\n"
                      << uiCommandLineOptions() << "\n"
                      << std::flush;
            return 0;
        }
        UIApplicationWin application(std::move(options));
        return application.run();
    } catch (const std::exception& e) {
        uiEntryDropPendingQuit();
        const std::string text = std::string("An error occurred in Brindle Manager UI: ") + utils::describeException(e);
        // The box may not be seen (no display): the log keeps the reason.
        LOG(error) << text;
        platform::messageBox(nullptr, text.c_str(), "Brindle Manager", platform::MB_ICONWARNING);
        return 1;
    }
}

}  // namespace bw::bm
