// The progress every package operation reports, against real deployments of a many-file revision
// (directly and through the real deployment service): each step's events stay within a total known
// at its first event, each step ends at its total, and nothing arrives after the result.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/thread/future.hpp>

#include "OperationsHarness.h"
#include "RealDeploymentService.h"
#include "bmcore/zep/store/PackageStore.h"
#include "support/TestSupport.h"
#include "support/TreeSnapshot.h"

namespace {

namespace fs = std::filesystem;
namespace zep = bw::bm::zep;
using bw::test::OperationsHarness;

// What one operation's listener heard, and whether anything came after its result.
struct ProgressRecord {
    // Guards `events` and `afterResult`. `settled` is atomic because the continuation in
    // `resultOf` sets it without taking this lock.
    std::mutex lock;
    std::vector<zep::Progress> events;
    std::atomic<bool> settled{false};
    int afterResult = 0;

    // The returned listener captures `this`, so the record has to outlive the operation it listens
    // to.
    zep::Listener listener() {
        return [this](zep::Event<zep::Progress> event) {
            std::lock_guard guard(lock);
            // A late event is counted and still appended, so a failing test can show what arrived
            // as well as how much.
            if (settled) ++afterResult;
            events.push_back(event.value);
            return true;
        };
    }

    // Waits for the result, noting the moment it was set.
    template <class T>
    T resultOf(zep::AsyncHandle<T>& handle) {
        // `share()` moves the future out of the handle, so `resultOf` can be called once per
        // handle.
        boost::shared_future<T> shared = handle.future.share();
        // With `launch::sync` the continuation runs on the thread that sets the result, so
        // `settled` turns true right there. Setting it after a plain wait would miss events
        // arriving before this thread woke up.
        auto marked = shared.then(boost::launch::sync, [this](boost::shared_future<T>) { settled = true; });
        // Waiting on the continuation, not on `shared`, guarantees that `settled` is true before
        // the caller goes on. `get()` then returns the value or rethrows the operation's
        // exception.
        marked.wait();
        return shared.get();
    }
};

std::string progressText(const zep::Progress& p) {
    return p.step + " " + std::to_string(p.current) + "/" + std::to_string(p.total);
}

// A step's events form runs: a run keeps the total of its first event, never goes back or beyond
// it, and ends at it before the next one begins; the operation ends on a finished step.
void expectProgressAddsUp(const std::vector<zep::Progress>& events, const std::set<std::string>& required) {
    // Has to stop here on an empty list, since `events.back()` below needs an element.
    ASSERT_FALSE(events.empty());
    std::string all;
    for (const auto& e : events) all += progressText(e) + "\n";
    std::set<std::string> seen;
    for (std::size_t i = 0; i < events.size(); ++i) {
        const zep::Progress& e = events[i];
        seen.insert(e.step);
        EXPECT_GE(e.current, 0) << progressText(e);
        EXPECT_LE(e.current, e.total) << "event " << i << " of\n" << all;
        if (i == 0) continue;
        const zep::Progress& before = events[i - 1];
        // A step reports its total with its first event: "0 of 0" stands only for nothing to do.
        EXPECT_FALSE(before.step == e.step && before.total == 0 && e.total > 0)
            << "a total that came after the step's first event, at event " << i << " of\n"
            << all;
        // Going back or changing the total also counts as a new run, so the one check below
        // catches both. After "Install 3/3", "Install 0/5" passes because 3 equals 3; after
        // "Install 2/3", "Install 1/3" fails because 2 is not 3. A repeated count stays in the
        // same run.
        const bool sameRun = before.step == e.step && before.current <= e.current && before.total == e.total;
        if (!sameRun)
            EXPECT_EQ(before.current, before.total) << "a step left unfinished at event " << i - 1 << " of\n" << all;
    }
    // The loop checks a run's end only when another follows, so the last run needs its own check.
    EXPECT_EQ(events.back().current, events.back().total) << all;
    // Steps beyond the required ones are allowed, as long as they add up too.
    for (const auto& step : required) EXPECT_TRUE(seen.count(step)) << step << " missing from\n" << all;
}

struct ProgressMode {
    const char* name;
    zep::DeploymentMode mode;
};
// GoogleTest finds this by argument lookup and prints the mode's name instead of the struct's
// bytes.
void PrintTo(const ProgressMode& mode, std::ostream* out) { *out << mode.name; }

class OperationProgress : public ::testing::TestWithParam<ProgressMode> {};

// Five operations run in turn on one harness, each starting from the state the one before left:
// install r1, update it to r2, remove it, make a new plug-in, push that one.
TEST_P(OperationProgress, EveryOperationsProgressAddsUp) {
    const bool service = GetParam().mode == zep::DeploymentMode::service;
    // The service writes into Program Files only.
    if (service) bw::test::registerRealDeploymentService();
    OperationsHarness h(service ? bw::test::realServiceDeployBase("progress") : bw::test::makeTempDir("progress"));
    fs::create_directories(h.base() / "logs");
    // One options value goes into every request, so all five operations run in the mode under
    // test.
    zep::DeploymentModificationOptions deployment;
    deployment.mode = GetParam().mode;

    // More files than a percentage has steps: a count taken out of 100 shows at once.
    h.publish("r1", bw::test::manyRevisionFiles("one", 300), zep::RevisionFormat::archive);
    auto secondFiles = bw::test::manyRevisionFiles("two", 280);
    // A path added to r2 alone, so the update has a file to create besides those it shares a
    // naming scheme with.
    secondFiles["only-in-two/new.txt"] = "new";
    h.publish("r2", secondFiles, zep::RevisionFormat::fileReference);
    const fs::path sources = bw::test::makeTempDir("progress-sources");
    const auto madeFiles = bw::test::manyRevisionFiles("made", 150);
    for (const auto& [name, content] : madeFiles) bw::test::writeFile(sources / name, content);

    // Carries the instance from one operation to the next: set by the install, used by the pull
    // and the removal, then replaced by the make for the push.
    std::int64_t instanceId = 0;
    struct Operation {
        const char* name;
        std::set<std::string> steps;
        std::function<void(ProgressRecord&)> run;
    };
    const std::vector<Operation> operations = {
        {"install an archive revision",
         {"Download", "Install"},
         [&](ProgressRecord& record) {
             auto request = OperationsHarness::installRequest("r1");
             request.deployment_options = deployment;
             auto handle = h.store()(std::move(request), record.listener());
             instanceId = record.resultOf(handle).id;
         }},
        {"pull a file-reference revision",
         {"Download", "Install"},
         [&](ProgressRecord& record) {
             zep::Pull pull;
             pull.instance_id = instanceId;
             pull.package_revision_id = "r2";
             pull.deployment_options = deployment;
             auto handle = h.store()(std::move(pull), record.listener());
             EXPECT_EQ(record.resultOf(handle).package_revision_id, "r2");
         }},
        {"remove",
         {"Uninstall"},
         [&](ProgressRecord& record) {
             zep::Remove remove;
             remove.instance_id = instanceId;
             remove.deployment_options = deployment;
             auto handle = h.store()(std::move(remove), record.listener());
             record.resultOf(handle);
             // The empty host folder also gives the make below a clean start.
             EXPECT_TRUE(bw::test::snapshot(h.hostDir()).empty());
         }},
        {"make an archive revision",
         {"Prepare", "Upload"},
         [&](ProgressRecord& record) {
             bw::test::serveCreate(h, zep::RevisionFormat::archive, "m1", madeFiles);
             zep::Make make;
             make.package_id = "pkg";
             make.requirements = {{"host.id", "H1"}};
             make.variables["src"] = zep::StringVariableSource(sources.string());
             // The same expression stands on both sides, so a file keeps its relative path:
             // `a/b.txt` under the sources pairs with `a/b.txt` under the host folder.
             make.paths = {{"${host_dir}/${expr:**}", {"${src}/${expr:**}"}}};
             make.create_options = {zep::FileStrategy::Copy, zep::InstallPreference::Always, false,
                                    zep::RevisionFormat::archive};
             make.deployment_options = deployment;
             auto handle = h.store()(std::move(make), record.listener());
             const auto result = record.resultOf(handle);
             // Stops before `std::get<0>`, which would throw if the result held another
             // alternative. It leaves only this lambda; the loop goes on.
             ASSERT_EQ(result.index(), 0u);
             instanceId = std::get<0>(result).id;
         }},
        {"push file references",
         {"Prepare", "Upload"},
         [&](ProgressRecord& record) {
             bw::test::serveCreate(h, zep::RevisionFormat::fileReference, "p1", madeFiles);
             zep::Push push;
             push.instance_id = instanceId;
             // Differs from the make in both strategy and format, so the upload of single files is
             // covered besides that of an archive.
             push.create_options = {zep::FileStrategy::Move, zep::InstallPreference::Always, false,
                                    zep::RevisionFormat::fileReference};
             push.deployment_options = deployment;
             auto handle = h.store()(std::move(push), record.listener());
             EXPECT_EQ(record.resultOf(handle).index(), 0u);
         }},
    };
    for (const Operation& operation : operations) {
        SCOPED_TRACE(operation.name);
        // A fresh record for each operation, so that one operation's last event is never compared
        // with the next one's first.
        ProgressRecord record;
        operation.run(record);
        std::lock_guard guard(record.lock);
        expectProgressAddsUp(record.events, operation.steps);
        EXPECT_EQ(record.afterResult, 0);
    }
    // Checked once after all five, so leftovers of any of them show here.
    EXPECT_EQ(h.leftoversText(), "");
}

INSTANTIATE_TEST_SUITE_P(Deployments, OperationProgress,
                         ::testing::Values(ProgressMode{"direct", zep::DeploymentMode::direct},
                                           ProgressMode{"service", zep::DeploymentMode::service}),
                         [](const auto& info) { return std::string(info.param.name); });

// A copy of the emitter kept past the operation (a service's late report) reaches nobody.
TEST(OperationProgressEnd, AnEmitterKeptPastTheResultIsSilent) {
    OperationsHarness h;
    ProgressRecord record;
    // Filled inside the operation and used after it, so it has to live out here.
    std::optional<zep::Emitter> kept;
    // Queues a body of the test's own in place of a real install; its `int` return value becomes
    // the handle's result.
    auto handle = h.store().queueOperation(OperationsHarness::installRequest("r1"), record.listener(),
                                           [&](zep::PackageStore&, const zep::Emitter& emitter, zep::Install&&) {
                                               kept.emplace(emitter);
                                               emitter.emit({"Install", 1, 1});
                                               return 7;
                                           });
    EXPECT_EQ(record.resultOf(handle), 7);
    // Sent only after `resultOf` has returned, with values unlike the first event's, so a
    // delivered one would show in both checks below.
    kept->emit({"Install", 5, 1});
    std::lock_guard guard(record.lock);
    EXPECT_EQ(record.events, (std::vector<zep::Progress>{{"Install", 1, 1}}));
    EXPECT_EQ(record.afterResult, 0);
}

}  // namespace
