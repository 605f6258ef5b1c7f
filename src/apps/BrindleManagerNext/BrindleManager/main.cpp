// The core program: the notification-area agent of Brindle Manager.
#include <unistd.h>

#include <exception>

#include "BrindleManagerNext/BrindleManager/BmEntryPoint.h"
#include "common/FileIo.h"
#include "common/FormatException.h"
#include "winsupport/CommandLine.h"

int main() {
    // Before any thread exists, so that every thread keeps the ending signals blocked.
    bw::bm::installTrayAgentSignalHandling();
    try {
        return bw::bm::trayAgentMain(BW::Winsupport::commandLineArguments());
    } catch (const std::exception& e) {
        bw::bm::utils::writeLine(STDERR_FILENO, bw::bm::utils::formatException(e));
        return 1;
    }
}
