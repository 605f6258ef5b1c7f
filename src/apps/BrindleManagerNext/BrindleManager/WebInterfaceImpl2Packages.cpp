// The package system as the page sees it: user variables, installed instances, running operations,
// the store's platform values, path resolution, the status check and the seven store operations;
// and the page's description of the platform.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "BrindleManagerNext/BrindleManager/WebInterfaceImpl2.h"
#include "BrindleManagerNext/BrindleManager/WebInterfaceImpl2Jobs.h"
#include "bmcore/sysinfo/bwsysinfo.h"
#include "bmcore/zep/model/PackageTypes.h"
#include "bmcore/zep/model/VariableSource.h"
#include "bmcore/zep/store/PlatformInfo.h"
#include "bmcore/zep/store/RequestJson.h"
#include "bmcore/zep/store/ResultJson.h"
#include "jcpp/tray/RequirementsArgument.h"

namespace bw::bm::tray_agent {

namespace {

// Requirements as the store's variable scope reads them.
zep::Requirements packageMethodsScope(const std::map<std::string, std::string>& values) {
    // ZEPVarsGet and ZEPVarsSet both build their scope here, so a change to which argument takes
    // the values affects reading and writing alike.
    return zep::Requirements({}, values);
}

}  // namespace

StringMap toUtf8PathMap(const std::map<std::string, std::filesystem::path>& paths) {
    StringMap texts;
    for (const auto& [name, path] : paths) texts.emplace(name, path.string());
    return texts;
}

// A missing or non-array "os_compatibility" means both systems, but an empty array adds no flag at
// all. For example, ["osx"] gives osx alone, and a word other than the two known ones is ignored.
// An element that is not a string makes get throw, which ends the whole call.
zep::OSCompatibilityFlags readCheckCompatibility(const nlohmann::json& arguments) {
    const auto found = arguments.find("os_compatibility");
    if (found == arguments.end() || !found->is_array())
        return zep::OSCompatibility::windows | zep::OSCompatibility::osx;
    zep::OSCompatibilityFlags flags;
    for (const auto& element : *found) {
        const auto word = element.get<std::string>();
        if (word == "windows") flags |= zep::OSCompatibility::windows;
        if (word == "osx") flags |= zep::OSCompatibility::osx;
    }
    return flags;
}

StringMap WebInterfaceImpl2::platformDescription() {
    // The architecture passes from one enum to the other by its number, so the two must keep the
    // same values in step; renumbering one alone would report a wrong name.
    const auto architecture = static_cast<zep::Architecture>(static_cast<int>(sysinfo::getArchitecture()));
    return {{"os-name", zep::operatingSystemName(zep::currentOperatingSystem())},
            {"os-version", sysinfo::getOSVersion().toString()},
            {"hardware-architecture", zep::architectureName(architecture)},
            {"network-settings", sysinfo::getProxySettings()}};
}

boost::future<StringMap> WebInterfaceImpl2::getPlatform() {
    // Runs outside the scheduler, so the answer does not wait behind queued package jobs, unlike
    // ZEPGetPlatform.
    return web_jobs::ownThreadJob([] { return platformDescription(); });
}

// The JSON is copied into the job and parsed there, so malformed requirements reach the caller
// through the future. ZEPVarsSet parses before queueing and throws from the call itself.
boost::future<std::vector<zep::UserVariable>> WebInterfaceImpl2::ZEPVarsGet(const nlohmann::json& requirements) {
    return web_jobs::scheduledJob("ZEPVarsGet", [requirements] {
        const auto scope = parseRequirements(requirements);
        auto variables = web_jobs::storeOf(web_jobs::currentApp())->getUserVariables();
        // Without requirements there is no filter, and the page gets the full list.
        if (!scope) return variables;
        // Those whose constraints accept the requirements and mention every one of them.
        const auto wanted = packageMethodsScope(*scope);
        std::vector<zep::UserVariable> matching;
        for (auto& variable : variables) {
            // An empty key set counts as a match. The vector is the job's own copy, so matching
            // elements can be moved out of it.
            if (zep::collectRequirementKeys(variable.constraints, wanted, zep::RejectUnconstrainedKeys).empty())
                matching.push_back(std::move(variable));
        }
        return matching;
    });
}

boost::future<bool> WebInterfaceImpl2::ZEPVarsSet(const std::vector<zep::UserVariable>& variables,
                                                  const nlohmann::json& requirements) {
    std::optional<zep::Requirements> scope;
    // When no requirements are parsed, the scope stays empty as an optional, and the store
    // receives that instead of a scope without values.
    if (auto values = parseRequirements(requirements)) scope = packageMethodsScope(*values);
    return web_jobs::scheduledJob("ZEPVarsSet", [variables, scope = std::move(scope)] {
        return web_jobs::storeOf(web_jobs::currentApp())->setUserVariables(variables, scope);
    });
}

std::vector<zep::EventSource> WebInterfaceImpl2::ZEPCurrentOperationsTask() {
    return web_jobs::storeOf(web_jobs::currentApp())->currentOperations();
}

boost::future<std::vector<zep::EventSource>> WebInterfaceImpl2::ZEPCurrentOperations() {
    // The list is taken when the job's turn comes, so it shows the operations of that moment and
    // not of the moment the page asked.
    return web_jobs::scheduledJob("ZEPCurrentOperations", [] { return ZEPCurrentOperationsTask(); });
}

boost::future<nlohmann::json> WebInterfaceImpl2::ZEPList() {
    return web_jobs::scheduledJob("ZEPList", [] {
        // One shared pointer serves both reads, which keeps the same store alive until the
        // packages and the damaged plugins are combined.
        const auto store = web_jobs::storeOf(web_jobs::currentApp());
        return zep::installedListJson(store->list(), store->damagedPlugins());
    });
}

// This and the six other store operations differ in their request type, which selects both the
// from_json overload and the store's call operator. The declared handle type has to fit what that
// operator returns.
zep::AsyncHandle<zep::DetachedPackageInstance> WebInterfaceImpl2::ZEPPreview(const nlohmann::json& request) {
    return web_jobs::storeOperation<zep::Preview>(request);
}

zep::AsyncHandle<zep::DetachedPackageInstance> WebInterfaceImpl2::ZEPFetch(const nlohmann::json& request) {
    return web_jobs::storeOperation<zep::Fetch>(request);
}

zep::AsyncHandle<zep::InstalledPackageInstance> WebInterfaceImpl2::ZEPInstall(const nlohmann::json& request) {
    return web_jobs::storeOperation<zep::Install>(request);
}

zep::AsyncHandle<zep::CreateResult> WebInterfaceImpl2::ZEPPush(const nlohmann::json& request) {
    return web_jobs::storeOperation<zep::Push>(request);
}

zep::AsyncHandle<zep::InstalledPackageInstance> WebInterfaceImpl2::ZEPPull(const nlohmann::json& request) {
    return web_jobs::storeOperation<zep::Pull>(request);
}

zep::AsyncHandle<zep::InstalledPackageInstance> WebInterfaceImpl2::ZEPRemove(const nlohmann::json& request) {
    return web_jobs::storeOperation<zep::Remove>(request);
}

zep::AsyncHandle<zep::CreateResult> WebInterfaceImpl2::ZEPMake(const nlohmann::json& request) {
    return web_jobs::storeOperation<zep::Make>(request);
}

boost::future<zep::PackageStatus> WebInterfaceImpl2::ZEPCheck(const nlohmann::json& arguments) {
    const auto store = web_jobs::storeOf(web_jobs::currentApp());
    // The page is told which field it left out; a floating id outside the 64-bit range is refused,
    // never cast.
    if (arguments.is_object() && !arguments.contains("instance_id"))
        throw std::invalid_argument("missing field 'instance_id'");
    // Arguments that are not an object skip the test above and fail here, since at() throws on
    // them.
    const std::int64_t instanceId = zep::readInstanceId(arguments.at("instance_id"));
    // The arguments are read on the calling thread, so their errors leave at once; the future is
    // the store's own, with no scheduler job around it.
    return store->check(instanceId, readCheckCompatibility(arguments));
}

boost::future<StringMap> WebInterfaceImpl2::ZEPGetPlatform() {
    return web_jobs::scheduledJob("ZEPGetPlatform", [] { return zep::getPlatformInfo(); });
}

// Resolves patterns either for an installed instance or for given requirements and variables. With
// "instance_id" 7 and the other two fields all present, instance 7 decides and the others are not
// read. Patterns and options are converted before queueing, so bad input throws from the call,
// while failures in the store come through the future.
boost::future<StringMap> WebInterfaceImpl2::ZEPResolvePaths(const nlohmann::json& patterns,
                                                            const nlohmann::json& options) {
    auto texts = patterns.get<std::vector<std::string>>();
    if (options.is_object() && options.contains("instance_id")) {
        const std::int64_t instanceId = zep::readInstanceId(options.at("instance_id"));
        return web_jobs::scheduledJob("ZEPResolvePaths", [texts = std::move(texts), instanceId] {
            return toUtf8PathMap(web_jobs::storeOf(web_jobs::currentApp())->resolveInstancePaths(instanceId, texts));
        });
    }
    if (options.is_object() && options.contains("requirements") && options.contains("variables")) {
        auto requirements = options.at("requirements").get<std::map<std::string, std::string>>();
        zep::VariableSources variables;
        zep::readVariableSources(options.at("variables"), variables);
        // The patterns are still intact here, because the branch that moves them above always
        // returns.
        return web_jobs::scheduledJob(
            "ZEPResolvePaths",
            [texts = std::move(texts), requirements = std::move(requirements), variables = std::move(variables)] {
                return toUtf8PathMap(
                    web_jobs::storeOf(web_jobs::currentApp())->resolvePaths(requirements, variables, texts));
            });
    }
    // Reached when options is not an object, or when it has no "instance_id" and lacks
    // "requirements" or "variables"; one of those two alone is not enough.
    throw std::logic_error("Incorrect args type.");
}

}  // namespace bw::bm::tray_agent
