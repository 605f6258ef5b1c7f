#pragma once
// The service's class registration in the machine hive, as the package writes it when it is
// configured and takes it away when it is removed: HKLM\Software\Classes\CLSID\{class id} with
// LocalService naming the service, so that clients look for its socket and never start it.
#include <string>

namespace bw::bm::deployment_service {

// Writes the registration, keeping every other key of the hive. An empty text on success, else
// what failed.
std::string registerServiceClass();
// Removes the registration and the keys it leaves empty; the hive's file (with its lock file and
// folders) goes too once nothing else is in it. Nothing to remove is success.
std::string unregisterServiceClass();

}  // namespace bw::bm::deployment_service
