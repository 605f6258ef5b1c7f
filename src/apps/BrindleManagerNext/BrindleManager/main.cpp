// The core program: the notification-area agent of Brindle Manager.
#include <exception>
#include <iostream>

#include "BrindleManagerNext/BrindleManager/BmEntryPoint.h"
#include "common/FormatException.h"
#include "winsupport/CommandLine.h"

int main() {
    // Before any thread exists, so that every thread keeps the ending signals blocked.
    bw::bm::installTrayAgentSignalHandling();
    try {
        return bw::bm::trayAgentMain(BW::Winsupport::commandLineArguments());
    } catch (const std::exception& e) {
        std::cerr << bw::bm::utils::formatException(e) << "\n";
        return 1;
    }
}
