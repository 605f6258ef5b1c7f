// The action conductor against a real core application and a real journal, with a package
// delivery and a deployment service that record what they were asked (the service program itself
// is exercised end to end in TransactionTaskTest); and the reading of a page's transaction.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "BrindleManagerNext/BrindleManager/ActionConductor.h"
#include "BrindleManagerNext/BrindleManager/WebInterfaceImpl2.h"
#include "CoreAppFixture.h"
#include "bmcore/app/PackageDelivery.h"
#include "bmcore/transactional/Coordinator.h"
#include "bmcore/transactional/Transaction.h"
#include "common/UiFriendlyException.h"
#include "deployment2/client/Service.h"
#include "detector/HostAppInstance.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

namespace bw::bm {
namespace {

namespace fs = std::filesystem;
namespace d2 = deployment2;
using nlohmann::json;

// The copy is made while the lock is still held, so the caller gets a snapshot that later reports
// cannot change or reallocate under it.
std::vector<entities::ActionProgress> collect(std::mutex& mutex, const std::vector<entities::ActionProgress>& list) {
    std::lock_guard lock(mutex);
    return list;
}

// Reports in arrival order; any thread.
struct ProgressRecorder {
    // Guards reports: the recording service reports from a thread of its own, while the test body
    // reads from the main thread.
    std::mutex mutex;
    std::vector<entities::ActionProgress> reports;
    // The callback holds a bare pointer to this recorder, so the recorder must outlive every copy
    // of it. In the fixture it is a member and lives as long as the test.
    ActionProgressCallback callback() {
        return [this](const entities::ActionProgress& progress) {
            std::lock_guard lock(mutex);
            reports.push_back(progress);
        };
    }
    std::vector<entities::ActionProgress> taken() { return collect(mutex, reports); }
};

// Serves a file of its own; reports the transfers it is given and records each request.
class RecordingDelivery : public PackageDelivery {
public:
    struct Request {
        std::string instanceId;
        std::string hostInstanceId;
    };

    // Records the request first, then passes on the scripted transfers, and only then fails or
    // answers. A download that fails therefore still counts as one request and has already
    // reported its progress.
    Package getPackage(const std::string& instanceId, const std::string& hostInstanceId,
                       const PackageProgressFunction& progress, transactional::Transaction&) override {
        requests.push_back({instanceId, hostInstanceId});
        for (const auto& transfer : transfers) progress(transfer);
        if (failure) throw std::runtime_error(*failure);
        return Package{file, "the-signature"};
    }

    // Only a path is built here and no package is written to it. That is enough because the
    // recording service notes the path as text and does not open it.
    fs::path file = test::makeTempDir("delivery") / "package.zip";
    // Each entry is the total followed by the bytes received. The first one stands for a size not
    // known yet and shows as "- / -"; the next two show as "2kB / 4kB" at 50 and "4kB / 4kB" at
    // 100.
    std::vector<PackageTransferProgress> transfers{{0, 0}, {4096, 2048}, {4096, 4096}};
    std::optional<std::string> failure;
    std::vector<Request> requests;
};

// The "deployment_module" actor: records the calls, reports from another thread and completes
// with the status the test chose.
class RecordingService : public d2::IService {
public:
    struct Call {
        std::string what;  // "install" or "uninstall"
        // For an install, the package path, a space and the signature text; for an uninstall, the
        // product instance id.
        std::string subject;
        d2::StringList hosts;
        d2::StringMap variables;
        d2::StringMap extra;
    };

    // Counts how often the service joins a transaction. Two steps inside one transaction must
    // leave this at 1.
    void start(std::uint64_t) override { ++starts; }
    void commit(std::uint64_t) override {}
    void rollback(std::uint64_t) override {}
    int ImmediateCall(int a) override { return a; }
    // Operations other than install and uninstall answer Error, so a conductor that came to rely
    // on one of them would not see it succeed.
    d2::Status AsyncCall(int, std::shared_ptr<d2::IClient>) override { return d2::Status::Error; }
    d2::Status MandatorySetup() override { return d2::Status::Error; }
    d2::Status InstallPackage(const std::string& packagePath, const std::string& signatureText,
                              const d2::StringList& hostAppInstances, const d2::StringMap& variables,
                              const d2::StringMap& extra, std::shared_ptr<d2::IClient> client) override {
        // Recorded before the answer is chosen, so a call that is refused at once still shows up
        // in the list. The "service busy" case counts on this with one service call.
        calls.push_back({"install", packagePath + " " + signatureText, hostAppInstances, variables, extra});
        return answer(std::move(client), "Installing");
    }
    d2::Status UninstallPackage(const std::string& productInstanceId, const d2::StringList& hostAppInstances,
                                const d2::StringMap& extra, std::shared_ptr<d2::IClient> client) override {
        calls.push_back({"uninstall", productInstanceId, hostAppInstances, {}, extra});
        return answer(std::move(client), "Uninstalling");
    }
    d2::Status ZEPCreate(std::uint64_t, const zep::InstallationEnvironment&, const d2::ZepFileMap&, bool,
                         std::shared_ptr<d2::IClient>) override {
        return d2::Status::Error;
    }
    d2::Status ZEPExecute(std::uint64_t, zep::DeploymentPlan&&, std::shared_ptr<d2::IClient>) override {
        return d2::Status::Error;
    }
    d2::Status ZEPRollback(std::uint64_t, std::shared_ptr<d2::IClient>) override { return d2::Status::Error; }
    d2::Status ZEPCommit(std::uint64_t, std::shared_ptr<d2::IClient>) override { return d2::Status::Error; }
    d2::Status TransactionStartAsync(std::uint64_t, std::shared_ptr<d2::IClient>) override { return d2::Status::Error; }
    d2::Status TransactionCommitAsync(std::uint64_t, std::shared_ptr<d2::IClient>) override {
        return d2::Status::Error;
    }
    d2::Status TransactionRollbackAsync(std::uint64_t, std::shared_ptr<d2::IClient>) override {
        return d2::Status::Error;
    }
    void SetExpediteExitMode() override {}

    // Anything but OK is returned straight from the call, and the client then gets neither a
    // progress report nor a completion.
    d2::Status immediate = d2::Status::OK;
    // Handed to the client only when immediate is OK. This separates a call that was refused from
    // one that was accepted and failed later.
    d2::DeploymentCompletion completion{d2::Status::OK, "done"};
    std::vector<Call> calls;
    int starts = 0;

private:
    // Plays the asynchronous service: one progress report and then the completion, both from
    // another thread. The thread is joined before the return, so the client is already complete
    // when the caller gets OK. The join also makes it sound to capture the locals by reference. An
    // exception that left the lambda would end the whole test program.
    d2::Status answer(std::shared_ptr<d2::IClient> client, const std::string& text) {
        if (immediate != d2::Status::OK) return immediate;
        // A value above 32 bits: the conductor passes on its low half.
        std::thread([&] {
            // The value is 2^32 + 40, whose low 32 bits are 40. That is the percentage the install
            // test expects to see.
            client->reportProgress(d2::ReportKind::Progress, {(std::uint64_t{1} << 32) + 40, 100, text});
            client->Complete(completion.status, completion.text);
        }).join();
        return d2::Status::OK;
    }
};

// Without a plug-ins folder the host is both disabled and left with no path, which gives the "no
// Plugins path" failure.
std::shared_ptr<entities::HostAppInstance> configuredHost(const std::string& id, const std::string& name,
                                                          std::optional<std::string> plugins) {
    auto instance =
        std::make_shared<entities::HostAppInstance>("Host.Family", "Host Family", id, id, name, std::nullopt);
    instance->setEnabled(plugins.has_value());
    instance->setPluginPath(std::move(plugins));
    return instance;
}

// Members are built in the order they are declared and destroyed in reverse. The log capture
// therefore exists before the application and outlasts it, and the coordinator goes away before
// the service its loader hands out.
class Conductor : public ::testing::Test {
protected:
    void SetUp() override {
        auto owned = std::make_unique<RecordingDelivery>();
        // The pointer must be taken before ownership moves on in the next statement, since
        // afterwards owned is null. The tests use it to script the delivery and to read its
        // requests.
        delivery = owned.get();
        app = std::make_unique<FinalCoreApp<test::RecordingCoreApp>>(*config, std::move(owned));
        auto set = std::make_shared<entities::HostAppInstanceSet>();
        set->add(configuredHost("host.a", "Host A", "/opt/A/Plug-ins"));
        set->add(configuredHost("host.b", "Host B", "/opt/B/Plug-ins"));
        // host.c is known but has no folder, while host.z, used further down, is not saved at all.
        // The two lead to different failures.
        set->add(configuredHost("host.c", "Host C", std::nullopt));
        app->saveHostAppSettings(set);
        // The loader gives out the same service object whenever it is asked, so calls and starts
        // add up over all transactions of a test until the test clears them.
        coordinator.setActorLoaders({{d2::serviceActorName, transactional::ActorLoader([this] {
                                          return std::shared_ptr<transactional::Actor>(service);
                                      })}});
    }

    test::LogCapture log;
    std::shared_ptr<Configuration> config = test::coreAppConfiguration();
    // Not owned here; the application was given the delivery.
    RecordingDelivery* delivery = nullptr;
    std::unique_ptr<test::RecordingCoreApp> app;
    std::shared_ptr<RecordingService> service = std::make_shared<RecordingService>();
    transactional::Coordinator coordinator{test::makeTempDir("journals")};
    ProgressRecorder progress;
};

// Sizes are whole units of 1024 bytes, rounded down, but the percentage comes from the bytes
// themselves. With 1023 of 2047 bytes the text is "0kB / 1kB", yet the percentage is 102300 / 2047
// = 49. A total of zero or less counts as unknown, and the result stays within 0 to 100.
TEST(ConductorProgress, DownloadReportsAreKilobytesAndAClampedPercentage) {
    // The largest received count: multiplying it by 100 in 64 signed bits would overflow, so the
    // clamp to 100 has to hold without relying on that product.
    const std::int64_t big = std::numeric_limits<std::int64_t>::max();
    struct Case {
        const char* name;
        PackageTransferProgress transfer;
        std::string text;
        std::uint32_t percentage;
    } cases[] = {
        {"size not known yet", {0, 0}, "- / -", 0},
        {"half", {3072000, 1536000}, "1500kB / 3000kB", 50},
        {"rounded down", {2047, 1023}, "0kB / 1kB", 49},
        {"complete", {2048, 2048}, "2kB / 2kB", 100},
        {"more received than the total", {1000, 5000}, "4kB / 0kB", 100},
        {"far more received than the total", {1, big}, std::to_string(big / 1024) + "kB / 0kB", 100},
        {"negative total", {-1, 4096}, "- / -", 0},
        {"negative received", {4096, -1}, "0kB / 4kB", 0},
    };
    const entities::ProductInstanceComponents components{"prod", "prod-1", {"h1", "h2"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<entities::ActionProgress> reports;
        // Phase 4 of 7 is an arbitrary pair that must come out unchanged, as the download report
        // does not work out phases itself.
        onDownloadProgress(c.transfer, [&](const entities::ActionProgress& p) { reports.push_back(p); }, components,
                           {4, 7});
        // An assertion rather than an expectation, because the lines below index the first report
        // and must not run on an empty list.
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].mProgressString, c.text);
        EXPECT_EQ(reports[0].mProgressPercentage, c.percentage);
        EXPECT_EQ(reports[0].mPhaseName, "Download");
        EXPECT_EQ(reports[0].mPhaseIndex, 4u);
        EXPECT_EQ(reports[0].mPhaseCount, 7u);
        EXPECT_EQ(reports[0].mComponents.mHostInstanceIds, components.mHostInstanceIds);
    }
}

// The second number of a report does not scale the first: 37 with 0 beside it stays 37. The value
// (7 << 32) + 99 is cut to its low 32 bits, giving 99. A Bundle report is passed on just like a
// Progress report.
TEST(ConductorProgress, ServiceReportsKeepTheirTextAndTheLowHalfOfTheirValue) {
    std::vector<entities::ActionProgress> reports;
    const ActionProgressCallback callback = [&](const entities::ActionProgress& p) { reports.push_back(p); };
    const entities::ProductInstanceComponents components{"prod", "prod-1", {"h1"}};
    onDeploymentProgress(d2::ReportKind::Bundle, {37, 0, "Copying"}, callback, components, "Install", {1, 3});
    onDeploymentProgress(d2::ReportKind::Progress, {(std::uint64_t{7} << 32) + 99, 100, ""}, callback, components,
                         "Remove", {2, 3});
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].mPhaseName, "Install");
    EXPECT_EQ(reports[0].mProgressString, "Copying");
    EXPECT_EQ(reports[0].mProgressPercentage, 37u);
    EXPECT_EQ(reports[0].mPhaseIndex, 1u);
    EXPECT_EQ(reports[1].mPhaseName, "Remove");
    EXPECT_EQ(reports[1].mProgressPercentage, 99u);
    EXPECT_EQ(reports[1].mPhaseIndex, 2u);
    EXPECT_EQ(reports[1].mPhaseCount, 3u);
}

// The value 4 lies between named statuses, so checking only the upper bound would not catch it.
// The cast of -1 gives the largest 32-bit number, which must be printed unsigned.
TEST(ConductorStatus, EveryStatusButOkFailsWithItsNameOrItsNumber) {
    struct Case {
        std::uint32_t status;
        std::string text;  // empty: no failure
    } cases[] = {
        {0, ""},
        {1, "Deployment error<ServiceUnavailable> the text"},
        {2, "Deployment error<ServiceTimeout> the text"},
        {3, "Deployment error<InvalidHostInstanceList> the text"},
        {4, "Unexpected deployment error status: 4."},
        {5, "Deployment error<ServiceBusy> the text"},
        {6, "Deployment error<Error> the text"},
        {7, "Unexpected deployment error status: 7."},
        {static_cast<std::uint32_t>(-1), "Unexpected deployment error status: 4294967295."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        const d2::DeploymentCompletion completion{static_cast<d2::Status>(c.status), "the text"};
        try {
            checkDeploymentStatus(completion);
            // Reached only when nothing was thrown, so it passes for status 0 alone; for any other
            // row the non-empty text makes it fail.
            EXPECT_EQ(c.text, "") << "no failure";
        } catch (const utils::UiFriendlyException& e) {
            EXPECT_EQ(e.what(), c.text);
            EXPECT_EQ(std::string(e.userMessage()), c.text);
        }
    }
}

// The plural is used from two hosts on. An empty list takes the singular and leaves the line
// ending in a colon and a space.
TEST(ConductorTrace, OneHostOrSeveral) {
    EXPECT_EQ(conductorTraceLine("Installing", {"p", "p-1", {"h1"}}),
              "Installing product instance p-1 for host instance: h1");
    EXPECT_EQ(conductorTraceLine("Installing", {"p", "p-1", {"h1", "h2"}}),
              "Installing product instance p-1 for host instances: h1, h2");
    EXPECT_EQ(conductorTraceLine("Removing", {"p", "p-1", {}}), "Removing product instance p-1 for host instance: ");
}

// Runs an install and a removal in one transaction and checks what reached the delivery, the
// service, the progress callback and the log.
TEST_F(Conductor, AnInstallDownloadsForTheFirstHostAndInstallsWithOneFolderVariablePerHost) {
    // The total is given up front: download and install take two phases and the removal one. They
    // are numbered 0, 1 and 2, so the index stands at 3 once both steps are done.
    ActionConductor conductor(*app, 3);
    {
        auto transaction = coordinator.startTransaction();
        // host.b twice: one variable.
        conductor.installProductInstance({"prod", "prod-1", {"host.b", "host.a", "host.b"}}, progress.callback(),
                                         transaction);
        // An empty host list is passed through for a removal, whereas an install refuses it before
        // doing anything.
        conductor.removeProductInstance({"prod", "prod-0", {}}, {{"verb", "Forget"}, {"mode", "service"}},
                                        progress.callback(), transaction);
        transaction.commit();
    }
    EXPECT_EQ(conductor.phaseIndex(), 3u);
    ASSERT_EQ(delivery->requests.size(), 1u);
    EXPECT_EQ(delivery->requests[0].instanceId, "prod-1");
    // The first host in the order of the request, not in sorted order, which would have given
    // host.a.
    EXPECT_EQ(delivery->requests[0].hostInstanceId, "host.b");
    EXPECT_EQ(service->starts, 1) << "one service transaction for both steps";
    ASSERT_EQ(service->calls.size(), 2u);
    const auto& install = service->calls[0];
    EXPECT_EQ(install.subject, delivery->file.string() + " the-signature");
    // The host list reaches the service with its order and its duplicate intact; only the
    // variables, being a map keyed by host, fold host.b into one entry.
    EXPECT_EQ(install.hosts, (d2::StringList{"host.b", "host.a", "host.b"}));
    EXPECT_EQ(install.variables,
              (d2::StringMap{{"host.a_PluginPath", "/opt/A/Plug-ins"}, {"host.b_PluginPath", "/opt/B/Plug-ins"}}));
    EXPECT_TRUE(install.extra.empty());
    const auto& removal = service->calls[1];
    EXPECT_EQ(removal.subject, "prod-0");
    EXPECT_TRUE(removal.hosts.empty()) << "an empty host list is the service's to judge";
    EXPECT_EQ(removal.extra, (d2::StringMap{{"verb", "Forget"}, {"mode", "service"}}));

    std::vector<std::string> seen;
    for (const auto& p : progress.taken()) {
        seen.push_back(p.mPhaseName + " " + std::to_string(p.mPhaseIndex) + "/" + std::to_string(p.mPhaseCount) + " " +
                       p.mProgressString + " " + std::to_string(p.mProgressPercentage) + " " +
                       p.mComponents.mProductInstanceId);
    }
    // Three download reports come from the scripted transfers, then one from the service for each
    // step. Their order is fixed because the service's thread is joined before its call returns.
    EXPECT_EQ(seen, (std::vector<std::string>{"Download 0/3 - / - 0 prod-1", "Download 0/3 2kB / 4kB 50 prod-1",
                                              "Download 0/3 4kB / 4kB 100 prod-1", "Install 1/3 Installing 40 prod-1",
                                              "Remove 2/3 Uninstalling 40 prod-0"}));
    EXPECT_TRUE(
        log.contains("trace [TRAY] Installing product instance prod-1 for host instances: host.b, host.a, host.b"))
        << log.text();
    EXPECT_TRUE(log.contains("trace [TRAY] Removing product instance prod-0 for host instance: ")) << log.text();
}

// Each row gives the failure text and how far the install got. Hosts are looked up after the
// download but before the install phase is counted, so an unknown host costs one download and
// leaves the index at 1. Once the service has been called the index is 2, even if the service
// refuses or fails.
TEST_F(Conductor, AFailedInstallStopsWhereItsCauseIsFound) {
    struct Case {
        const char* name;
        std::vector<std::string> hosts;
        std::optional<std::string> downloadFailure;
        d2::Status immediate;
        d2::DeploymentCompletion completion;
        std::string failure;
        std::size_t downloads;
        std::size_t serviceCalls;
        std::uint32_t phases;
    } cases[] = {
        {"no host",
         {},
         {},
         d2::Status::OK,
         {},
         "Host instances cannot be empty when installing a product instance.",
         0,
         0,
         0},
        {"download fails",
         {"host.a"},
         "Downloaded file missing signature.",
         d2::Status::OK,
         {},
         "Downloaded file missing signature.",
         1,
         0,
         1},
        {"host not configured",
         {"host.a", "host.z"},
         {},
         d2::Status::OK,
         {},
         "Host application with identifier host.z is not configured",
         1,
         0,
         1},
        {"host without plug-ins folder",
         {"host.c"},
         {},
         d2::Status::OK,
         {},
         "Host application Host C is not configured (no Plugins path)",
         1,
         0,
         1},
        {"service busy",
         {"host.a"},
         {},
         d2::Status::ServiceBusy,
         {},
         "Deployment error<ServiceBusy> Error immediately returned by asynchronous call",
         1,
         1,
         2},
        {"service fails",
         {"host.a"},
         {},
         d2::Status::OK,
         {d2::Status::Error, "No room."},
         "Deployment error<Error> No room.",
         1,
         1,
         2},
        {"unknown status",
         {"host.a"},
         {},
         d2::Status::OK,
         {static_cast<d2::Status>(4), "?"},
         "Unexpected deployment error status: 4.",
         1,
         1,
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture is shared by all rows, so the records are emptied and the scripted answers
        // replaced before each one; otherwise the counts would add up.
        delivery->requests.clear();
        delivery->failure = c.downloadFailure;
        service->calls.clear();
        service->immediate = c.immediate;
        service->completion = c.completion;
        // A new conductor for each row starts again at phase 0. The total of 2 covers the download
        // and the install.
        ActionConductor conductor(*app, 2);
        auto transaction = coordinator.startTransaction();
        EXPECT_EQ(test::failureOf([&] {
                      conductor.installProductInstance({"prod", "prod-1", c.hosts}, progress.callback(), transaction);
                  }),
                  c.failure);
        EXPECT_EQ(delivery->requests.size(), c.downloads);
        EXPECT_EQ(service->calls.size(), c.serviceCalls);
        EXPECT_EQ(conductor.phaseIndex(), c.phases);
    }
}

// Null gives an empty list and a single string a list of one. An object gives its values in key
// order, so "a" comes before "z" whatever order they were written in. One element that is not a
// string fails the whole list.
TEST(TransactionRequest, StringListsAndComponents) {
    struct ListCase {
        json value;
        std::vector<std::string> list;
        std::string failure;
    } lists[] = {
        {nullptr, {}, ""},
        {"one", {"one"}, ""},
        {json::array({"b", "a", "b"}), {"b", "a", "b"}, ""},
        {json{{"z", "last"}, {"a", "first"}}, {"first", "last"}, ""},
        {json::array({"a", 1}), {}, "An element in the Json was not a String"},
        {7, {}, "An element in the Json was not a String"},
    };
    for (const auto& c : lists) {
        SCOPED_TRACE(c.value.dump());
        if (c.failure.empty()) {
            EXPECT_EQ(tray_agent::toStringList(c.value), c.list);
        } else {
            // The call is made twice, once to check the exception's type and once its text.
            EXPECT_THROW(tray_agent::toStringList(c.value), std::invalid_argument);
            EXPECT_EQ(test::failureOf([&] { tray_agent::toStringList(c.value); }), c.failure);
        }
    }

    // The hosts keep their order and duplicates, and the additional "action" field of the step
    // does not get in the way.
    const auto components = tray_agent::WebInterfaceImpl2::makeComponents(
        "prod", json::array({"h2", "h1", "h2"}), json{{"productInstanceId", "prod-1"}, {"action", "Install"}});
    EXPECT_EQ(components.mProductId, "prod");
    EXPECT_EQ(components.mProductInstanceId, "prod-1");
    EXPECT_EQ(components.mHostInstanceIds, (std::vector<std::string>{"h2", "h1", "h2"}));

    // The failure is only a part of the expected message, because the JSON library puts its own
    // prefix around some of these texts. The rows cover a step that is not an object, a missing
    // id, an id of the wrong type and a host that is not a string.
    struct StepCase {
        json hosts;
        json step;
        std::string failure;
    } steps[] = {
        {json::array(), "prod-1", "cannot use at() with string"},
        {json::array(), json::object(), "missing field 'productInstanceId'"},
        {json::array(), json{{"productInstanceId", 5}}, "type must be string, but is number"},
        {json::array({3}), json{{"productInstanceId", "p"}}, "An element in the Json was not a String"},
    };
    for (const auto& c : steps) {
        SCOPED_TRACE(c.step.dump());
        const auto text =
            test::failureOf([&] { tray_agent::WebInterfaceImpl2::makeComponents("prod", c.hosts, c.step); });
        EXPECT_NE(text.find(c.failure), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace bw::bm
