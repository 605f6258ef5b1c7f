// The user-interface program of Brindle Manager, started by the core program.
#include "BrindleManagerNext/BrindleManagerUI/UIEntry.h"
#include "winsupport/CommandLine.h"

int main() {
    // Before any thread exists, so that every thread keeps the ending signals blocked.
    bw::bm::installUISignalHandling();
    return bw::bm::uiProgramMain(BW::Winsupport::commandLineArguments());
}
