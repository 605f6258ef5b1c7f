/*
 * Checks the JSON message that announces package updates. Small helpers assemble the expected
 * message as text, which is parsed and compared as a JSON value, so spacing and member order do
 * not matter. A table covers grouping by host instance and encoding at a fixed time, and a second
 * test covers the form that reads the system clock.
 */
#include "bmcore/zep/update/PackageUpdateNotification.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace bw::bm::zep {
namespace {

// The revision ids and the time are fixed because the cases vary only the package id and host
// requirements; the revision time does not appear in the message.
PackageUpdateInfo outdated(std::string id, std::map<std::string, std::string> host = {}) {
    return {std::move(id), "r1", "r2", utils::TimePoint(std::chrono::seconds(1'700'000'000)), std::move(host)};
}

// One navigation request as the plug-ins receive it.
std::string navigationRequestText(const std::string& arguments, const std::string& host) {
    // Both values are pasted in unescaped, so they must not contain quotes or backslashes. The
    // arguments come already percent-encoded, while the host id is given as it is.
    return R"({"type":"navigation_request","source":{"name":"com.bw.bwcore"},)"
           R"("target":{"name":"com.brindleworks.brindlemanager"},)"
           R"("command":[{"name":"navigate","targetPage":"assets_manager","arguments":")" +
           arguments + R"("}],"targetPage":"assets_manager","arguments":")" + arguments +
           R"(","message":"User clicked `See Changes` button in BWCore Panel","hostInstanceId":")" + host + R"("})";
}

// Takes finished JSON fragments, an array and an object. The fixed timestamp has to match the time
// used by the table test.
std::string messageText(const std::string& packages, const std::string& navigationRequests) {
    return R"({"recipient":"com.bw.bwcore","body":{"type":"asset_change","messageType":0,)"
           R"("summary":"Package updates are available","timestamp":1765800000123,"packages":)" +
           packages + R"(,"navigationRequests":)" + navigationRequests + "}}";
}

// The 9999 extra ticks are 0.9999 ms, so rounding would give a timestamp ending in 124; the
// expected text ends in 123.
TEST(PackageUpdateNotification, BuildsTheAssetChangeMessage) {
    // 100-ns ticks below the millisecond are dropped.
    const utils::TimePoint now = utils::TimePoint(std::chrono::milliseconds(1'765'800'000'123)) + utils::Ticks(9999);
    struct Case {
        const char* what;
        std::vector<PackageUpdateInfo> updates;
        std::string expected;
    };
    // Packages a and b share X and yield one request naming a, the first. Under navigationRequests
    // the id is a raw key, but inside the arguments it is encoded: & becomes %26, = %3D, % %25 and
    // a space %20, ü becomes its two UTF-8 bytes %C3%BC, and the characters - _ . ~ stay.
    const std::vector<Case> cases = {
        {"empty list", {}, messageText("[]", "{}")},
        {"two packages of one host instance: one request, for the first",
         {outdated("a", {{"host.instance_id", "X"}}), outdated("b", {{"host.instance_id", "X"}})},
         messageText(
             R"([{"packageId":"a","currentVersion":"r1","availableVersion":"r2","hostRequirements":{"host.instance_id":"X"}},)"
             R"({"packageId":"b","currentVersion":"r1","availableVersion":"r2","hostRequirements":{"host.instance_id":"X"}}])",
             R"({"X":)" + navigationRequestText("packageId=a&hostInstanceId=X", "X") + "}")},
        {"no host instance id: the empty key; no host requirements: no member",
         {outdated("c", {{"host.id", "ILST"}}), outdated("d")},
         messageText(
             R"([{"packageId":"c","currentVersion":"r1","availableVersion":"r2","hostRequirements":{"host.id":"ILST"}},)"
             R"({"packageId":"d","currentVersion":"r1","availableVersion":"r2"}])",
             R"({"":)" + navigationRequestText("packageId=c&hostInstanceId=", "") + "}")},
        {"host instances in id order",
         {outdated("p", {{"host.instance_id", "b2"}}), outdated("q", {{"host.instance_id", "a1"}})},
         messageText(
             R"([{"packageId":"p","currentVersion":"r1","availableVersion":"r2","hostRequirements":{"host.instance_id":"b2"}},)"
             R"({"packageId":"q","currentVersion":"r1","availableVersion":"r2","hostRequirements":{"host.instance_id":"a1"}}])",
             R"({"a1":)" + navigationRequestText("packageId=q&hostInstanceId=a1", "a1") + R"(,"b2":)" +
                 navigationRequestText("packageId=p&hostInstanceId=b2", "b2") + "}")},
        {"ids that would add parameters are encoded",
         {outdated("a&b=c%d e-f_g.h~i", {{"host.instance_id", "h&x=1 ü"}})},
         messageText(R"([{"packageId":"a&b=c%d e-f_g.h~i","currentVersion":"r1","availableVersion":"r2",)"
                     R"("hostRequirements":{"host.instance_id":"h&x=1 ü"}}])",
                     R"({"h&x=1 ü":)" +
                         navigationRequestText("packageId=a%26b%3Dc%25d%20e-f_g.h~i&hostInstanceId=h%26x%3D1%20%C3%BC",
                                               "h&x=1 ü") +
                         "}")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const nlohmann::json message = makePackageUpdateNotification(c.updates, now);
        // Parsing the expected text also makes a malformed fragment fail the test by throwing.
        EXPECT_EQ(message, nlohmann::json::parse(c.expected)) << message.dump(2);
    }
}

TEST(PackageUpdateNotification, TheClockFormStampsTheSystemTime) {
    // Taken before and after the call to bracket the stamp. All three are cut to whole
    // milliseconds, so equality has to be allowed at both ends.
    const auto before =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const auto message = makePackageUpdateNotification({outdated("a")});
    const auto after =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const auto stamp = message.at("body").at("timestamp").get<std::int64_t>();
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    // With no host requirements the request sits under the empty key, and the parameter is still
    // written, with no value.
    EXPECT_EQ(message.at("body").at("navigationRequests").at("").at("arguments"), "packageId=a&hostInstanceId=");
}

}  // namespace
}  // namespace bw::bm::zep
