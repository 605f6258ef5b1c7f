// BWDeployment2: the deployment service program. Reads no arguments but --help (or -h).
#include <cstring>
#include <iostream>

#include "BWDeployment_Win2/InstallerEngine.h"
#include "BWDeployment_Win2/ServiceMain.h"

namespace {

constexpr const char* kDeploymentUsage =
    "Usage: BWDeployment2\n"
    "The Brindle Works deployment service: writes the maker's packages into protected folders for the\n"
    "core program BrindleManager. Started by the service manager (systemd, with the units in\n"
    "packaging/systemd) or on demand when the core program connects; by hand it runs in console mode\n"
    "until Ctrl-C. It reads no other arguments: every other word is ignored.\n";

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::cout << kDeploymentUsage << std::flush;
            return 0;
        }
    }
    bw::bm::deployment_service::useInstallerEngine();
    return bw::bm::deployment_service::deploymentMain();
}
