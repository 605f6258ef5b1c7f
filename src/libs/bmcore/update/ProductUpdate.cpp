/*
 * Fetches a JSON reply that maps product ids to versions, compares it with the installed products
 * and hands the verdict to a callback. check drives the pass: queryEndpoint turns a failed request
 * into an empty result, which ends the pass without a verdict, and isUpdateAvailable stops at the
 * first instance that is older than its offer. Both helpers are static and keep no state, so each
 * pass starts afresh.
 */
#include "bmcore/update/ProductUpdate.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <sstream>
#include <string>

#include "bmcore/app/context/CoreAppContext.h"
#include "bmcore/config/Configuration.h"
#include "bmcore/logging/Log.h"
#include "bmcore/network/Network.h"
#include "common/JsonParse.h"
#include "common/Version.h"
#include "detector/Products.h"

namespace bw::bm {

namespace {

std::string productVersionFourParts(const BW::Deft::Data::Version& v) {
    std::ostringstream out;
    out << v.majorPart() << '.' << v.minorPart() << '.' << v.buildPart() << '.' << v.revisionPart();
    return out.str();
}

// Ids must match exactly, case included. The result is borrowed from the set, so the set has to
// outlive it; null when no product has the id.
const entities::Product* productNamed(const entities::ProductSet& products, const std::string& id) {
    for (const auto& product : products.products())
        if (product && product->productId() == id) return product.get();
    return nullptr;
}

}  // namespace

ProductUpdate::ProductUpdate(const Configuration& configuration, std::function<void(bool)> resultCallback,
                             CoreAppContext* application)
        : configuration(configuration), resultCallback(std::move(resultCallback)), application(application) {}

void ProductUpdate::check() {
    const auto reply = queryEndpoint(configuration);
    if (!reply) return;
    bool available = false;
    {
        // Held by this block only, so this reference to the product list is gone before the
        // callback runs.
        const std::shared_ptr<entities::ProductSet> products = application->installedProducts();
        if (!products) throw std::runtime_error("No installed products could be listed.");
        available = isUpdateAvailable(*products, *reply);
    }
    resultCallback(available);
}

std::optional<nlohmann::json> ProductUpdate::queryEndpoint(const Configuration& configuration) {
    http::Session session = Network::configureSession();
    session.updateHeader({{"Accept", "application/json"}});
    session.setUrl(configuration.getString("serverorigin.productupdate") + "/products/max");
    if (auto auth = Network::authInterceptor()) session.addInterceptor(auth);
    const http::Response response = session.Get();
    if (response.error) {
        LOG(debug) << "[update] Error checking product updates endpoint. " << response.error.message;
        return std::nullopt;
    }
    if (response.status_code < 200 || response.status_code > 299) {
        LOG(debug) << "[update] Error checking product updates endpoint. " << response.status_line;
        return std::nullopt;
    }
    try {
        // Only a syntax error counts as no answer; other exceptions pass to the caller.
        return utils::parseJson(response.text);
    } catch (const nlohmann::json::parse_error&) {
        LOG_PAYLOAD(debug, response.text) << "[update] '/products/max' did not return valid json:";
        return std::nullopt;
    }
}

bool ProductUpdate::isUpdateAvailable(const entities::ProductSet& products, const nlohmann::json& reply) {
    // For an array reply the keys are the indices "0", "1" and so on, so it gives false unless a
    // product has such an id.
    for (const auto& item : reply.items()) {
        const entities::Product* product = productNamed(products, item.key());
        if (!product) continue;
        const auto offered = BW::Deft::Data::Version::fromString(item.value().get<std::string>());
        // An offer that cannot be read as a version is passed over, and the other products are
        // still compared.
        if (!offered) continue;
        for (const auto& instance : product->instances()) {
            if (!instance) continue;
            const auto installed = instance->version();
            LOG(debug) << "[update] " << instance->title()
                       << " installed version: " << productVersionFourParts(installed)
                       << " update Version: " << productVersionFourParts(*offered) << "\n";
            if (installed < *offered) {
                LOG(debug) << "[update] Updates available.";
                return true;
            }
        }
    }
    LOG(debug) << "[update] No updates available.";
    return false;
}

}  // namespace bw::bm
