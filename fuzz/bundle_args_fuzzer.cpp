// The service's readers of a bundle's create arguments and deployment plan under arbitrary input,
// read as the service reads it (the nesting limit first): malformed documents end in exceptions,
// never in a crash; an accepted plan writes back to a text that reads to the same text again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/JsonParse.h"
#include "deployment2/bundle/DeploymentPlanJson.h"
#include "deployment2/bundle/ServiceArguments.h"

namespace dep = bw::bm::deployment2;
namespace zep = bw::bm::zep;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto document =
        bw::bm::utils::parseJsonOrDiscarded(std::string_view(reinterpret_cast<const char*>(data), size));
    if (document.is_discarded()) return 0;

    try {
        const dep::CreateArguments args = dep::readCreateArguments(document);
        (void)dep::writeCreateArguments(args);
    } catch (const std::exception&) {}

    const nlohmann::json& planJson =
        document.is_object() && document.contains("aPlan") ? document.at("aPlan") : document;
    std::string written;
    try {
        written = dep::writeExecuteArguments(zep::readDeploymentPlan(planJson));
    } catch (const std::exception&) {
        return 0;
    }
    const std::string again =
        dep::writeExecuteArguments(zep::readDeploymentPlan(nlohmann::json::parse(written).at("aPlan")));
    if (again != written) std::abort();
    return 0;
}
