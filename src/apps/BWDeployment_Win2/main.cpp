// BWDeployment2: the deployment service program. Takes no arguments.
#include "BWDeployment_Win2/InstallerEngine.h"
#include "BWDeployment_Win2/ServiceMain.h"

int main() {
    bw::bm::deployment_service::useInstallerEngine();
    return bw::bm::deployment_service::deploymentMain();
}
