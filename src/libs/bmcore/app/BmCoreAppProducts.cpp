// The maker's installed products, read from the local installation database.
#include <memory>

#include "bmcore/app/BmCoreApp.h"
#include "detector/InstallDetector.h"
#include "detector/Products.h"

namespace bw::bm {

std::shared_ptr<detector::InstallDetector> BmCoreApp::makeInstallDetector() const {
    return std::make_shared<detector::InstallDetector>(mConfig.getPath("deployment.database-path").string());
}

std::shared_ptr<entities::ProductSet> BmCoreApp::installedProducts() { return makeInstallDetector()->Detect(); }

}  // namespace bw::bm
