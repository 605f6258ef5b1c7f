// The package-store hooks. Filled by the hooks work; none are registered until then.
#include "bmcore/app/BmCoreApp.h"

namespace bw::bm {

void BmCoreApp::registerZEPHooks() {}

}  // namespace bw::bm
