// The maker's installed products, read from the local installation database.
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "bmcore/app/BmCoreApp.h"
#include "bmcore/logging/Log.h"
#include "detector/InstallDetector.h"
#include "detector/Products.h"

namespace bw::bm {

// Turns the detector's product set into JSON keyed by product id, then by host app instance. Each
// query makes its own detector from the configured database path, so no result is kept here
// between calls; the asynchronous form posts the same detection as a job.
std::shared_ptr<detector::InstallDetector> BmCoreApp::makeInstallDetector() const {
    return std::make_shared<detector::InstallDetector>(mConfig.getPath("deployment.database-path").string());
}

std::shared_ptr<entities::ProductSet> BmCoreApp::installedProducts() { return makeInstallDetector()->Detect(); }

nlohmann::json BmCoreApp::detectInstalledProducts() const {
    const std::shared_ptr<entities::ProductSet> products = makeInstallDetector()->Detect();
    nlohmann::json result = nlohmann::json::object();
    for (const auto& product : products->products()) {
        auto& byHost = result[product->productId()];
        // A new product id starts as null and becomes an object here, so a product without
        // components still shows as {}. An id met again keeps the hosts already gathered.
        if (!byHost.is_object()) byHost = nlohmann::json::object();
        for (const auto& instance : product->instances()) {
            for (const auto& component : instance->components()) {
                const std::string& host = component->hostAppInstance();
                // With instances A and B both on host h, A's entry stays and B's is skipped, but
                // B's components on other hosts are still added.
                if (byHost.contains(host)) {
                    // The first record stands; the rest is reported, not refused.
                    LOG(error) << "[app] Installation database is not in a consistent state: more than one instance of "
                               << product->productId() << " registered for host app instance " << host;
                    continue;
                }
                byHost[host] = {{"product-instance",
                                 {{"instanceid", instance->instanceId()},
                                  {"version", instance->version().toString()},
                                  {"title", instance->title()}}}};
            }
        }
    }
    return result;
}

boost::future<nlohmann::json> BmCoreApp::detectInstalledProductsAsync() {
    return postFunction(coreapp_jobs::detectInstalledProductsAsync, [this] { return detectInstalledProducts(); });
}

}  // namespace bw::bm
