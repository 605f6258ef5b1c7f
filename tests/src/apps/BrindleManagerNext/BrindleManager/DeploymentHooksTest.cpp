// The tray agent's hooks on its package store, in the running agent: the ZXP phase against the
// stand-in install agent, the refiner job that tells the plug-ins, and the folder access test that
// runs on the main thread without holding the operation; and what the page's list tells the card
// of a plug-in marked damaged. The proofs install from a loopback package service through the
// page's bridge, with a plug-in connected.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "BridgeTestClient.h"
#include "BrindleManagerNext/BrindleManager/TrayAgentApp.h"
#include "BrindleManagerNext/BrindleManager/WebInterfaceMain2.h"
#include "ExtensionAgentSandbox.h"
#include "PluginServerTestClient.h"
#include "TestApplicationHost.h"
#include "TrayAgentHarness.h"
#include "WebPageFixture.h"
#include "bmcore/sqlite/Database.h"
#include "bmcore/zep/IllexDeployment.h"
#include "bmcore/zep/store/PackageStore.h"
#include "bmcore/zep/store/RequestJson.h"
#include "src/libs/bmcore/zep/operations/OperationsHarness.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "winsupport/WinRunLoop.h"

namespace bw::test {
namespace {

namespace hookfs = std::filesystem;
namespace zep = bm::zep;
using nlohmann::json;
using testing::HasSubstr;
using State = zep::DeploymentActionState;
using Runs = ExtensionAgentSandbox::Runs;

// Bounds the wait for the main loop to take a hold. The boost futures elsewhere in these tests
// spell out the same 60 seconds themselves, because boost's wait_for takes boost::chrono durations
// and not std::chrono ones.
constexpr std::chrono::milliseconds kHookWait = std::chrono::seconds(60);
// Begins with the prefix the ZXP hook looks for at the very start of "host.id", case included: the
// table in TheZxpPhaseByCase shows that a lower-case first letter or a leading "X" makes the hook
// do nothing. The refiner job names the plug-in by a lower-cased form of the same id.
constexpr const char* kCepHost = "Adobe.Illustrator.CEP.test";

// Every progress an emitter handed on, from any thread.
class ProgressRecord {
public:
    // The returned function holds a bare pointer to this record, so the record must outlive every
    // operation or emitter that may still call it. Tests declare the record before they start the
    // work and wait for the work to end before leaving the scope.
    zep::Listener listener() {
        return [this](const zep::Event<zep::Progress>& event) {
            std::lock_guard lock(mutex_);
            seen_.push_back(event.value);
            return true;
        };
    }
    // Hands out a copy made under the lock, so a test can walk the events while a worker or the
    // main thread is still adding to them.
    std::vector<zep::Progress> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    // Reads through seen() and must not lock mutex_ itself: std::mutex is not recursive, and a
    // second lock on the same thread would be undefined behaviour, typically a deadlock.
    std::vector<std::string> steps() const {
        std::vector<std::string> texts;
        for (const auto& progress : seen()) texts.push_back(progress.step);
        return texts;
    }

private:
    // Mutable because the const readers lock it too.
    mutable std::mutex mutex_;
    std::vector<zep::Progress> seen_;
};

// An event with an empty step counts as the folder access test's as well. "TCC access test for:
// /x" is therefore filtered out, while "Install Extension: a.zxp (1 of 2)" stays.
bool isFolderTestStep(const std::string& step) {
    return step.empty() || step == "Testing file system access permissions..." ||
           step.starts_with("TCC access test for: ");
}

// The ZXP phase's texts among a page's "ZEPEvent"s: from its first text on, without the folder
// access test's (which arrive from the main thread whenever it runs them).
std::vector<json> zxpPhaseValues(const std::vector<json>& events) {
    // Nothing is cut off after the phase's closing text: a stray later event stays in the result
    // and breaks the exact comparisons in the tests. To look at a second phase, a caller must
    // clear its events first, since collecting begins at the first "Starting ZXP " found.
    std::vector<json> values;
    bool started = false;
    for (const auto& event : events) {
        // The progress is the first argument's "value". The at() calls throw on a missing member,
        // so a notification of another shape fails the test instead of being passed over.
        const auto& value = event.at("args").at(0).at("value");
        const auto step = value.at("step").get<std::string>();
        // Latches: once the first phase text was seen, started stays true for the rest of the
        // events, whatever their step is.
        started = started || step.starts_with("Starting ZXP ");
        if (started && !isFolderTestStep(step)) values.push_back(value);
    }
    return values;
}

std::vector<std::string> stepsOf(const std::vector<json>& values) {
    std::vector<std::string> steps;
    for (const auto& value : values) steps.push_back(value.at("step").get<std::string>());
    return steps;
}

// Releases a main thread the test holds, however the test ends.
class MainLoopHold {
public:
    // Posts a task that blocks the main thread, and returns only when that thread is inside it, so
    // whatever the test posts to the main loop afterwards cannot run before let(). Should the wait
    // time out and the constructor throw, destroying release_ breaks the promise, which also makes
    // the shared future ready, so a task that starts late does not block for good.
    MainLoopHold() {
        auto released = release_.get_future().share();
        // Shared ownership keeps this promise alive for a task that runs after the constructor has
        // already given up, and makes the lambda copyable, which a promise captured by value would
        // not be.
        auto entered = std::make_shared<std::promise<void>>();
        auto held = entered->get_future();
        if (!BW::Winsupport::WinRunLoop::postToMain([released, entered] {
                entered->set_value();
                released.wait();
            }))
            throw std::runtime_error("the agent's main loop has ended");
        // Without this wait the test could begin its operation while the main loop is still free,
        // and the folder access test might slip through before the hold.
        if (held.wait_for(kHookWait) != std::future_status::ready)
            throw std::runtime_error("the agent's main loop never took the hold");
    }
    ~MainLoopHold() { let(); }
    void let() {
        // A second set_value() would throw std::future_error, and from the destructor that would
        // end the process. The flag makes let() repeatable, so a test may release early and still
        // leave the scope normally. It is a plain bool: call let() from the test's thread only.
        if (!released_) release_.set_value();
        released_ = true;
    }

private:
    std::promise<void> release_;
    bool released_ = false;
};

class DeploymentHooks : public WebPageTest {
protected:
    // Points the agent at the publisher's loopback server, so the revisions a test publishes are
    // the ones an install finds.
    std::string webServicesUrl() override { return publisher.server().url(); }

    void startAgent(std::int64_t agentTimeoutSeconds = 300) {
        // No host application here: a package's "host.id" finds no instance and adds no variable.
        publisher.server().route(
            "/hosts/download",
            httpAnswer(200, R"(<?xml version="1.0" encoding="utf-8"?><HostAppDefinitions/>)", "application/xml"));
        // The ZXP settings go into the configuration as part of the launch, because the deployer
        // is made while the application is constructed.
        launchAgent([&](bm::Configuration& configuration) {
            configuration.putPath("zxp.install-agent-path", ExtensionAgentSandbox::program());
            configuration.putInteger("zxp.install-agent-timeout-seconds", agentTimeoutSeconds);
        });
    }

    void startPage() {
        openPage();
        // Done before the test starts any operation, so that the first one's progress is already
        // sent to the page.
        exportNames({"ZEPEvent"});
    }

    // Needs a running agent, as it reads through agent. The shared pointer lets a caller keep the
    // store while the application closes, which ClosingTheApplicationWaitsForARunningZxpPhase
    // relies on.
    std::shared_ptr<zep::PackageStore> store() const { return agent->app().packageStore(); }

    // An installed instance of `host` whose manifest lists `names` in `folder`.
    static zep::InstalledPackageInstance instanceOf(const std::string& host, const hookfs::path& folder,
                                                    const std::vector<std::string>& names) {
        // A record made by hand and not saved in the store. The fixed id 77 reappears in the
        // expected step, failure and log texts.
        zep::InstalledPackageInstance instance;
        instance.id = 77;
        instance.package_id = "pkg";
        instance.package_revision_id = "r1";
        // An empty host leaves "host.id" out altogether, which is a different case from an id that
        // does not match.
        if (!host.empty()) instance.requirements.base["host.id"] = host;
        instance.environment.variables["host_dir"] = {folder.string(), false};
        for (const auto& name : names) instance.manifest.files[zep::PatternSingular("${host_dir}/" + name)] = {};
        return instance;
    }

    // Calls the store's deployment callbacks as an operation would; the failure's text, if any.
    std::optional<std::string> deployed(const zep::InstalledPackageInstance& instance, State state,
                                        ProgressRecord& progress) {
        // Runs the callbacks on the calling thread, so the ZXP phase is over when this returns.
        // The refiner's part is only scheduled by then; use drainScheduler() before checking it.
        const zep::Emitter emitter(std::make_shared<zep::EventSource>("A:hooks", "Install"), progress.listener());
        try {
            store()->invokeDeploymentCallbacks(instance, state, emitter);
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        return std::nullopt;
    }

    // Returns once the scheduler ran every job posted before.
    void drainScheduler() const {
        // Waits on a job posted last, and so relies on the scheduler taking jobs in the order they
        // were posted. The ASSERT leaves only this helper on a time-out, not the test that called
        // it.
        auto fence = agent->app().postFunction("Test::fence", [] { return 0; });
        ASSERT_EQ(fence.wait_for(boost::chrono::seconds(60)), boost::future_status::ready);
    }

    // Gives "host_dir" its value for the packages installed through the store, so it has to come
    // before the install. With constraints, the value counts only for records whose requirements
    // match them; by default it is unconstrained.
    void setHostFolder(const hookfs::path& folder, zep::Constraints constraints = {}) {
        ASSERT_TRUE(store()->setUserVariables({{"host_dir", folder.string(), std::move(constraints)}}, std::nullopt));
    }

    // Sends a call and collects the notifications until its reply.
    json call(const std::string& name, const json& args, std::vector<json>* events = nullptr) {
        return until(send(name, args), events);
    }
    // Reads messages until the first one that is not a notification. A null message, when next()
    // has nothing to give, ends the loop; callers then read "type" from a value that is not an
    // object, which throws, so the test fails instead of waiting on.
    json until(std::uint64_t id, std::vector<json>* events) {
        for (;;) {
            auto message = next();
            if (message.is_null()) return message;
            if (message.value("type", "") == "notification") {
                if (events) events->push_back(message);
                continue;
            }
            // Calls are made one at a time, so the next reply must be the one awaited. A different
            // uid is recorded as a failure, but the message is still returned.
            EXPECT_EQ(message.value("uid", std::uint64_t{0}), id) << message.dump();
            return message;
        }
    }
    // A store operation's settlement, with every notification before it.
    json operation(const std::string& name, const json& request, std::vector<json>& events) {
        // An operation answers twice. The first reply is a "success" whose "__p_result" is the
        // number of a promise; the outcome comes later as a message with that number as its uid
        // and the type "promise_success" or "promise_failure". Both waits add to the same events,
        // so progress sent around the first reply is kept.
        const auto reply = call(name, json::array({request}), &events);
        EXPECT_EQ(reply.value("type", ""), "success") << reply.dump();
        // A refused call has no promise to wait for, so its reply is returned as it is and the
        // caller's check on the type shows it.
        if (reply.value("type", "") != "success") return reply;
        return until(reply.at("result").at("__p_result").get<std::uint64_t>(), &events);
    }

    // Serves as the page's JSON argument and, through zep::from_json, as the source of a
    // zep::Install. Tests that need another host change the copy they get.
    static json installRequest() {
        return {{"package_id", "pkg"},
                {"package_revision_id", "r1"},
                {"requirements", {{"host.id", kCepHost}}},
                {"install_options", {{"conflict_use_alt_dirs", false}, {"allow_untracked_overwrite", true}}},
                {"deployment_options", {{"mode", "direct"}, {"allow_create_destination_dirs", true}}}};
    }

    ExtensionAgentSandbox agentState;
    OperationsHarness publisher;
};

// These texts become part of step, failure and log texts. The rows use plain numbers, so
// reordering the enumerators would show here too. Numbers outside the known states, 6 and -1, must
// give "Unknown".
TEST(DeploymentActionNames, OneTextPerState) {
    const std::vector<std::pair<std::int32_t, std::string>> rows = {{0, "Install"}, {1, "Update"},  {2, "Remove"},
                                                                    {3, "Update"},  {4, "Update"},  {5, "Install"},
                                                                    {6, "Unknown"}, {-1, "Unknown"}};
    for (const auto& [value, text] : rows)
        EXPECT_EQ(bm::tray_agent::deploymentActionName(static_cast<State>(value)), text) << value;
}

TEST_F(DeploymentHooks, AnExtensionPackageInstallsItsZxpFilesAndTellsThePlugins) {
    // Of these four files only two belong to the ZXP phase: the ending must be exactly ".zxp" in
    // lower case, so "C.ZXP" and ".zx" are installed as ordinary files and the totals below say 2.
    publisher.publish("r1", {{"a.zxp", "A"}, {"b.zxp", "B"}, {"C.ZXP", "C"}, {".zx", "dot"}});
    const auto hostFolder = makeTempDir("zxp-host");
    startAgent();
    startPage();
    PluginServerTestClient plugin;
    // Tries until connect() returns a value that tests false. The plug-in has to be connected
    // before the install, or it could miss the refiner's message counted further down.
    ASSERT_TRUE(waitFor([&] { return !plugin.connect(); }));
    setHostFolder(hostFolder);

    std::vector<json> events;
    const auto installed = operation("ZEPInstall", installRequest(), events);
    ASSERT_EQ(installed.value("type", ""), "promise_success") << installed.dump() << log.text();
    const auto id = std::to_string(installed.at("result").at("id").get<std::int64_t>());
    // The extension's id is the file name without its ending, "a" for a.zxp. Each install is
    // preceded by a removal of that id, even on a first install when nothing is there to remove.
    const Runs installRuns = {{"/remove", "a"},
                              {"/install", (hostFolder / "a.zxp").string()},
                              {"/remove", "b"},
                              {"/install", (hostFolder / "b.zxp").string()}};
    EXPECT_EQ(agentState.argLog(), installRuns);
    const auto phase = zxpPhaseValues(events);
    EXPECT_THAT(stepsOf(phase),
                testing::ElementsAre("Starting ZXP Install phase (2 ZXPs total for instance ID: " + id + ")",
                                     "Install Extension: a.zxp (1 of 2)", "Install Extension: b.zxp (2 of 2)",
                                     "Finished ZXP Install phase for instance ID: " + id +
                                         " (2 processed, 2 total). Completed successfully."));
    ASSERT_EQ(phase.size(), 4u);
    // Every event counts the files done so far out of all of them.
    EXPECT_EQ(phase.front(), json({{"step", phase.front().at("step")}, {"current", 0}, {"total", 2}}));
    // The two numbers differ on purpose: "(1 of 2)" in the text is the file being worked on, while
    // current counts the files finished. At a.zxp current is 0, at b.zxp it is 1, and only the
    // closing event reaches 2.
    EXPECT_EQ(phase.at(1), json({{"step", phase.at(1).at("step")}, {"current", 0}, {"total", 2}}));
    EXPECT_EQ(phase.at(2), json({{"step", phase.at(2).at("step")}, {"current", 1}, {"total", 2}}));
    EXPECT_EQ(phase.back().at("current"), 2);
    EXPECT_EQ(phase.back().at("total"), 2);

    const auto listed = call("ZXPList", json::array());
    EXPECT_EQ(listed.at("result"),
              json({{"success", true}, {"message", "Successfully retrieved Illex list."}, {"output", "a\nb\n"}}));

    // The refiner job names the plug-in the package belongs to.
    const json refined = {{"targets", {{"names", {"com.brindleworks.adobe.illustrator.cep.test"}}}}};
    // Compares parsed JSON, so neither spacing nor key order matters, and other messages the
    // plug-in receives are not counted.
    const auto refinedCount = [&] {
        std::size_t count = 0;
        for (const auto& text : plugin.messages()) count += json::parse(text) == refined ? 1 : 0;
        return count;
    };
    // The refiner runs as a job of its own, so the plug-in may hear of the package only after the
    // page's promise has settled; hence the wait instead of a direct check.
    ASSERT_TRUE(waitFor([&] { return refinedCount() == 1; })) << log.text();
    EXPECT_TRUE(log.contains("debug [TRAY] Scheduled DeploymentInfoRefiner action for instance ID: " + id +
                             " (Action: Install)"));
    EXPECT_EQ(log.count("Start of scheduled action 'DeploymentInfoRefiner::handleDeploymentOrRemoval'"), 1u);

    // Without this the install's phase would still be first in events, and zxpPhaseValues() would
    // return both phases.
    events.clear();
    const json remove = {
        {"instance_id", std::stoll(id)}, {"keep_files", false}, {"deployment_options", {{"mode", "direct"}}}};
    const auto removed = operation("ZEPRemove", remove, events);
    ASSERT_EQ(removed.value("type", ""), "promise_success") << removed.dump() << log.text();
    Runs allRuns = installRuns;
    allRuns.push_back({"/list", "all"});
    allRuns.push_back({"/remove", "a"});
    allRuns.push_back({"/remove", "b"});
    EXPECT_EQ(agentState.argLog(), allRuns);
    // A removal reports two steps for each file, one on taking up the file and one with the id
    // found from its name. Both carry the same position.
    EXPECT_THAT(
        stepsOf(zxpPhaseValues(events)),
        testing::ElementsAre(
            "Starting ZXP Remove phase (2 ZXPs total for instance ID: " + id + ")",
            "Processing Extensions for Remove: a.zxp (1 of 2)", "Remove extension: 'a' (1 of 2)",
            "Processing Extensions for Remove: b.zxp (2 of 2)", "Remove extension: 'b' (2 of 2)",
            "Finished ZXP Remove phase for instance ID: " + id + " (2 processed, 2 total). Completed successfully."));
    // With no extension left, the reply has no "output" member at all, not an empty one.
    EXPECT_EQ(call("ZXPList", json::array()).at("result"),
              json({{"success", true}, {"message", "Successfully retrieved Illex list."}}));
    // The message for a removal equals the one for an install, so the count goes from 1 to 2.
    ASSERT_TRUE(waitFor([&] { return refinedCount() == 2; }));
}

// Shows what stays after a failed hook: the first extension, the package's files and the store's
// record are all kept, though the page is told that the operation failed.
TEST_F(DeploymentHooks, AFailedZxpFailsTheOperationAndKeepsTheInstance) {
    publisher.publish("r1", {{"a.zxp", "A"}, {"b.zxp", "B"}});
    const auto hostFolder = makeTempDir("zxp-host");
    startAgent();
    startPage();
    setHostFolder(hostFolder);
    // Only the run with exactly these arguments fails. The removal of b and both runs for a.zxp go
    // through, so the failure text has a single entry.
    agentState.control(json{{"when", {"/install", (hostFolder / "b.zxp").string()}},
                            {"exit", 1},
                            {"quiet", true},
                            {"output", "Failed to install b"}}
                           .dump());

    std::vector<json> events;
    const auto failed = operation("ZEPInstall", installRequest(), events);
    ASSERT_EQ(failed.value("type", ""), "promise_failure") << failed.dump();
    // Three layers make up this text: the store names the callback's state, the hook says that
    // some extensions failed, and then comes one line for each failed file.
    EXPECT_EQ(failed.at("result").value("message", ""),
              "Exception during deployment callback (Install): [TRAY] Some ZXP extensions could not be processed "
              "during Install. Failures:\nFailed to Install extension 'b' from ZXP: b.zxp. Agent reported failure.\n")
        << failed.dump();
    const auto steps = stepsOf(zxpPhaseValues(events));
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.back(), "Error processing ZXP Install.");
    // A failed file counts as done too, so current reaches the total even though the phase ends
    // with an error.
    EXPECT_EQ(zxpPhaseValues(events).back().at("current"), 2);

    // The extension installed before the failure is not taken back. Only the start of the output
    // is compared, as the check is about a.
    const auto listed = call("ZXPList", json::array()).at("result");
    EXPECT_EQ(listed.at("success"), true);
    EXPECT_THAT(listed.value("output", ""), testing::StartsWith("a\n"));
    // The instance was recorded before the hook ran and stays so.
    const auto instances = call("ZEPList", json::array()).at("result");
    ASSERT_EQ(instances.size(), 1u) << instances.dump();
    // Each entry of the list is a pair of the instance's id and its record, hence at(1).
    EXPECT_EQ(instances.at(0).at(1).at("resource_package_revision_id"), "r1");
    EXPECT_EQ(readFile(hostFolder / "a.zxp"), "A");
}

TEST_F(DeploymentHooks, TheFolderAccessTestWaitsForTheMainLoopAndNeverHoldsTheOperation) {
    publisher.publish("r1", {{"tool/a.txt", "alpha"}, {"b.txt", "beta"}});
    const auto hostFolder = makeTempDir("tcc-host");
    startAgent();
    setHostFolder(hostFolder);
    ProgressRecord progress;
    zep::Install request;
    zep::from_json(installRequest(), request);
    // This host does not begin with the ZXP hook's prefix, so the folder access test is the hook
    // under observation here.
    request.requirements = {{"host.id", "H1"}};

    // Taken before the operation starts, so the folder access test cannot run until let().
    MainLoopHold hold;
    auto handle = (*store())(std::move(request), progress.listener());
    // The heart of the test: the operation must finish while the main thread is blocked. Were the
    // pre-access hook to wait for its test, this would run into the time-out.
    ASSERT_EQ(handle.future.wait_for(boost::chrono::seconds(60)), boost::future_status::ready);
    EXPECT_NO_THROW(handle.future.get());
    for (const auto& step : progress.steps()) EXPECT_FALSE(step.starts_with("TCC access test for: ")) << step;
    for (const auto& step : progress.steps()) EXPECT_NE(step, "Testing file system access permissions...");
    // Proves that the hook was invoked, so the missing folder test steps above come from the held
    // main loop and not from a hook that was skipped.
    ASSERT_TRUE(log.contains("[zep] Invoking 1 pre-access callbacks for package: pkg"));
    const auto before = progress.seen().size();

    // The test runs once the main loop is free, after the result: its events no longer reach the
    // operation's listener, which hears nothing after the result.
    hold.let();
    // Waits for the agent to work off what was pending. Checking the log right after let() would
    // race with the main thread.
    agent->settle();
    EXPECT_TRUE(log.contains("[TRAY] TCC test completed for all directories: "));
    EXPECT_TRUE(log.contains("[TRAY] TCC access test succeeded for path: " + hostFolder.string()));
    EXPECT_EQ(progress.seen().size(), before);
}

TEST_F(DeploymentHooks, TheZxpPhaseByCase) {
    startAgent();
    const auto folder = makeTempDir("zxp-files");
    // Written once for the whole table. "gone.zxp" is left out on purpose: rows that name it test
    // a manifest entry without a file.
    for (const char* name : {"a.zxp", "b.zxp", "c.zxp", ".zxp", "C.ZXP", "notes.txt", ".zx"})
        writeFile(folder / name, name);
    const auto at = [&](const char* name) { return (folder / name).string(); };
    const std::string panel = kCepHost;
    struct Row {
        const char* name;
        std::string host;
        std::vector<std::string> manifest;
        State state;
        std::vector<std::string> installedBefore;
        json control;
        std::vector<std::string> steps;
        Runs runs;
        std::optional<std::string> failure;
    };
    const std::vector<Row> rows = {
        {"a push installs as Update",
         panel,
         {"a.zxp"},
         State::pushed,
         {},
         nullptr,
         {"Starting ZXP Update phase (1 ZXPs total for instance ID: 77)", "Update Extension: a.zxp (1 of 1)",
          "Finished ZXP Update phase for instance ID: 77 (1 processed, 1 total). Completed successfully."},
         {{"/remove", "a"}, {"/install", at("a.zxp")}},
         std::nullopt},
        {"the prefix in another case",
         "adobe.illustrator.CEP.test",
         {"a.zxp"},
         State::installed,
         {},
         nullptr,
         {},
         {},
         std::nullopt},
        {"the prefix after the first character",
         "XAdobe.Illustrator.CEP",
         {"a.zxp"},
         State::installed,
         {},
         nullptr,
         {},
         {},
         std::nullopt},
        {"no host id", "", {"a.zxp"}, State::removed, {}, nullptr, {}, {}, std::nullopt},
        {"no .zxp content", panel, {"C.ZXP", ".zx", "notes.txt"}, State::installed, {}, nullptr, {}, {}, std::nullopt},
        {"one of three fails",
         panel,
         {"a.zxp", "b.zxp", "c.zxp"},
         State::installed,
         {},
         {{"when", {"/install", at("b.zxp")}}, {"exit", 1}},
         {"Starting ZXP Install phase (3 ZXPs total for instance ID: 77)", "Install Extension: a.zxp (1 of 3)",
          "Install Extension: b.zxp (2 of 3)", "Install Extension: c.zxp (3 of 3)", "Error processing ZXP Install."},
         {{"/remove", "a"},
          {"/install", at("a.zxp")},
          {"/remove", "b"},
          {"/install", at("b.zxp")},
          {"/remove", "c"},
          {"/install", at("c.zxp")}},
         "Failed to Install extension 'b' from ZXP: b.zxp. Agent reported failure.\n"},
        {"a name without id and a missing file",
         panel,
         {".zxp", "a.zxp", "gone.zxp"},
         State::pulled,
         {},
         nullptr,
         {"Starting ZXP Update phase (3 ZXPs total for instance ID: 77)", "Update Extension: .zxp (1 of 3)",
          "Update Extension: a.zxp (2 of 3)", "Update Extension: gone.zxp (3 of 3)", "Error processing ZXP Update."},
         {{"/remove", "a"}, {"/install", at("a.zxp")}},
         "Failed to Update extension 'Adobe.Illustrator.CEP.test' from ZXP: .zxp. Agent reported failure.\n"
         "ZXP file does not exist: " +
             at("gone.zxp") + "\n"},
        {"a removal",
         panel,
         {"a.zxp", "b.zxp", "gone.zxp"},
         State::removed,
         {"a", "b"},
         nullptr,
         {"Starting ZXP Remove phase (3 ZXPs total for instance ID: 77)",
          "Processing Extensions for Remove: a.zxp (1 of 3)", "Remove extension: 'a' (1 of 3)",
          "Processing Extensions for Remove: b.zxp (2 of 3)", "Remove extension: 'b' (2 of 3)",
          "Processing Extensions for Remove: gone.zxp (3 of 3)", "Remove extension: 'gone' (3 of 3)",
          "Finished ZXP Remove phase for instance ID: 77 (3 processed, 3 total). Completed successfully."},
         {{"/remove", "a"}, {"/remove", "b"}, {"/remove", "gone"}},
         std::nullopt},
        {"a removal with a name without id and a failing agent",
         panel,
         {".zxp", "a.zxp"},
         State::removed,
         {"a"},
         {{"when", {"/remove", "a"}}, {"exit", 1}},
         {"Starting ZXP Remove phase (2 ZXPs total for instance ID: 77)",
          "Processing Extensions for Remove: .zxp (1 of 2)", "Processing Extensions for Remove: a.zxp (2 of 2)",
          "Remove extension: 'a' (2 of 2)", "Error processing ZXP Remove."},
         {{"/remove", "a"}},
         "Could not get ID from ZXP: .zxp. Skipping Remove.\nFailed to Remove extension 'a'. Agent reported "
         "failure.\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Clears the previous row's runs and control, so each row's runs are compared from an
        // empty log.
        agentState.reset();
        agentState.installed(row.installedBefore);
        if (!row.control.is_null()) agentState.control(row.control.dump());
        const auto warnings = log.count("warning [TRAY] No .zxp files found in manifest");
        ProgressRecord progress;
        const auto failure = deployed(instanceOf(row.host, folder, row.manifest), row.state, progress);
        EXPECT_EQ(progress.steps(), row.steps);
        EXPECT_EQ(agentState.argLog(), row.runs);
        const std::string phaseName = bm::tray_agent::deploymentActionName(row.state);
        if (row.failure) {
            // The state's text appears twice, once from the store and once from the hook, so a
            // State::pulled row reads "(Update)" and "during Update".
            EXPECT_EQ(failure, "Exception during deployment callback (" + phaseName +
                                   "): [TRAY] Some ZXP extensions could not be processed during " + phaseName +
                                   ". Failures:\n" + *row.failure);
        } else {
            EXPECT_EQ(failure, std::nullopt);
        }
        // Every event counts the files done so far out of all of them, and the last has all.
        const auto seen = progress.seen();
        if (!seen.empty()) {
            // The manifest's size equals the ZXP total only because every row that reports steps
            // lists nothing but ".zxp" names. A new row that mixes in other files would need its
            // own total.
            const auto files = static_cast<std::int64_t>(row.manifest.size());
            EXPECT_EQ(seen.front().current, 0);
            for (std::size_t i = 0; i < seen.size(); ++i) {
                EXPECT_EQ(seen[i].total, files) << seen[i].step;
                // Not strictly rising: the two steps of a removal share one value, and the first
                // file's step still has the 0 of the opening event.
                if (i > 0) EXPECT_GE(seen[i].current, seen[i - 1].current) << seen[i].step;
            }
            EXPECT_EQ(seen.back().current, files);
        }
        const bool noZxp = std::string(row.name) == "no .zxp content";
        // Only a matching host with no ".zxp" entry earns the warning. A host that does not match
        // stays silent, even when its manifest lists ZXP files.
        EXPECT_EQ(log.count("warning [TRAY] No .zxp files found in manifest"), warnings + (noZxp ? 1 : 0));
        if (noZxp)
            EXPECT_TRUE(log.contains("warning [TRAY] No .zxp files found in manifest for extension " + panel +
                                     " (instance ID: 77). Skipping ZXP operations."));
    }
    // Every deployment reached the refiner too, each as its own job.
    drainScheduler();
    // One job for each row, including those whose ZXP phase failed and those whose host the ZXP
    // hook ignores: a failure in one hook does not keep the other from being called.
    EXPECT_EQ(log.count("Start of scheduled action 'DeploymentInfoRefiner::handleDeploymentOrRemoval'"), rows.size());
    EXPECT_TRUE(
        log.contains("debug [TRAY] Scheduled DeploymentInfoRefiner action for instance ID: 77 (Action: Update)"));
    EXPECT_TRUE(log.contains("[zep] DeploymentInfoRefiner received deployment for package: pkg (Instance ID: 77)"));
}

TEST_F(DeploymentHooks, AHungAgentFailsOneFileAtTheTimeOut) {
    // Far above an agent run's usual time, even on a busy machine; the hang costs the whole of it.
    startAgent(5);
    const auto folder = makeTempDir("zxp-files");
    writeFile(folder / "a.zxp", "A");
    writeFile(folder / "b.zxp", "B");
    // Hangs the install of a.zxp only; the "/remove" before it returns as usual.
    agentState.control(json{{"when", {"/install", (folder / "a.zxp").string()}}, {"hang", true}}.dump());
    ProgressRecord progress;
    const auto failure = deployed(instanceOf(kCepHost, folder, {"a.zxp", "b.zxp"}), State::installed, progress);
    // A run stopped at the time-out is reported like one that ended with an error. Only the log,
    // checked next, tells the two apart.
    EXPECT_EQ(failure,
              "Exception during deployment callback (Install): [TRAY] Some ZXP extensions could not be "
              "processed during Install. Failures:\nFailed to Install extension 'a' from ZXP: a.zxp. "
              "Agent reported failure.\n");
    EXPECT_TRUE(log.contains("did not finish within the time-out of 5 s and was stopped")) << log.text();
    const Runs runs = {{"/remove", "a"},
                       {"/install", (folder / "a.zxp").string()},
                       {"/remove", "b"},
                       {"/install", (folder / "b.zxp").string()}};
    // The time-out holds for a single run, not for the phase: b.zxp is still removed and installed
    // after the 5 seconds spent on a.zxp.
    EXPECT_EQ(agentState.argLog(), runs);
}

TEST_F(DeploymentHooks, WithoutADeployerEveryFileFails) {
    startAgent();
    const auto folder = makeTempDir("zxp-files");
    writeFile(folder / "a.zxp", "A");
    // Replaced on the main thread, while the callbacks below run on the test's thread. The hook
    // must look the deployer up when it is called, not keep the one it was registered with.
    agent->onMain([this] { agent->app().replaceExtensionDeployerForTest(nullptr); });
    for (const auto state : {State::installed, State::removed}) {
        const std::string phase = bm::tray_agent::deploymentActionName(state);
        ProgressRecord progress;
        // The file exists and its name has an id, so the missing deployer is the only cause left.
        // It is reported for each file instead of ending the hook at once.
        EXPECT_EQ(deployed(instanceOf(kCepHost, folder, {"a.zxp"}), state, progress),
                  "Exception during deployment callback (" + phase +
                      "): [TRAY] Some ZXP extensions could not be processed during " + phase +
                      ". Failures:\nIllex Deployer not initialized for ZXP: a.zxp\n");
        EXPECT_EQ(progress.steps().back(), "Error processing ZXP " + phase + ".");
    }
    EXPECT_TRUE(agentState.argLog().empty());
}

// The page learns from the list that a plug-in is marked damaged, where, and between which
// revisions; installing the revision picked over it through the page mends it, and the list says
// so.
TEST_F(DeploymentHooks, AMarkedPluginsCardTellsItAndInstallingOverItMendsIt) {
    publisher.publish("r1", {{"Tool/a.txt", "a1"}, {"Tool/b.txt", "b1"}});
    // Against r1 this revision changes a.txt, drops b.txt and adds c.txt, so mending has a file to
    // overwrite, one to delete and one to place. The return value is kept for its manifest, which
    // the intent below needs.
    const auto r2 = publisher.publish("r2", {{"Tool/a.txt", "a2"}, {"Tool/c.txt", "c2"}});
    const auto hostFolder = makeTempDir("marked-host");
    startAgent();
    startPage();
    setHostFolder(hostFolder);
    std::vector<json> events;
    const auto installed = operation("ZEPInstall", installRequest(), events);
    ASSERT_EQ(installed.value("type", ""), "promise_success") << installed.dump() << log.text();
    const std::int64_t id = installed.at("result").at("id").get<std::int64_t>();
    // Builds by hand the state of an update that was cut short: c.txt of r2 is already there,
    // while a.txt and b.txt are still r1's. "mine.txt" belongs to no revision and must survive the
    // mending.
    writeFile(hostFolder / "Tool/c.txt", "c2");
    writeFile(hostFolder / "mine.txt", "mine");
    // The intent describes a change from the stored record to the same record at r2. Marking it
    // damaged gives the card its two revisions: "r1" comes from before, "r2" from after.
    zep::ChangeIntent intent;
    intent.transaction_id = 9;
    intent.instance_id = id;
    intent.before = store()->list().at(id);
    intent.after = intent.before;
    intent.after->package_revision_id = "r2";
    intent.after->manifest = r2.manifest;
    store()->markDamaged(store()->recordIntent(intent), "both journals cut");

    const auto listed = call("ZEPList", json::array()).at("result");
    ASSERT_EQ(listed.size(), 1u) << listed.dump();
    const json& damaged = listed.at(0).at(1).at("damaged");
    // Only the folder that holds the package's files is named, not the host folder above it.
    EXPECT_EQ(damaged.at("folders"), json::array({(hostFolder / "Tool").string()}));
    EXPECT_EQ(damaged.at("revisions"), json::array({"r1", "r2"}));
    EXPECT_EQ(damaged.at("reason"), "both journals cut");
    EXPECT_THAT(damaged.at("advice").get<std::string>(), HasSubstr("Install the revision you pick over it"));

    // Sends no requirements, as the record's own host can still be read. The next test has the
    // case where it cannot.
    const json mend = {
        {"instance_id", id}, {"package_revision_id", "r2"}, {"deployment_options", {{"mode", "direct"}}}};
    const auto mended = operation("ZEPPull", mend, events);
    ASSERT_EQ(mended.value("type", ""), "promise_success") << mended.dump() << log.text();
    const auto after = call("ZEPList", json::array()).at("result");
    ASSERT_EQ(after.size(), 1u) << after.dump();
    // A healthy card lacks the member altogether, so the page can go by its presence.
    EXPECT_FALSE(after.at(0).at(1).contains("damaged")) << after.dump();
    EXPECT_EQ(readFile(hostFolder / "Tool/a.txt"), "a2");
    EXPECT_EQ(readFile(hostFolder / "Tool/c.txt"), "c2");
    // In r1 but not in r2: mending also removes what the picked revision no longer has.
    EXPECT_FALSE(hookfs::exists(hostFolder / "Tool/b.txt"));
    EXPECT_EQ(readFile(hostFolder / "mine.txt"), "mine");
}

// A record the store cannot read (bytes that are not UTF-8, garbage) in each record table harms only
// its own card: after a start the page's list loads with the other plug-in's card as it was, the
// damaged card tells its folder and why, and its Remove or "Install over it" works.
TEST_F(DeploymentHooks, ARecordThatCannotBeReadHarmsOnlyItsOwnCard) {
    publisher.publish("r1", {{"Tool/a.txt", "a1"}});
    const auto r2 = publisher.publish("r2", {{"Tool/a.txt", "a2"}, {"Tool/c.txt", "c2"}});
    // Each case goes through the same round: install, prepare an intent or a mark, stop the agent,
    // damage one record with SQL, start again, check the list, then run the case's action.
    struct Case {
        const char* name;
        bool intent;  // an update's intent is left for the start to settle
        bool marked;  // the plug-in is marked damaged before
        const char* damage;
        const char* action;  // "ZEPPull" (Install over it) or "ZEPRemove"
    };
    // The statements write bytes that are not valid UTF-8, or in one case broken JSON. A statement
    // containing "?1" gets the instance's id bound; the one on change_intents has no parameter, as
    // its table holds only this case's intent.
    const Case cases[] = {
        {"row", false, false, "UPDATE installed_packages SET manifest = X'A300' WHERE id = ?1", "ZEPPull"},
        {"row environment", false, false, "UPDATE installed_packages SET environment = X'A300' WHERE id = ?1",
         "ZEPPull"},
        {"intent", true, false, "UPDATE change_intents SET after = X'A300', display_name = X'A300'", "ZEPRemove"},
        {"mark", false, true, "UPDATE damaged_instances SET reason = X'A300', folders = X'A3' WHERE instance_id = ?1",
         "ZEPRemove"},
        {"mark and row", false, true,
         "UPDATE installed_packages SET requirements = 'garbage{', package_revision_id = X'72A300' WHERE id = ?1",
         "ZEPPull"},
        {"row requirements", false, false,
         "UPDATE installed_packages SET requirements = X'A300', package_revision_id = X'72A300' WHERE id = ?1",
         "ZEPPull"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto hostFolder = makeTempDir(std::string("unreadable-") + c.name);
        startAgent();
        startPage();
        // The folder is the host's own, as a detected host's are: only a record of that host finds it.
        setHostFolder(hostFolder, {{"host.instance_id", "host.1"}});
        std::vector<json> events;
        json install = installRequest();
        // Must match the constraint set on "host_dir" above, otherwise the install would not find
        // its folder.
        install["requirements"]["host.instance_id"] = "host.1";
        const auto installed = operation("ZEPInstall", install, events);
        ASSERT_EQ(installed.value("type", ""), "promise_success") << installed.dump() << log.text();
        const std::int64_t id = installed.at("result").at("id").get<std::int64_t>();
        // The neighbour whose card must stay as it was. It is saved straight into the store
        // without an install, so the id to look for is the one in the record that store() returns.
        auto other = instanceOf("", hostFolder / "Other", {"o.txt"});
        other.id = 0;
        other.package_id = "other";
        const std::int64_t otherId = store()->store(other).id;
        zep::ChangeIntent intent;
        intent.transaction_id = 9;
        intent.instance_id = id;
        intent.before = store()->list().at(id);
        intent.after = intent.before;
        intent.after->package_revision_id = "r2";
        intent.after->manifest = r2.manifest;
        // recordIntent() comes first in either case, as markDamaged() works on what it returns.
        // Cases with neither flag leave the store with the plain installed record.
        if (c.marked) store()->markDamaged(store()->recordIntent(intent), "both journals cut");
        if (c.intent) store()->recordIntent(intent);
        // Read now because the configuration goes away with the agent, while the path is needed to
        // damage the file and to clear up at the end.
        const auto database = agent->configuration().getPath("zep.root_dir") / "zep.sqlite";
        // The agent must be gone before the test opens its database. The page closes first, then
        // the bridge server is taken from the application on the main thread, then the agent ends.
        page.reset();
        agent->onMain([this] { agent->app().setBridgeServer(nullptr); });
        agent.reset();
        {
            bm::sqlite::Database file;
            file.open(database);
            bm::sqlite::Statement damage(file, c.damage);
            // Binding a parameter that the statement does not have is an error in SQLite, hence
            // the check.
            if (std::string(c.damage).find("?1") != std::string::npos) damage.bindInt64(1, id);
            damage.execute();
        }

        // Starts on the same, now damaged, database. The host folder is not set again, so the
        // actions below work with what the store has kept.
        startAgent();
        startPage();
        const auto listed = call("ZEPList", json::array());
        ASSERT_EQ(listed.value("type", ""), "success") << listed.dump() << log.text();
        const auto& entries = listed.at("result");
        ASSERT_EQ(entries.size(), 2u) << entries.dump();
        for (const auto& entry : entries) {
            // Told apart by id, as the damaged card's other fields may be unreadable.
            if (entry.at(0) == otherId) {
                EXPECT_FALSE(entry.at(1).contains("damaged")) << entry.dump();
                EXPECT_EQ(entry.at(1).at("resource_package_id"), "other");
                continue;
            }
            ASSERT_TRUE(entry.at(1).contains("damaged")) << entry.dump();
            const auto& damaged = entry.at(1).at("damaged");
            // The bad byte is shown escaped (and the escape escaped again in JSON).
            EXPECT_THAT(entry.dump(), HasSubstr("\\\\xA3"));
            // Its folder: by its files where they can be read, else by its environment (none when
            // that cannot be read either).
            const bool filesRead = c.intent || std::string(c.name) == "row requirements";
            // Worked by case: "intent" and "row requirements" give the Tool folder, "row" loses
            // its manifest and falls back to the host folder, and "row environment" has an empty
            // list. For the marked cases the folders are not compared.
            json folders = json::array({(filesRead ? hostFolder / "Tool" : hostFolder).string()});
            if (std::string(c.name) == "row environment") folders = json::array();
            if (!c.marked) EXPECT_EQ(damaged.at("folders"), folders) << damaged.dump();
        }

        // "Install over it" sends the host the card is shown with, which counts only where the record's
        // own host cannot be read; of it only the host's names are kept.
        const bool hostUnreadable = std::string(c.damage).find("requirements") != std::string::npos;
        json request =
            std::string(c.action) == "ZEPPull"
                ? json{{"instance_id", id}, {"package_revision_id", "r2"}, {"deployment_options", {{"mode", "direct"}}}}
                : json{{"instance_id", id}, {"keep_files", false}};
        // With its host unreadable, the record does not say where to install. A request without a
        // host must be refused before any file is touched, so a.txt still reads "a1".
        if (hostUnreadable) {
            const auto refused = operation(c.action, request, events);
            EXPECT_EQ(refused.value("type", ""), "promise_failure") << refused.dump();
            EXPECT_THAT(refused.dump(), HasSubstr("choose the host")) << refused.dump();
            EXPECT_EQ(readFile(hostFolder / "Tool/a.txt"), "a1");
        }
        if (std::string(c.action) == "ZEPPull")
            request["requirements"] = {{"host.id", kCepHost},
                                       {"host.instance_id", hostUnreadable ? "host.1" : "host.2"},
                                       {"host.locale", "xx_XX"}};
        // Where the record's host can be read, the request deliberately sends "host.2". The card
        // still ends with "host.1", which shows that the sent host was ignored; "host.locale" is
        // dropped in either case.
        const auto done = operation(c.action, request, events);
        ASSERT_EQ(done.value("type", ""), "promise_success") << done.dump() << log.text();
        const auto after = call("ZEPList", json::array()).at("result");
        if (std::string(c.action) == "ZEPPull") {
            ASSERT_EQ(after.size(), 2u) << after.dump();
            EXPECT_EQ(readFile(hostFolder / "Tool/a.txt"), "a2");
            EXPECT_EQ(readFile(hostFolder / "Tool/c.txt"), "c2");
            for (const auto& entry : after)
                if (entry.at(0) == id)
                    EXPECT_EQ(entry.at(1).at("requirements").at("user"),
                              (json{{"host.id", kCepHost}, {"host.instance_id", "host.1"}}))
                        << entry.dump();
        } else {
            // Only the neighbour is left after a removal.
            ASSERT_EQ(after.size(), 1u) << after.dump();
            EXPECT_FALSE(hookfs::exists(hostFolder / "Tool/a.txt"));
        }
        for (const auto& entry : after) EXPECT_FALSE(entry.at(1).contains("damaged")) << after.dump();

        // The next plug-in case starts from a store of its own.
        page.reset();
        agent->onMain([this] { agent->app().setBridgeServer(nullptr); });
        agent.reset();
        // Comes after the agent has ended, which had the database open in this folder. Without it
        // the next case would list this case's plug-ins too and miss its count of 2.
        hookfs::remove_all(database.parent_path());
    }
}

TEST_F(DeploymentHooks, AnEmptyRefinerSchedulesNothing) {
    startAgent();
    // Making the callback with a null refiner must work; the null is noticed only when the
    // callback is called, and then ends in a log line and not in an exception.
    const auto callback = agent->app().makeDeploymentInfoRefinerCallback(nullptr);
    ProgressRecord progress;
    const zep::Emitter emitter(std::make_shared<zep::EventSource>("A:1", "Install"), progress.listener());
    callback(instanceOf("BW.Plugin.Thing", makeTempDir("x"), {}), State::installed, emitter);
    // Gives a wrongly scheduled job the time to run and log, so the zero counts below mean
    // something.
    drainScheduler();
    EXPECT_TRUE(log.contains(
        "error [TRAY] DeploymentInfoRefiner is null. Cannot process deployment callback for instance ID: 77"));
    EXPECT_EQ(log.count("DeploymentInfoRefiner::handleDeploymentOrRemoval"), 0u);
    EXPECT_EQ(log.count("[TRAY] Scheduled DeploymentInfoRefiner action"), 0u);
    EXPECT_TRUE(progress.seen().empty());
}

TEST_F(DeploymentHooks, WithoutAStoreTheSetUpLogsAndTheApplicationWorksOn) {
    startAgent();
    // Kept to compare identity later: a failed set-up must leave the existing deployer and refiner
    // in place, not replace or clear them.
    auto* deployer = agent->app().extensionDeployerPtr();
    const auto refiner = agent->app().deploymentInfoRefinerForTest();
    ASSERT_NE(deployer, nullptr);
    ASSERT_NE(refiner, nullptr);
    // Two deployment callbacks, the ZXP phase and the refiner, and one pre-access callback for the
    // folder access test.
    EXPECT_EQ(log.count("[zep] Registered a deployment callback."), 2u);
    EXPECT_EQ(log.count("[zep] Registered a pre-access callback."), 1u);
    EXPECT_EQ(log.count("info [TRAY] TCC test pre-access callback registered successfully."), 1u);

    // Runs the set-up of all three hooks again without a store. Each logs its own error, so one
    // that fails does not keep the next from being tried.
    agent->onMain([this] { agent->app().rerunDeploymentHookSetupForTest(nullptr); });
    for (const char* line : {"error [TRAY] Failed to get PackageStore. DeploymentRefiner cannot be set up.",
                             "error [TRAY] Failed to get PackageStore. Extension installer cannot be set up.",
                             "error [TRAY] Failed to get PackageStore. TCC test callback cannot be set up."})
        EXPECT_EQ(log.count(line), 1u) << line;
    EXPECT_EQ(agent->app().extensionDeployerPtr(), deployer);
    EXPECT_EQ(agent->app().deploymentInfoRefinerForTest(), refiner);

    // The hooks made at construction still run, once each.
    const auto folder = makeTempDir("zxp-files");
    writeFile(folder / "a.zxp", "A");
    ProgressRecord progress;
    EXPECT_EQ(deployed(instanceOf(kCepHost, folder, {"a.zxp"}), State::installed, progress), std::nullopt);
    // Start, one file and finish make three. A hook registered a second time would double them.
    EXPECT_EQ(progress.steps().size(), 3u);
    drainScheduler();
    EXPECT_EQ(log.count("Start of scheduled action 'DeploymentInfoRefiner::handleDeploymentOrRemoval'"), 1u);
}

TEST_F(DeploymentHooks, ClosingTheApplicationWaitsForARunningZxpPhase) {
    startAgent(5);
    const auto folder = makeTempDir("zxp-files");
    writeFile(folder / "a.zxp", "A");
    agentState.control(json{{"when", {"/remove", "a"}}, {"hang", true}}.dump());
    // The phase runs on the worker, as a store operation's does; the application closes while the
    // agent hangs in it.
    auto phase = agent->app().postFunction(
        "Test::zxpPhase", [store = store(), instance = instanceOf(kCepHost, folder, {"a.zxp"})] {
            // Accepts every event without recording it, so the job refers to nothing on the test's
            // stack. The store and the instance are captured by value for the same reason.
            const zep::Emitter emitter(std::make_shared<zep::EventSource>("A:hooks", "Install"),
                                       [](const zep::Event<zep::Progress>&) { return true; });
            try {
                store->invokeDeploymentCallbacks(instance, State::installed, emitter);
            } catch (const std::exception& e) {
                // The failure travels as the job's result, so an empty string at the end stands
                // for a phase that did not throw.
                return std::string(e.what());
            }
            return std::string();
        });
    ASSERT_TRUE(waitFor([&] { return !agentState.argLog().empty(); }));
    agent.reset();
    // A wait of zero only looks: the phase must have ended by the time agent.reset() returned.
    // That takes up to the 5 seconds after which the hanging removal is stopped.
    ASSERT_EQ(phase.wait_for(boost::chrono::seconds(0)), boost::future_status::ready);
    // The deployer outlived the phase: the failed removal was followed by the install.
    EXPECT_EQ(phase.get(), "");
    // During an install the removal only clears the way, so its failure is not reported and the
    // install still follows. In a removal phase the same failure would fail the callback.
    EXPECT_EQ(agentState.argLog(), (Runs{{"/remove", "a"}, {"/install", (folder / "a.zxp").string()}}));
}
}  // namespace
}  // namespace bw::test
