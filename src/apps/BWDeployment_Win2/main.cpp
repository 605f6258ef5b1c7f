// BWDeployment2: the deployment service program. Reads no arguments but --help (or -h) and the
// package's --register-service and --unregister-service.
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <string>

#include "BWDeployment_Win2/InstallerEngine.h"
#include "BWDeployment_Win2/ServiceMain.h"
#include "BWDeployment_Win2/ServiceRegistration.h"
#include "common/FileIo.h"

namespace {

constexpr const char* kDeploymentUsage =
    "Usage: BWDeployment2\n"
    "The Brindle Works deployment service: writes the maker's packages into protected folders for the\n"
    "core program BrindleManager. Started by the service manager (systemd, with the units in\n"
    "packaging/systemd) or on demand when the core program connects; by hand it runs in console mode\n"
    "until Ctrl-C.\n"
    "  --register-service    write the service's class registration into the machine's registry\n"
    "                        (under $BM_SYSTEM_ROOT, default /) and end; the package does this\n"
    "  --unregister-service  remove it again and end\n"
    "It reads no other arguments: every other word is ignored.\n";

// The package's registration step: the exit code, with what failed on standard error.
int deploymentRegistration(bool add) {
    // Both functions return an empty text on success and otherwise say what failed, so the text
    // alone decides between exit code 0 and 1.
    const std::string failure =
        add ? bw::bm::deployment_service::registerServiceClass() : bw::bm::deployment_service::unregisterServiceClass();
    if (failure.empty()) return 0;
    bw::bm::utils::writeLine(STDERR_FILENO, "BWDeployment2: " + failure);
    return 1;
}

}  // namespace

// Either prints the usage, changes the registration, or runs the service until deploymentMain
// returns.
int main(int argc, char** argv) {
    // Help gets a pass of its own so that it wins wherever it stands: "--register-service --help"
    // prints the usage and registers nothing.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::cout << kDeploymentUsage << std::flush;
            return 0;
        }
    }
    // The first registration word found decides and ends the program; a second one after it is not
    // looked at.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--register-service") == 0) return deploymentRegistration(true);
        if (std::strcmp(argv[i], "--unregister-service") == 0) return deploymentRegistration(false);
    }
    // The engine is set up before deploymentMain takes control, as nothing after that call runs
    // here. Its return value becomes the exit code.
    bw::bm::deployment_service::useInstallerEngine();
    return bw::bm::deployment_service::deploymentMain();
}
