// The page's main bridge in the running tray agent: a real core application with its store, a real
// bridge server on "BrindleManagerBridge.Main", a raw page client on the socket and a loopback
// package service that serves revisions the test makes.
#include <sqlite3.h>
#include <sys/utsname.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "BridgeTestClient.h"
#include "BrindleManagerNext/BrindleManager/WebInterfaceImpl2.h"
#include "BrindleManagerNext/BrindleManager/WebInterfaceImpl2Jobs.h"
#include "BrindleManagerNext/BrindleManager/WebInterfaceImpl2Notifications.h"
#include "BrindleManagerNext/BrindleManager/WebInterfaceMain2.h"
#include "TestApplicationHost.h"
#include "TrayAgentHarness.h"
#include "WebPageFixture.h"
#include "bmcore/config/Configuration.h"
#include "bmcore/sysinfo/bwsysinfo.h"
#include "bmcore/zep/store/PlatformInfo.h"
#include "jcpp/BridgeMembers.h"
#include "jcpp/JCppServer.h"
#include "src/libs/bmcore/zep/operations/OperationsHarness.h"
#include "support/HttpTestServer.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

namespace bw::test {
namespace {

namespace webfs = std::filesystem;
using nlohmann::json;
using testing::HasSubstr;

constexpr std::chrono::milliseconds kWebPageWait = std::chrono::seconds(60);

class WebInterfaceBridge : public WebPageTest {
protected:
    std::string webServicesUrl() override { return publisher.server().url(); }

    // The settlement of a handle's promise, with every "ZEPEvent" that came before it.
    json settle(const json& handle, std::vector<json>* events = nullptr) {
        const auto promise = handle.at("__p_result").get<std::uint64_t>();
        for (;;) {
            auto message = next();
            if (message.is_null()) return message;
            if (message.value("type", "") == "notification") {
                if (events) events->push_back(message);
                continue;
            }
            EXPECT_EQ(message.value("uid", std::uint64_t{0}), promise) << message.dump();
            // The folder access test reports from the main thread, possibly after the settlement:
            // once the main thread ran what came before and what that posted, its events are on
            // the socket.
            agent->settle();
            while (auto late = page->receive(std::chrono::milliseconds(100))) {
                auto notification = json::parse(*late);
                EXPECT_EQ(notification.value("type", ""), "notification") << *late;
                if (events) events->push_back(std::move(notification));
            }
            return message;
        }
    }

    OperationsHarness publisher;
};

std::size_t webStartRecords(const LogCapture& log, const std::string& job) {
    return log.count("Start of scheduled function '" + job + "'");
}

TEST_F(WebInterfaceBridge, APageInstallsListsChecksResolvesAndRemovesARevision) {
    const RevisionFiles files = {{"tool/a.txt", "alpha"}, {"tool/sub/b.txt", "beta"}, {"c.txt", "gamma"}};
    publisher.publish("r1", files);
    const auto hostFolder = makeTempDir("web-host");
    startAgent();
    ASSERT_TRUE(page->send(R"({"type":"export","names":["ZEPEvent"]})"));

    // The page's own variable says where the files go.
    ASSERT_EQ(
        result(
            "ZEPVarsSet",
            json::array(
                {json::array({{{"name", "host_dir"}, {"value", hostFolder.string()}, {"constraints", json::object()}}}),
                 nullptr})),
        json(true));

    const json install = {{"package_id", "pkg"},
                          {"package_revision_id", "r1"},
                          {"requirements", json::object()},
                          {"install_options", {{"conflict_use_alt_dirs", false}, {"allow_untracked_overwrite", true}}},
                          {"deployment_options", {{"mode", "direct"}, {"allow_create_destination_dirs", true}}}};
    const auto installUid = send("ZEPInstall", json::array({install}));
    std::vector<json> events;
    json reply;
    while (reply.is_null()) {
        auto message = next();
        ASSERT_FALSE(message.is_null()) << "no reply to the install";
        if (message.value("type", "") == "notification")
            events.push_back(message);
        else
            reply = message;
    }
    ASSERT_EQ(reply.value("uid", std::uint64_t{0}), installUid) << reply.dump();
    ASSERT_EQ(reply.value("type", ""), "success") << reply.dump();
    const auto handle = reply.at("result");
    const auto asyncId = handle.at("async_id").get<std::string>();
    EXPECT_FALSE(asyncId.empty());
    const auto settlement = settle(handle, &events);
    ASSERT_EQ(settlement.value("type", ""), "promise_success") << settlement.dump() << log.text();
    const auto instance = settlement.at("result");
    const auto id = instance.at("id").get<std::int64_t>();
    EXPECT_EQ(instance.at("resource_package_id"), "pkg");
    EXPECT_EQ(instance.at("resource_package_revision_id"), "r1");

    ASSERT_FALSE(events.empty());
    for (const auto& event : events) {
        EXPECT_EQ(event.at("name"), "ZEPEvent");
        const auto& body = event.at("args").at(0);
        EXPECT_EQ(body.at("type"), "Progress");
        EXPECT_EQ(body.at("source").at("async_id"), asyncId) << event.dump();
        EXPECT_EQ(body.at("source").at("trigger"), "Install");
        EXPECT_TRUE(body.at("value").contains("step"));
    }
    for (const auto& [name, content] : files) EXPECT_EQ(readFile(hostFolder / name), content) << name;

    const auto listed = result("ZEPList", json::array());
    ASSERT_EQ(listed.size(), 1u) << listed.dump();
    EXPECT_EQ(listed.at(0).at(0), id);
    EXPECT_EQ(listed.at(0).at(1), instance);

    const auto status = result("ZEPCheck", json::array({{{"instance_id", id}}}));
    EXPECT_EQ(status.at("id"), id);
    std::vector<std::string> checked;
    for (const auto& [path, entry] : status.at("files").items()) {
        checked.push_back(webfs::path(path).lexically_relative(hostFolder).string());
        EXPECT_EQ(entry.at("changes"), json::array()) << path;
    }
    EXPECT_THAT(checked, testing::UnorderedElementsAre("tool/a.txt", "tool/sub/b.txt", "c.txt"));

    const auto paths =
        result("ZEPResolvePaths", json::array({json::array({"${host_dir}/tool/a.txt"}), {{"instance_id", id}}}));
    EXPECT_EQ(paths, json({{"${host_dir}/tool/a.txt", (hostFolder / "tool/a.txt").string()}}));
    // With an id the other options are not read.
    EXPECT_EQ(result("ZEPResolvePaths", json::array({json::array({"${host_dir}/tool/a.txt"}),
                                                     {{"instance_id", id}, {"requirements", 5}, {"variables", 5}}})),
              paths);
    // The same pattern with the page's own requirements and variables.
    const auto byVariables = result(
        "ZEPResolvePaths", json::array({json::array({"${root}/x.txt"}),
                                        {{"requirements", json::object()}, {"variables", {{"root", "/srv/web"}}}}}));
    EXPECT_EQ(byVariables, json({{"${root}/x.txt", "/srv/web/x.txt"}}));

    const json remove = {{"instance_id", id}, {"keep_files", false}, {"deployment_options", {{"mode", "direct"}}}};
    const auto removed = settle(result("ZEPRemove", json::array({remove})));
    ASSERT_EQ(removed.value("type", ""), "promise_success") << removed.dump() << log.text();
    EXPECT_EQ(removed.at("result").at("id"), id);
    for (const auto& [name, content] : files) EXPECT_FALSE(webfs::exists(hostFolder / name)) << name;
    EXPECT_EQ(result("ZEPList", json::array()), json::array());
    EXPECT_EQ(result("ZEPCurrentOperations", json::array()), json::array());
}

// Holds the scheduler's worker until released.
struct WebWorkerLatch {
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
};

TEST_F(WebInterfaceBridge, ScheduledMembersQueueBehindTheWorkerAndReplyInCallOrder) {
    startAgent();
    auto latch = std::make_shared<WebWorkerLatch>();
    auto held = agent->app().postFunction("Test::latch", [latch] {
        latch->entered.set_value();
        latch->released.wait();
        return 0;
    });
    ASSERT_EQ(latch->entered.get_future().wait_for(kWebPageWait), std::future_status::ready);

    const auto first = send("ZEPList", json::array());
    const auto second = send("ZEPList", json::array());
    // An argument error is answered at once, ahead of the queued calls, and schedules nothing.
    const auto refused = call("ZEPVarsSet", json::array({json::array(), 42}));
    EXPECT_EQ(failureText(refused), "Incorrect requirements type.");
    // A body that throws, queued behind the two.
    const auto failing = send("ZEPVarsGet", json::array({42}));
    const auto after = send("ZEPCurrentOperations", json::array());

    latch->release.set_value();
    held.get();
    const auto a = next();
    const auto b = next();
    const auto c = next();
    const auto d = next();
    EXPECT_EQ(a.value("uid", std::uint64_t{0}), first);
    EXPECT_EQ(a.value("result", json()), json::array());
    EXPECT_EQ(b.value("uid", std::uint64_t{0}), second);
    EXPECT_EQ(c.value("uid", std::uint64_t{0}), failing);
    EXPECT_EQ(failureText(c), "Incorrect requirements type.");
    EXPECT_EQ(d.value("uid", std::uint64_t{0}), after);
    EXPECT_EQ(d.value("result", json()), json::array());

    ASSERT_TRUE(waitFor([&] {
        return log.contains("Successful completion of scheduled function 'WebInterfaceImpl2::ZEPCurrentOperations'");
    }));
    const auto lines = log.lines();
    std::vector<std::string> jobs;
    for (const auto& line : lines)
        // The application's own jobs may run in between; only these are compared.
        if (line.find("scheduled function 'Test::") != std::string::npos ||
            line.find("scheduled function 'WebInterfaceImpl2::") != std::string::npos)
            jobs.push_back(line);
    EXPECT_THAT(
        jobs,
        testing::ElementsAre(
            "trace [schedule] Start of scheduled function 'Test::latch'",
            "trace [schedule] Successful completion of scheduled function 'Test::latch'",
            "trace [schedule] Start of scheduled function 'WebInterfaceImpl2::ZEPList'",
            "trace [schedule] Successful completion of scheduled function 'WebInterfaceImpl2::ZEPList'",
            "trace [schedule] Start of scheduled function 'WebInterfaceImpl2::ZEPList'",
            "trace [schedule] Successful completion of scheduled function 'WebInterfaceImpl2::ZEPList'",
            "trace [schedule] Start of scheduled function 'WebInterfaceImpl2::ZEPVarsGet'",
            "error [schedule] Cannot complete scheduled function 'WebInterfaceImpl2::ZEPVarsGet'. ActionScheduler got "
            "exception: Incorrect requirements type.",
            "trace [schedule] Start of scheduled function 'WebInterfaceImpl2::ZEPCurrentOperations'",
            "trace [schedule] Successful completion of scheduled function 'WebInterfaceImpl2::ZEPCurrentOperations'"));
    EXPECT_EQ(webStartRecords(log, "WebInterfaceImpl2::ZEPVarsSet"), 0u);
}

TEST_F(WebInterfaceBridge, OwnThreadJobsRunAtTheSameTime) {
    startAgent();
    std::mutex mutex;
    std::condition_variable changed;
    int inside = 0;
    bool bothInside = false;
    const auto body = [&] {
        std::unique_lock lock(mutex);
        ++inside;
        changed.notify_all();
        // Each waits for the other to enter: run one after the other, both would time out.
        const bool met = changed.wait_for(lock, kWebPageWait, [&] { return inside == 2; });
        if (met) bothInside = true;
        return met;
    };
    auto one = bm::tray_agent::web_jobs::ownThreadJob(body);
    auto two = bm::tray_agent::web_jobs::ownThreadJob(body);
    EXPECT_TRUE(one.get());
    EXPECT_TRUE(two.get());
    EXPECT_TRUE(bothInside);

    // A body's exception reaches its future; the frame logs nothing of its own.
    auto failing = bm::tray_agent::web_jobs::ownThreadJob([]() -> int { throw std::out_of_range("own thread"); });
    EXPECT_THROW(failing.get(), std::out_of_range);
    EXPECT_FALSE(log.contains("own thread"));
}

TEST_F(WebInterfaceBridge, NotificationsReachOnlyTheExportingPageForItsNames) {
    startAgent();
    const auto server = agent->app().bridgeServerCopy();
    ASSERT_TRUE(server);
    const auto listener = bm::tray_agent::makeDefaultZEPListener();
    const auto event = [](std::string step) {
        bm::zep::Event<bm::zep::Progress> e;
        e.source = std::make_shared<bm::zep::EventSource>("A:1", "Install");
        e.value = {std::move(step), 1, 4};
        return e;
    };
    const auto fence = [&](BridgeTestClient& client) {
        drainMain();
        const auto id = ++uid;
        client.send(json{{"type", "method"}, {"name", "ZEPCheck"}, {"uid", id}, {"args", json::array({json::object()})}}
                        .dump());
        auto reply = next(client);
        EXPECT_EQ(reply.value("uid", std::uint64_t{0}), id) << "a notification came first: " << reply.dump();
    };

    // Before any export nothing is sent.
    EXPECT_TRUE(listener(event("early")));
    EXPECT_FALSE(server->emitNotification("actionProgressed", json{{"p", 1}}));
    fence(*page);

    // "actionProgressed" alone: the package events are dropped.
    ASSERT_TRUE(page->send(R"({"type":"export","names":["actionProgressed"]})"));
    drainMain();
    EXPECT_TRUE(listener(event("dropped")));
    EXPECT_TRUE(server->emitNotification("actionProgressed", json{{"percentage", 50}, {"é", "ü"}}));
    drainMain();
    EXPECT_EQ(page->receive(kWebPageWait).value_or(""),
              R"({"args":[{"percentage":50,"é":"ü"}],"name":"actionProgressed","type":"notification"})");
    fence(*page);

    // Once the exporter's connection closes nothing goes anywhere until a page exports again.
    BridgeTestClient other("BrindleManagerBridge.Main");
    page->close();
    ASSERT_TRUE(waitFor([&] { return server->exporterConnectionId() == 0; }));
    EXPECT_FALSE(server->emitNotification("actionProgressed", json{{"percentage", 60}}));
    EXPECT_TRUE(listener(event("nobody")));
    fence(other);
    ASSERT_TRUE(other.send(R"({"type":"export","names":["ZEPEvent"]})"));
    drainMain();

    // An event without a source carries null; the listener says true either way.
    bm::zep::Event<bm::zep::Progress> bare;
    bare.value = {"bare", 2, 3};
    EXPECT_TRUE(listener(bare));
    EXPECT_TRUE(listener(event("sourced")));
    drainMain();
    EXPECT_EQ(other.receive(kWebPageWait).value_or(""),
              R"({"args":[{"source":null,"type":"Progress","value":{"current":2,"step":"bare","total":3}}],)"
              R"("name":"ZEPEvent","type":"notification"})");
    EXPECT_EQ(other.receive(kWebPageWait).value_or(""),
              R"({"args":[{"source":{"async_id":"A:1","trigger":"Install"},"type":"Progress",)"
              R"("value":{"current":1,"step":"sourced","total":4}}],"name":"ZEPEvent","type":"notification"})");

    // A text that cannot be sent (a name that is not UTF-8) is a warning, not the operation's failure.
    EXPECT_TRUE(listener(event("bad \xff name")));
    EXPECT_TRUE(log.contains("warning [WebUI] A package event was not sent to the page"));
    fence(other);
}

TEST_F(WebInterfaceBridge, BadArgumentsFailTheCallAtOnceAndQueueNothing) {
    startAgent();
    ASSERT_TRUE(page->send(R"({"type":"export","names":["ZEPEvent"]})"));
    struct Row {
        const char* member;
        json args;
        const char* failure;  // part of the failure's text
    };
    const json patterns = json::array({"${a}"});
    const std::vector<Row> rows = {
        {"ZEPResolvePaths", json::array({json::object(), {{"instance_id", 1}}}), "type must be array, but is object"},
        {"ZEPResolvePaths", json::array({json::array({1}), {{"instance_id", 1}}}),
         "type must be string, but is number"},
        {"ZEPResolvePaths", json::array({patterns, {{"instance_id", "7"}}}), "type must be number, but is string"},
        {"ZEPResolvePaths", json::array({patterns, {{"instance_id", 1e300}}}), "signed 64-bit range"},
        {"ZEPResolvePaths", json::array({patterns, {{"requirements", json::object()}}}), "Incorrect args type."},
        {"ZEPResolvePaths", json::array({patterns, nullptr}), "Incorrect args type."},
        {"ZEPResolvePaths", json::array({patterns, json::array()}), "Incorrect args type."},
        {"ZEPResolvePaths", json::array({patterns, {{"requirements", {{"k", 1}}}, {"variables", json::object()}}}),
         "type must be string, but is number"},
        {"ZEPResolvePaths", json::array({patterns, {{"requirements", json::array()}, {"variables", json::object()}}}),
         "type must be object, but is array"},
        {"ZEPResolvePaths",
         json::array({patterns, {{"requirements", json::object()}, {"variables", {{"v", {{"type", "odd"}}}}}}}),
         "Unknown variable type."},
        {"ZEPVarsSet", json::array({json::array(), 42}), "Incorrect requirements type."},
        {"ZEPVarsSet", json::array({json::array({{{"name", "n"}, {"value", "v"}}}), nullptr}), "constraints"},
        {"ZEPCheck", json::array({json::object()}), "missing field 'instance_id'"},
        {"ZEPCheck", json::array({{{"instance_id", 1}, {"os_compatibility", {"windows", 1}}}}),
         "type must be string, but is number"},
        {"ZEPCheck", json::array({{{"instance_id", 1e300}}}), "signed 64-bit range"},
        {"ZEPCheck", json::array({{{"instance_id", true}}}), "type must be number, but is boolean"},
        {"ZEPInstall", json::array({{{"package_revision_id", "r1"}, {"install_options", json::object()}}}),
         "missing field 'package_id'"},
        {"ZEPFetch", json::array({json::object()}), "missing field 'package_id'"},
        {"ZEPPreview", json::array({json::object()}), "missing field 'package_id'"},
        {"ZEPPull", json::array({{{"package_id", "pkg"}}}), "missing field 'instance_id'"},
        {"ZEPRemove", json::array({{{"package_id", "pkg"}, {"keep_files", false}}}), "missing field 'instance_id'"},
        {"ZEPPush", json::array({{{"package_id", "pkg"}}}), "missing field 'instance_id'"},
        {"ZEPMake", json::array({json::object()}), "missing field 'package_id'"},
    };
    for (const auto& row : rows) {
        const auto reply = call(row.member, row.args);
        EXPECT_THAT(failureText(reply), HasSubstr(row.failure)) << row.member << " " << row.args.dump();
    }
    // Nothing was queued: the next scheduled job is the first of the members' jobs.
    EXPECT_EQ(result("ZEPCurrentOperations", json::array()), json::array());
    EXPECT_EQ(log.count("Start of scheduled function 'WebInterfaceImpl2::"), 1u);
    EXPECT_EQ(log.count("Start of scheduled function 'zep::ApplicationHost"), 0u);
    EXPECT_EQ(log.count("Start of scheduled action 'zep::ApplicationHost"), 0u);
}

TEST_F(WebInterfaceBridge, TheMembersAreRegisteredUnderThePagesNamesAndKinds) {
    startAgent();
    // Every method of the page's list is served.
    std::vector<std::string> served;
    for (const auto& member : bm::jcpp::kWebInterfaceMainMembers)
        if (member.kind == bm::jcpp::MemberKind::method) served.emplace_back(member.name);
    std::vector<std::string> found;
    std::size_t lastPosition = 0;
    for (std::size_t position = 0; position < bm::jcpp::kWebInterfaceMainMembers.size(); ++position) {
        const auto& member = bm::jcpp::kWebInterfaceMainMembers[position];
        const std::string name(member.name);
        if (member.kind != bm::jcpp::MemberKind::method) continue;
        // Whatever the arguments, a name that is not served is not found.
        const auto text = failureText(call(name, json::array({json::array({1}), "x", "y"})));
        if (text == "Exported method not found: " + name) continue;
        found.push_back(name);
        EXPECT_GE(position, lastPosition);
        lastPosition = position;
    }
    EXPECT_EQ(found, served);
    // No notification is a method.
    for (const auto& member : bm::jcpp::kWebInterfaceMainMembers) {
        if (member.kind != bm::jcpp::MemberKind::notification) continue;
        const std::string name(member.name);
        EXPECT_EQ(failureText(call(name, json::array({1}))), "Exported method not found: " + name);
    }
}

TEST_F(WebInterfaceBridge, JobFailuresComeBackAsFailureReplies) {
    startAgent();
    struct Row {
        const char* member;
        json args;
        const char* failure;
    };
    const std::vector<Row> rows = {
        {"ZEPVarsGet", json::array({42}), "Incorrect requirements type."},
        {"ZEPVarsGet", json::array({{{"k", 1}}}), "type must be string, but is number"},
        {"ZEPResolvePaths", json::array({json::array({"${a}"}), {{"instance_id", 987}}}),
         "Install instance doesnt exist."},
    };
    for (const auto& row : rows) {
        const auto reply = call(row.member, row.args);
        EXPECT_THAT(failureText(reply), HasSubstr(row.failure)) << row.member;
        EXPECT_TRUE(log.contains(std::string("Cannot complete scheduled function 'WebInterfaceImpl2::") + row.member +
                                 "'. ActionScheduler got exception: "))
            << row.member;
    }
}

TEST(WebInterfaceCheck, OperatingSystemFlagsFromTheArguments) {
    struct Row {
        json arguments;
        unsigned flags;
    };
    const std::vector<Row> rows = {
        {{{"instance_id", 5}}, 3},
        {{{"instance_id", 5}, {"os_compatibility", json::array()}}, 0},
        {{{"instance_id", 5}, {"os_compatibility", {"windows", "linux"}}}, 1},
        {{{"instance_id", 5}, {"os_compatibility", {"osx"}}}, 2},
        {{{"instance_id", 5}, {"os_compatibility", {"osx", "windows", "osx"}}}, 3},
        {{{"instance_id", 5}, {"os_compatibility", "windows"}}, 3},
        {{{"instance_id", 5}, {"os_compatibility", nullptr}}, 3},
    };
    for (const auto& row : rows)
        EXPECT_EQ(bm::tray_agent::readCheckCompatibility(row.arguments).value(), row.flags) << row.arguments.dump();
}

// The operating systems the page names reach the store's check: a file the page did not install,
// whose name Windows cannot hold, is found in the instance's folder only when Windows is left out.
TEST_F(WebInterfaceBridge, TheCheckLooksForTheOperatingSystemsThePageNames) {
    publisher.publish("r1", {{"plain.txt", "plain"}});
    const auto hostFolder = makeTempDir("web-check");
    startAgent();
    ASSERT_EQ(
        result(
            "ZEPVarsSet",
            json::array(
                {json::array({{{"name", "host_dir"}, {"value", hostFolder.string()}, {"constraints", json::object()}}}),
                 nullptr})),
        json(true));
    const json install = {{"package_id", "pkg"},
                          {"package_revision_id", "r1"},
                          {"requirements", json::object()},
                          {"install_options", {{"conflict_use_alt_dirs", false}, {"allow_untracked_overwrite", true}}},
                          {"deployment_options", {{"mode", "direct"}, {"allow_create_destination_dirs", true}}}};
    const auto installed = settle(result("ZEPInstall", json::array({install})));
    ASSERT_EQ(installed.value("type", ""), "promise_success") << installed.dump() << log.text();
    const auto id = installed.at("result").at("id").get<std::int64_t>();
    writeFile(hostFolder / "odd:name.txt", "odd");

    struct Row {
        json arguments;
        bool oddNameFound;
    };
    const std::vector<Row> rows = {
        {{{"instance_id", id}}, false},
        {{{"instance_id", id}, {"os_compatibility", json::array()}}, true},
        {{{"instance_id", id}, {"os_compatibility", {"windows", "linux"}}}, false},
        {{{"instance_id", id}, {"os_compatibility", {"osx"}}}, true},
    };
    const auto odd = (hostFolder / "odd:name.txt").string();
    const auto plain = (hostFolder / "plain.txt").string();
    for (const auto& row : rows) {
        const auto status = result("ZEPCheck", json::array({row.arguments}));
        ASSERT_TRUE(status.contains("files")) << status.dump();
        const auto& checked = status.at("files");
        EXPECT_EQ(checked.at(plain).at("changes"), json::array()) << row.arguments.dump();
        EXPECT_EQ(checked.contains(odd), row.oddNameFound) << row.arguments.dump() << " " << status.dump();
    }
}

TEST_F(WebInterfaceBridge, PlatformDescriptionsAndUserVariablesThroughTheStore) {
    // Set before any thread of the agent reads the environment.
    ::setenv("https_proxy", "http://jo:secret-word@proxy.test:3128/path", 1);
    startAgent();

    utsname names{};
    ASSERT_EQ(::uname(&names), 0);
    const std::string release = names.release;
    const auto firstDot = release.find('.');
    const auto secondEnd = release.find_first_not_of("0123456789", firstDot + 1);
    const std::string majorMinor = release.substr(0, secondEnd);
    const std::map<std::string, std::string> machines = {
        {"x86_64", "x64"}, {"aarch64", "arm64"}, {"i686", "x86"}, {"i386", "x86"}};
    const auto machine = machines.find(names.machine);
    const auto platform = result("getPlatform", json::array());
    EXPECT_EQ(platform.at("os-name"), "Linux");
    EXPECT_EQ(platform.at("os-version"), majorMinor);
    EXPECT_EQ(platform.at("hardware-architecture"), machine == machines.end() ? "Unknown" : machine->second);
    const auto proxies = platform.at("network-settings").get<std::string>();
    EXPECT_THAT(proxies, HasSubstr("proxy.test:3128"));
    EXPECT_THAT(proxies, testing::Not(HasSubstr("secret-word")));
    EXPECT_EQ(platform.size(), 4u);
    EXPECT_EQ(result("ZEPGetPlatform", json::array()), json(bm::zep::getPlatformInfo()));

    const json scoped = {{"name", "a"}, {"value", "1"}, {"constraints", {{"host.id", json::array({"H1"})}}}};
    const json anywhere = {{"name", "b"}, {"value", "2"}, {"constraints", json::object()}};
    ASSERT_EQ(result("ZEPVarsSet", json::array({json::array({scoped, anywhere}), nullptr})), json(true));
    EXPECT_EQ(result("ZEPVarsGet", json::array({nullptr})), json::array({scoped, anywhere}));
    EXPECT_EQ(result("ZEPVarsGet", json::array({{{"host.id", "H1"}}})), json::array({scoped}));
    EXPECT_EQ(result("ZEPVarsGet", json::array({{{"host.id", "H2"}}})), json::array());

    // Within a scope only the variables of that scope are replaced.
    const json replaced = {{"name", "a"}, {"value", "3"}, {"constraints", {{"host.id", json::array({"H1"})}}}};
    ASSERT_EQ(result("ZEPVarsSet", json::array({json::array({replaced}), {{"host.id", "H1"}}})), json(true));
    EXPECT_EQ(result("ZEPVarsGet", json::array({nullptr})), json::array({anywhere, replaced}));

    // Kept in zep.sqlite.
    const auto database = agent->configuration().getPath("zep.root_dir") / "zep.sqlite";
    ASSERT_TRUE(webfs::exists(database));
    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open_v2(database.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    std::vector<std::string> rows;
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(handle, "SELECT name || '=' || value FROM user_variables ORDER BY name", -1, &statement,
                       nullptr);
    while (sqlite3_step(statement) == SQLITE_ROW)
        rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
    sqlite3_finalize(statement);
    sqlite3_close(handle);
    EXPECT_THAT(rows, testing::ElementsAre("a=3", "b=2"));

    // A save that fails answers false and keeps what was there.
    executeSql(database,
               "CREATE TRIGGER web_refuse BEFORE INSERT ON user_variables BEGIN SELECT RAISE(ABORT, 'refused'); END");
    EXPECT_EQ(result("ZEPVarsSet", json::array({json::array({anywhere}), nullptr})), json(false));
    EXPECT_EQ(result("ZEPVarsGet", json::array({nullptr})), json::array({anywhere, replaced}));
    EXPECT_TRUE(log.contains("[zep] Uncaught exception thrown when saving user variables."));
}

}  // namespace
}  // namespace bw::test
