#pragma once
// Asks the product-update service for the newest version of each of the maker's products and
// tells a callback whether one of the installed products is older. A check that gets no usable
// answer calls the callback not at all, so the last answer stays in force.
#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <optional>

namespace bw::bm {

class Configuration;
class CoreAppContext;

namespace entities {
class ProductSet;
}

class ProductUpdate {
public:
    // `application` gives the installed products; not owned, it outlives this object.
    ProductUpdate(const Configuration& configuration, std::function<void(bool)> resultCallback,
                  CoreAppContext* application);

    // One pass; calls the callback at most once, on this thread. Catches nothing.
    void check();

    // GET "<serverorigin.productupdate>/products/max": the parsed reply, whatever its type, or
    // none after a transport error, a status outside 200 to 299 or a body that is not JSON.
    static std::optional<nlohmann::json> queryEndpoint(const Configuration& configuration);
    // Whether a member names an installed product and offers a version newer than one of its
    // instances. A matching member that is not a JSON string throws the JSON type error.
    static bool isUpdateAvailable(const entities::ProductSet& products, const nlohmann::json& reply);

private:
    const Configuration& configuration;
    std::function<void(bool)> resultCallback;
    CoreAppContext* application;
};

}  // namespace bw::bm
