#pragma once
// The real install engine behind the session's tasks, and the real mandatory set-up.
#include "install/sigverifier/SigVerifier.h"

namespace bw::bm::deployment_service {

// Installs the installer's factory (packages checked against `keys`, the built-in key table when
// empty) and the install library's mandatory set-up.
void useInstallerEngine(sigverifier::KeyProvider keys = {});

}  // namespace bw::bm::deployment_service
