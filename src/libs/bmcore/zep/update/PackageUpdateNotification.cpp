/*
 * Turns a list of outdated packages into the JSON message for the plug-ins. One pass over the list
 * builds the package entries and notes the first package of each host instance; a second pass
 * makes one navigation request for each of these instances, with its ids percent-encoded. The
 * overload without a time reads the system clock and calls the other.
 */
#include "bmcore/zep/update/PackageUpdateNotification.h"

#include <chrono>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace bw::bm::zep {

namespace {

nlohmann::json navigationRequestFor(const std::string& hostInstanceId, const std::string& packageId) {
    // The separators are added after encoding, so they stay the only raw ones: the ids "a&b" and
    // "h1" give "packageId=a%26b&hostInstanceId=h1".
    const std::string arguments = "packageId=" + percentEncodeNavigationArgument(packageId) +
                                  "&hostInstanceId=" + percentEncodeNavigationArgument(hostInstanceId);
    // The doubled braces matter: nlohmann::json makes an object of a list of pairs, but an array
    // of a single bare pair of strings.
    return {
        {"type", "navigation_request"},
        {"source", {{"name", "com.bw.bwcore"}}},
        {"target", {{"name", "com.brindleworks.brindlemanager"}}},
        {"command",
         nlohmann::json::array({{{"name", "navigate"}, {"targetPage", "assets_manager"}, {"arguments", arguments}}})},
        {"targetPage", "assets_manager"},
        {"arguments", arguments},
        {"message", "User clicked `See Changes` button in BWCore Panel"},
        {"hostInstanceId", hostInstanceId},
    };
}

}  // namespace

std::string percentEncodeNavigationArgument(const std::string& text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(text.size());
    for (const char c : text) {
        // A plain char may be signed, and a byte above 0x7F would then give a negative index into
        // `hex`. As unsigned, the UTF-8 bytes C3 A9 become "%C3%A9".
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
            byte == '-' || byte == '.' || byte == '_' || byte == '~') {
            encoded.push_back(c);
        } else {
            encoded.push_back('%');
            encoded.push_back(hex[byte >> 4]);
            encoded.push_back(hex[byte & 0x0F]);
        }
    }
    return encoded;
}

nlohmann::json makePackageUpdateNotification(const std::vector<PackageUpdateInfo>& updates, utils::TimePoint now) {
    const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    nlohmann::json packages = nlohmann::json::array();
    // The first package of each host instance, in list order.
    std::map<std::string, const PackageUpdateInfo*> firstOfHost;
    // The map keeps pointers into the caller's list, which stays unchanged until the function
    // returns.
    for (const auto& update : updates) {
        nlohmann::json package = {{"packageId", update.packageId},
                                  {"currentVersion", update.currentVersion},
                                  {"availableVersion", update.availableVersion}};
        // Left out altogether when there are none, so a reader must allow for the missing key.
        if (!update.hostRequirements.empty()) package["hostRequirements"] = update.hostRequirements;
        packages.push_back(std::move(package));
        const auto id = update.hostRequirements.find("host.instance_id");
        // `emplace` ignores a key already present, so the first package wins: p1 and p2 of host A
        // and p3 without an id give A with p1 and the empty key with p3.
        firstOfHost.emplace(id == update.hostRequirements.end() ? std::string() : id->second, &update);
    }
    // Made an object explicitly, so that an empty list gives {} and not null.
    nlohmann::json navigationRequests = nlohmann::json::object();
    for (const auto& [hostInstanceId, first] : firstOfHost)
        navigationRequests[hostInstanceId] = navigationRequestFor(hostInstanceId, first->packageId);
    return {{"recipient", "com.bw.bwcore"},
            {"body",
             {{"type", "asset_change"},
              {"messageType", 0},
              {"summary", "Package updates are available"},
              {"timestamp", milliseconds},
              {"packages", std::move(packages)},
              {"navigationRequests", std::move(navigationRequests)}}}};
}

nlohmann::json makePackageUpdateNotification(const std::vector<PackageUpdateInfo>& updates) {
    return makePackageUpdateNotification(updates,
                                         std::chrono::time_point_cast<utils::Ticks>(std::chrono::system_clock::now()));
}

}  // namespace bw::bm::zep
