// Host-application settings and detection. Filled by the host-settings work; until then no
// host definitions can be had, so detection fails and no settings are loaded.
#include <memory>
#include <mutex>
#include <stdexcept>

#include "bmcore/app/BmCoreApp.h"
#include "bmcore/zep/store/CachedObject.h"
#include "detector/HostAppDetector.h"
#include "detector/HostAppInstance.h"

namespace bw::bm {

std::shared_ptr<entities::HostAppInstanceSet> BmCoreApp::configuredHostAppInstances() const {
    std::lock_guard lock(mHostAppInstancesMutex);
    return mConfiguredHostAppInstances;
}

std::shared_ptr<entities::HostAppInstanceSet> BmCoreApp::detectHostAppInstances() {
    const auto detector = mHostAppDetectorCache->get(true);
    if (!detector || !*detector) throw std::runtime_error("No host-application detector.");
    return (*detector)->detect();
}

boost::future<std::shared_ptr<entities::HostAppInstanceSet>> BmCoreApp::detectHostAppInstancesAsync() {
    return postFunction(coreapp_jobs::detectHostAppInstancesAsync, [this] { return detectHostAppInstances(); });
}

void BmCoreApp::loadHostAppSettings() {}

std::shared_ptr<const detector::HostAppDetector> BmCoreApp::makeHostAppDetector() {
    throw std::runtime_error("The host definitions are not available.");
}

}  // namespace bw::bm
