// BWDeployment2: the deployment service program. Takes no arguments.
#include "BWDeployment_Win2/ServiceMain.h"

int main() { return bw::bm::deployment_service::deploymentMain(); }
