/*
 * Runs package deployments through DeploymentActor, directly or by way of the deployment service,
 * and checks what they leave on disk, in the journals, in the service's log and at the progress
 * listener. A deployment is made for a transaction id, does its work, and is then committed or
 * rolled back under that same id; in between, a journal file named after the id records that it is
 * unfinished. ActorHarness supplies the configuration, the coordinator and the real service, and
 * ReceivedEvents collects the progress. Some tests let a coordinator's transaction drive the
 * actor, others call the actor by hand with ids of their own. Answers that the real service would
 * not give come from ScriptedReplyService, which replies to the client before its call returns.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "DeploymentTestTree.h"
#include "RealDeploymentService.h"
#include "bmcore/config/Configuration.h"
#include "bmcore/transactional/Coordinator.h"
#include "bmcore/transactional/Transaction.h"
#include "bmcore/zep/deployment/BundleDeployment.h"
#include "bmcore/zep/deployment/DeploymentActor.h"
#include "bmcore/zep/store/Operation.h"
#include "deployment2/Interfaces.h"
#include "deployment2/client/Service.h"
#include "deployment2/client/futuristic.h"
#include "deployment2/client/win/deployment.h"
#include "platform/KnownFolders.h"
#include "platform/Registry.h"
#include "platform/com/Guid.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "support/TreeSnapshot.h"

namespace {

namespace fs = std::filesystem;
namespace zep = bw::bm::zep;
namespace d2 = bw::bm::deployment2;
namespace tx = bw::bm::transactional;

// What a listener of one deployment received, from whatever thread.
struct ReceivedEvents {
    // Guards `events`: the listener appends under it and taken() copies under it, so a test may
    // look while a deployment still reports from another thread.
    std::mutex lock;
    std::vector<zep::Progress> events;

    // The listener keeps a plain pointer to this object, so the object must outlive any deployment
    // that can still report through the emitter. Moving or copying it would break that link, which
    // the mutex member rules out anyway.
    zep::Emitter emitter() {
        auto source = std::make_shared<zep::EventSource>("A:test", "Install");
        return zep::Emitter(source, [this](const zep::Event<zep::Progress>& event) {
            std::lock_guard<std::mutex> guard(lock);
            events.push_back(event.value);
            return true;
        });
    }
    // Hands out a copy, so the caller can walk the events without the lock and later reports do
    // not change what it is comparing.
    std::vector<zep::Progress> taken() {
        std::lock_guard<std::mutex> guard(lock);
        return events;
    }
};

// A real coordinator whose "zep_deployment" is a DeploymentActor with the real service, started
// on demand; the trees the service changes lie in Program Files.
struct ActorHarness {
    // Member order matters here: the coordinator's loader reads `config` and `logGroup` through
    // `this`, and as both are declared before the coordinator they are destroyed after it.
    std::shared_ptr<bw::bm::Configuration> config = bw::bm::Configuration::createDefault();
    fs::path logGroup = bw::test::makeTempDir("logs");
    tx::Coordinator coordinator{bw::test::makeTempDir("journals")};
    // How many logged bundle calls calls() has handed out already; the next look starts behind
    // them. With 2 seen and 4 in the log, it returns the last two.
    std::size_t callsSeen = 0;
    // Static, because one test may build several harnesses: a count per harness would start again
    // and give two of them the same folder name.
    static inline int trees = 0;  // one new tree for every use in the test's process

    // The service is registered before any deployment can look for it. The loader only stores a
    // way to make the actor, which is built when a transaction asks for it, and since it captures
    // `this` the harness has to stay where it was constructed.
    ActorHarness() {
        bw::test::registerRealDeploymentService();
        coordinator.setActorLoaders({{zep::deploymentActorName, tx::ActorLoader([this] {
                                          return std::make_shared<zep::DeploymentActor>(*config, logGroup);
                                      })}});
    }
    fs::path root() const { return config->getPath("zep.root_dir"); }
    // The file name is the plain decimal id, so transaction 42 has its journal at
    // direct_transactions/42 below the root. Ids therefore must not be shared by two unfinished
    // deployments under one root.
    fs::path directJournal(std::uint64_t id) const { return root() / "direct_transactions" / std::to_string(id); }
    // The service's mark that it keeps the transaction's journal.
    fs::path serviceJournal(std::uint64_t id) const { return root() / "service_transactions" / std::to_string(id); }
    // The count goes up before it is used, so the first tree of the process lies in "deploy-1",
    // the next in "deploy-2".
    bw::test::DeploymentTestTree tree() {
        return bw::test::DeploymentTestTree::make(bw::test::realServiceDeployBase("deploy-" + std::to_string(++trees)));
    }
    // The bundle calls the service logged since the last look, once they are all there.
    std::vector<std::string> calls(std::size_t expected = 0) {
        // The log is read again on each poll until it holds the calls seen before plus the
        // expected ones. Running out of time is not reported here: the caller gets a list that is
        // too short, and its own comparison fails. With `expected` at 0, nothing beyond the
        // earlier calls is waited for.
        std::vector<std::string> all;
        bw::test::waitFor(
            [&] {
                all = bw::test::realServiceBundleCalls(logGroup);
                return all.size() >= callsSeen + expected;
            },
            std::chrono::seconds(expected ? 30 : 1));
        // The start is capped at the log's length, so a log that reads shorter than before gives
        // an empty list instead of an iterator past the end.
        std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(std::min(callsSeen, all.size())),
                                       all.end());
        callsSeen = all.size();
        return fresh;
    }
    // An actor outside the coordinator, for tests that choose the ids and the order of calls
    // themselves. Two of them made from one harness share its configuration and so its journal
    // folders, which lets a second actor find what a first one left.
    zep::DeploymentActor actor() { return zep::DeploymentActor(*config, logGroup); }
};

// Goes one level down only. rethrow_if_nested simply returns when `e` carries nothing, which gives
// the empty string; a nested exception not derived from std::exception would leave this function
// uncaught.
std::string nestedText(const std::exception& e) {
    try {
        std::rethrow_if_nested(e);
    } catch (const std::exception& inner) {
        return inner.what();
    }
    return "";
}

// Each mode is taken through both endings, and the tree is compared as a whole snapshot: with the
// expected deployed tree after a commit, with the state from before the plan after a drop.
TEST(DeploymentActor, APlanRunInATransactionStaysOnCommitAndIsUndoneByteForByteOtherwise) {
    struct Case {
        zep::DeploymentMode mode;
        bool commit;
    };
    const Case cases[] = {{zep::DeploymentMode::direct, true},
                          {zep::DeploymentMode::direct, false},
                          {zep::DeploymentMode::service, true},
                          {zep::DeploymentMode::service, false}};
    // One harness serves all four cases, so the service's log keeps growing across them; the check
    // at the end of each case relies on calls() returning only what is new.
    ActorHarness h;
    for (const Case& c : cases) {
        const bool direct = c.mode == zep::DeploymentMode::direct;
        SCOPED_TRACE(std::string(direct ? "direct" : "service") + (c.commit ? ", committed" : ", dropped"));
        const auto tree = h.tree();
        const bw::test::Tree before = bw::test::snapshot(tree.root);
        ReceivedEvents received;
        // Declared outside the block because the journal paths are checked by id after the
        // transaction has gone.
        std::uint64_t id = 0;
        {
            // The block is what ends the transaction: if commit() was not called, leaving it rolls
            // the deployment back. The checks after the block therefore see the final state in
            // either case.
            tx::Transaction transaction = h.coordinator.startTransaction();
            id = transaction.id();
            std::shared_ptr<zep::DeploymentActor> actor = transaction.getDeploymentActor();
            std::shared_ptr<zep::BundleDeployment> deployment = actor->make(id, received.emitter(), c.mode);
            // The mode decides the class: direct must give a DirectBundleDeployment, and service
            // must not.
            EXPECT_EQ(direct, std::dynamic_pointer_cast<zep::DirectBundleDeployment>(deployment) != nullptr);
            EXPECT_EQ(deployment->execute(tree.plan()), tree.planResult());
            // The plan's changes are on disk before the commit. Committing only keeps them and
            // ends the journal, so the journal must exist at this point for a rollback to be
            // possible.
            EXPECT_EQ(bw::test::snapshot(tree.root), tree.deployed());
            EXPECT_TRUE(fs::is_regular_file(direct ? h.directJournal(id) : h.serviceJournal(id)));
            // The deployment knows where the program logs, for the service to log there too.
            EXPECT_EQ(deployment->configuration().getPath("log.group-folder"), h.logGroup);
            if (c.commit) transaction.commit();
        }
        EXPECT_EQ(bw::test::snapshot(tree.root), c.commit ? tree.deployed() : before);
        // Both places are checked whatever the mode, so a journal put in the other variant's
        // folder would be noticed too.
        EXPECT_FALSE(fs::exists(h.directJournal(id)));
        EXPECT_FALSE(fs::exists(h.serviceJournal(id)));

        // The service relays each step as its percentage: out of 100, and ending at 100.
        const auto events = received.taken();
        // Stops the test here when nothing was received, as front() and back() of an empty vector
        // are undefined.
        ASSERT_FALSE(events.empty());
        // The direct variant counts in steps of the work itself: the uninstall starts at 0 of 1,
        // the install ends at 3 of 3, and an undo ends at 5 of 5. For the service the same places
        // read 0, 100 and 100 of 100.
        EXPECT_EQ(events.front(), (zep::Progress{"Uninstall", 0, direct ? 1 : 100}));
        // A dropped transaction's undo follows, shown as such (by the service as its percentage too).
        EXPECT_EQ(events.back(), c.commit ? (zep::Progress{"Install", direct ? 3 : 100, direct ? 3 : 100})
                                          : (zep::Progress{"Rollback", direct ? 5 : 100, direct ? 5 : 100}));
        for (const auto& event : events) EXPECT_LE(event.current, event.total) << event.step;
        const std::string sid = std::to_string(id);
        // A direct deployment must leave no trace in the service's log. A service one leaves
        // exactly two calls in order, the execution and the ending with the id attached, such as
        // "ZEPExecute" and "ZEP Commit:2" for a committed transaction 2.
        EXPECT_EQ(h.calls(direct ? 0 : 2),
                  direct
                      ? std::vector<std::string>{}
                      : (std::vector<std::string>{"ZEPExecute", (c.commit ? "ZEP Commit:" : "ZEP Rollback:") + sid}));
    }
}

// A package revision made and deployed through the service, as the store's install does it: the
// revision's archive is made in one transaction, its files deployed into Program Files from that
// archive in the next with progress events, and committed; another revision's deployment is rolled
// back and leaves the first as it was.
TEST(DeploymentActor, APackageRevisionIsDeployedThroughTheServiceAndAnotherRolledBack) {
    // Four transactions run on this one harness: making and deploying the first product, then
    // making and deploying the second. Only the last of them is dropped.
    ActorHarness h;
    const fs::path programFiles = bw::test::realServiceDeployBase("Brindle");
    // Each product's files go where its variable "app" points.
    const auto environmentOf = [&](const std::string& product) {
        // The manifest entries are written with "${app}", so this variable alone decides the
        // destination: product "Other" turns "${app}/a.txt" into Other/a.txt below the base
        // folder.
        zep::InstallationEnvironment environment;
        environment.variables["app"] = {(programFiles / product).string(), false};
        return environment;
    };
    // Keeps together the three things a plan needs for an archive. The manifest has to be deployed
    // with the environment it was made for, since that environment holds the folder its files go
    // to.
    struct Revision {
        zep::InstallationEnvironment environment;
        std::pair<zep::Manifest, fs::path> archived;
    };
    // Writes two source files, has the service pack them in a transaction of its own, and returns
    // the result ready for deploy(). The transaction is over when this returns, so nothing in the
    // returned value may depend on it.
    const auto revision = [&](const std::string& product, const std::string& content) {
        const zep::InstallationEnvironment environment = environmentOf(product);
        const fs::path sources = bw::test::makeTempDir("revision");
        bw::test::writeFile(sources / "a.txt", content);
        bw::test::writeFile(sources / "b.so", content + " library");
        const zep::ManifestSourceEntries files{
            {zep::PatternSingular("${app}/a.txt"), zep::PatternDstSrcEntry{sources / "a.txt", {}}},
            {zep::PatternSingular("${app}/lib/b.so"), zep::PatternDstSrcEntry{sources / "b.so", {}}}};
        tx::Transaction making = h.coordinator.startTransaction();
        ReceivedEvents ignored;
        auto maker = making.getDeploymentActor()->make(making.id(), ignored.emitter(), zep::DeploymentMode::service);
        Revision made{environment, maker->createArchive(environment, files)};
        // The archive is the making transaction's temporary file: the revision keeps a copy.
        const fs::path kept = bw::test::makeTempDir("revisions") / (product + ".tar.xz");
        // The copy comes before the commit, while the transaction that owns the archive is still
        // open, and the stored path is then turned to the copy. Otherwise the later deployment
        // would be given a path to a temporary file of a finished transaction.
        fs::copy_file(made.archived.second, kept);
        made.archived.second = kept;
        making.commit();
        return made;
    };
    // Without `commit`, the transaction is dropped on return, after the paths were collected. The
    // list then names files that have been removed again.
    const auto deploy = [&](const Revision& made, bool commit, ReceivedEvents& received) {
        tx::Transaction transaction = h.coordinator.startTransaction();
        auto deployment =
            transaction.getDeploymentActor()->make(transaction.id(), received.emitter(), zep::DeploymentMode::service);
        // The plan is moved into execute(), so a new one is built for each deployment and must not
        // be used afterwards.
        zep::DeploymentPlan plan;
        plan.addArchive(made.environment, made.archived.first, made.archived.second);
        const auto paths = deployment->execute(std::move(plan));
        if (commit) transaction.commit();
        return paths;
    };

    ReceivedEvents first;
    // The inner call completes its whole transaction before deploy() starts the next, so the two
    // never overlap.
    const auto deployed = deploy(revision("Product", "revision one"), true, first);
    // The file must be reported once, neither missing nor doubled; the rest of the returned list
    // is left open here, as the snapshot below checks the tree exactly.
    EXPECT_EQ(std::count(deployed.begin(), deployed.end(), programFiles / "Product/a.txt"), 1);
    const bw::test::Tree one{{"Product", "d"},
                             {"Product/a.txt", "f:revision one"},
                             {"Product/lib", "d"},
                             {"Product/lib/b.so", "f:revision one library"}};
    EXPECT_EQ(bw::test::snapshot(programFiles), one);
    const auto events = first.taken();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().step, "Install");
    EXPECT_EQ(events.back().total, 100);

    ReceivedEvents second;
    deploy(revision("Other", "revision two"), false, second);
    // Equality with the earlier snapshot proves two things: the first product is untouched, and
    // not even an empty "Other" folder remains.
    EXPECT_EQ(bw::test::snapshot(programFiles), one);
    EXPECT_FALSE(second.taken().empty());
    // Eight calls are waited for: each of the two revisions has a create and its commit, then an
    // execute and its commit or rollback, so 2 x 4. Only the creates and executes are counted, as
    // the ids in the others depend on the coordinator.
    const auto calls = h.calls(8);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "ZEPExecute"), 2);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "ZEPCreate"), 2);
}

// Both variants get the same environment and the same files, once for a bare manifest and once for
// an archive, and the four manifests must have identical JSON text.
TEST(DeploymentActor, ManifestsAndArchivesComeBackAlikeFromEitherVariant) {
    ActorHarness h;
    const auto tree = h.tree();
    const zep::ManifestSourceEntries files{
        {zep::PatternSingular((tree.root / "pkg/a.txt").string()), zep::PatternDstSrcEntry{tree.sources / "a.txt", {}}},
        {zep::PatternSingular((tree.root / "pkg/sub/mod.txt").string()),
         zep::PatternDstSrcEntry{tree.sources / "mod.txt", {}}}};
    const zep::InstallationEnvironment environment;
    zep::DeploymentActor actor = h.actor();
    ReceivedEvents received;
    std::vector<std::string> manifests;
    // Raised before each make: the direct variant uses 31 and 32, the service 33 and 34. That is
    // why the expected log at the end names 33 for the commit and 34 for the rollback.
    std::uint64_t id = 30;
    for (const auto mode : {zep::DeploymentMode::direct, zep::DeploymentMode::service}) {
        SCOPED_TRACE(mode == zep::DeploymentMode::direct ? "direct" : "service");
        const zep::Manifest manifest = actor.make(++id, received.emitter(), mode)->createManifest(environment, files);
        EXPECT_EQ(manifest.files.size(), 2u);
        manifests.push_back(nlohmann::json(manifest).dump());
        // Making a manifest opens a transaction's work as well, so it has to be ended like a
        // deployment before the next id is used.
        actor.commit(id);

        auto [archived, archive] = actor.make(++id, received.emitter(), mode)->createArchive(environment, files);
        manifests.push_back(nlohmann::json(archived).dump());
        EXPECT_EQ(archive.parent_path(), h.config->getPath("zep.temp_dir"));
        // Checked before the rollback, so that its absence afterwards is known to be the
        // rollback's doing.
        EXPECT_TRUE(fs::is_regular_file(archive));
        actor.rollback(id);  // the archive was the transaction's temporary file
        EXPECT_FALSE(fs::exists(archive));
    }
    // Two modes with two manifests each. The count is asserted first because the comparison below
    // reads the first element.
    ASSERT_EQ(manifests.size(), 4u);
    for (const std::string& manifest : manifests) EXPECT_EQ(manifest, manifests[0]);
    EXPECT_EQ(h.calls(4), (std::vector<std::string>{"ZEPCreate", "ZEP Commit:33", "ZEPCreate", "ZEP Rollback:34"}));
}

TEST(DeploymentActor, TheDefaultModeFollowsTheConfigurationAtEachMake) {
    ActorHarness h;
    zep::DeploymentActor actor = h.actor();
    ReceivedEvents received;
    // The setting is changed after the actor was built, and changed again between two makes. An
    // actor that read it once in its constructor would return the same class both times and fail
    // here.
    h.config->putString("zep.use-direct-deployment", "1");
    EXPECT_NE(std::dynamic_pointer_cast<zep::DirectBundleDeployment>(
                  actor.make(1, received.emitter(), zep::DeploymentMode::default_)),
              nullptr);
    h.config->putString("zep.use-direct-deployment", "0");
    EXPECT_NE(std::dynamic_pointer_cast<zep::ServiceBundleDeployment>(
                  actor.make(2, received.emitter(), zep::DeploymentMode::default_)),
              nullptr);
    // Neither was used: the direct one drops its empty journal, the service one has nothing to ask.
    actor.rollback(1);
    actor.rollback(2);
    EXPECT_FALSE(fs::exists(h.directJournal(1)));
    EXPECT_TRUE(h.calls().empty());
}

// The caller may keep its deployment after the transaction has ended. Its journal must go with the
// transaction's: one left behind would be taken, at a later start, for an unfinished deployment of
// a new transaction with the same id, and undoing it would remove what this one committed.
TEST(DeploymentActor, ADirectJournalGoesWithItsTransactionThoughTheCallerKeepsTheDeployment) {
    for (const bool commit : {true, false}) {
        SCOPED_TRACE(commit ? "committed" : "dropped");
        // A new harness for each ending, so neither its coordinator nor its trees carry anything
        // over from the pass before.
        ActorHarness h;
        const auto tree = h.tree();
        const bw::test::Tree before = bw::test::snapshot(tree.root);
        ReceivedEvents received;
        // Declared outside the block so that this owner keeps the deployment alive past the end of
        // its transaction.
        std::shared_ptr<zep::BundleDeployment> kept;
        std::uint64_t id = 0;
        {
            tx::Transaction transaction = h.coordinator.startTransaction();
            id = transaction.id();
            kept = transaction.getDeploymentActor()->make(id, received.emitter(), zep::DeploymentMode::direct);
            EXPECT_EQ(kept->execute(tree.plan()), tree.planResult());
            if (commit) transaction.commit();
        }
        EXPECT_FALSE(fs::exists(h.directJournal(id)));
        EXPECT_EQ(bw::test::snapshot(tree.root), commit ? tree.deployed() : before);
        // A finished deployment refuses further work instead of starting a journal nobody ends.
        EXPECT_THROW(kept->execute(tree.plan()), std::logic_error);
        // Looks again after the refused call: had execute() opened its journal before checking
        // whether it was finished, the file would be back.
        EXPECT_FALSE(fs::exists(h.directJournal(id)));
    }
}

// Each refused call must throw a std::logic_error with its exact message, and must leave the
// deployment already living under id 7 usable.
TEST(DeploymentActor, RefusesWhatTheTransactionOrderDoesNotAllow) {
    ActorHarness h;
    zep::DeploymentActor actor = h.actor();
    ReceivedEvents received;
    // The allowed order is one start and then one make per id. Both are done for 7 here, so that
    // repeating either of them is the error under test.
    actor.start(7);
    auto live = actor.make(7, received.emitter(), zep::DeploymentMode::direct);
    struct Case {
        const char* what;
        std::function<void()> call;
        std::string message;
    };
    // The unknown modes use the unused id 8, so the mode is the only thing wrong with them. The
    // second make asks for the other mode on purpose: an id is taken whatever variant holds it.
    const Case cases[] = {
        {"auto mode", [&] { actor.make(8, received.emitter(), zep::DeploymentMode::auto_); },
         "Unknown deployment mode."},
        {"mode 9", [&] { actor.make(8, received.emitter(), static_cast<zep::DeploymentMode>(9)); },
         "Unknown deployment mode."},
        {"second make", [&] { actor.make(7, received.emitter(), zep::DeploymentMode::service); },
         "Transaction already exists from ZEP deployment: 7"},
        {"start on a live id", [&] { actor.start(7); }, "Transaction already started for ZEP deployment: 7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            c.call();
            ADD_FAILURE() << "no failure";
        } catch (const std::logic_error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    // Nothing was made for the refused calls, and the live deployment still works.
    EXPECT_FALSE(fs::exists(h.directJournal(8)));
    EXPECT_TRUE(h.calls().empty());
    const auto tree = h.tree();
    EXPECT_EQ(live->execute(tree.plan()), tree.planResult());
    actor.commit(7);
    live.reset();  // the journal file goes with the last owner of its deployment
    EXPECT_EQ(bw::test::snapshot(tree.root), tree.deployed());
    EXPECT_FALSE(fs::exists(h.directJournal(7)));
}

// Id 5 was started but has no deployment, and id 6 was never started at all. In both cases there
// is nothing to finish, so the actor logs a warning instead of throwing, and the service is not
// contacted.
TEST(DeploymentActor, WithoutADeploymentOrAJournalCommitAndRollbackOnlyWarn) {
    ActorHarness h;
    zep::DeploymentActor actor = h.actor();
    bw::test::LogCapture log;
    actor.start(5);
    EXPECT_NO_THROW(actor.commit(5));
    EXPECT_NO_THROW(actor.rollback(6));
    EXPECT_TRUE(log.contains("warning [zep.deploy] ZEP deployment commit attempted but unable to find journal, 5"));
    EXPECT_TRUE(log.contains("warning [zep.deploy] ZEP deployment rollback attempted but unable to find journal, 6"));
    EXPECT_TRUE(h.calls().empty());
}

TEST(DeploymentActor, AJournalLeftByAnEarlierActorIsFinishedAndTheDirectOneWinsOverTheService) {
    for (const bool commit : {false, true}) {
        SCOPED_TRACE(commit ? "commit" : "rollback");
        ActorHarness h;
        const auto tree = h.tree();
        const bw::test::Tree before = bw::test::snapshot(tree.root);
        {
            // An actor that goes away mid-transaction leaves its deployment's journal behind.
            zep::DeploymentActor gone = h.actor();
            ReceivedEvents received;
            // Only execute() is called, with neither commit nor rollback. The deployment and its
            // actor are destroyed at the end of the block, and the journal must survive them,
            // since it is the only record a later actor has.
            gone.make(42, received.emitter(), zep::DeploymentMode::direct)->execute(tree.plan());
        }
        ASSERT_TRUE(fs::is_regular_file(h.directJournal(42)));
        // An empty service mark for the same id makes both kinds of journal present, so the actor
        // has to choose. Were it to pick the service, the call log checked below would not be
        // empty.
        bw::test::writeFile(h.serviceJournal(42), "");
        zep::DeploymentActor actor = h.actor();
        bw::test::LogCapture log;
        if (commit) {
            actor.commit(42);
        } else {
            actor.rollback(42);
        }
        // The new actor never saw the plan, so whatever it undoes or keeps it has worked out from
        // the journal left on disk.
        EXPECT_EQ(bw::test::snapshot(tree.root), commit ? tree.deployed() : before);
        EXPECT_FALSE(fs::exists(h.directJournal(42)));
        EXPECT_TRUE(h.calls().empty());  // the service was not asked
        EXPECT_TRUE(log.contains("info [zep.deploy] DeploymentActor direct deployment requested for transaction: 42"));
        // The id is free again.
        ReceivedEvents received;
        // start() throws for an id that is still live, so its success shows that the recovered
        // deployment was forgotten once finished.
        EXPECT_NO_THROW(actor.start(42));
    }
}

TEST(DeploymentActor, AServiceJournalAloneIsFinishedByTheService) {
    for (const bool commit : {false, true}) {
        SCOPED_TRACE(commit ? "commit" : "rollback");
        ActorHarness h;
        const auto tree = h.tree();
        const bw::test::Tree before = bw::test::snapshot(tree.root);
        {
            zep::DeploymentActor gone = h.actor();
            ReceivedEvents received;
            // With this mode the work is done through the service, and the mark for id 43 stays
            // when the actor goes, as no one has ended the transaction.
            gone.make(43, received.emitter(), zep::DeploymentMode::service)->execute(tree.plan());
        }
        ASSERT_TRUE(fs::is_regular_file(h.serviceJournal(43)));
        zep::DeploymentActor actor = h.actor();
        if (commit) {
            actor.commit(43);
        } else {
            actor.rollback(43);
        }
        EXPECT_EQ(bw::test::snapshot(tree.root), commit ? tree.deployed() : before);
        EXPECT_FALSE(fs::exists(h.serviceJournal(43)));
        // The first entry comes from the vanished actor, the second from its successor, which
        // passed the ending on to the service under the old id.
        EXPECT_EQ(h.calls(2), (std::vector<std::string>{"ZEPExecute", (commit ? "ZEP Commit:43" : "ZEP Rollback:43")}));
    }
}

TEST(DeploymentActor, GetDeploymentActorRefusesAnActorOfAnotherType) {
    // A complete actor as far as the coordinator can tell, registered under the deployment actor's
    // name. The mismatch is found only when getDeploymentActor() asks for the concrete type, and
    // it must give a readable error instead of a null pointer.
    struct OtherActor : tx::Actor {
        void start(std::uint64_t) override {}
        void commit(std::uint64_t) override {}
        void rollback(std::uint64_t) override {}
    };
    tx::Coordinator coordinator(
        bw::test::makeTempDir("journals"),
        {{zep::deploymentActorName, tx::ActorLoader([] { return std::make_shared<OtherActor>(); })}});
    tx::Transaction transaction = coordinator.startTransaction();
    EXPECT_EQ(bw::test::failureOf([&] { transaction.getDeploymentActor(); }),
              "The actor \"zep_deployment\" is not a package deployment actor.");
}

TEST(ServiceBundleDeployment, ABusyOrFailingServiceReachesTheCallerAsItsOwnError) {
    ActorHarness h;
    zep::DeploymentActor actor = h.actor();
    ReceivedEvents received;
    bw::test::LogCapture log;
    // Declared outside the block because it has to outlive `other`: it is waited on after that
    // session has been let go.
    d2::CompletionFuture running;
    {
        // Another session's task keeps the service busy for ten seconds.
        bw::bm::Configuration withLog(*h.config);
        withLog.putPath("log.group-folder", h.logGroup);
        auto other = d2::makeService(withLog);
        running = d2::callAsync(*other, &d2::IService::AsyncCall, 0,
                                d2::ProgressFunction([](d2::ReportKind, const d2::DeployProgress&) {}));
        auto deployment = actor.make(3, received.emitter(), zep::DeploymentMode::service);
        // The limit of eight seconds lies below the ten that the other task takes. A deployment
        // that queued behind it would therefore miss the limit, and the next check confirms that
        // the task was still running when the refusal came.
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(bw::test::failureOf([&] { deployment->execute(zep::DeploymentPlan()); }),
                  "Unable to connect to deployment service. It is busy finishing earlier work; try again in a "
                  "moment.");
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));  // not waited for
        EXPECT_FALSE(running.is_ready());
        EXPECT_TRUE(log.contains("info [zep.deploy] ServiceBundleDeployment::execute error 5"));
    }
    // Its session let go, the service ends that task; then it is free again.
    ASSERT_EQ(running.wait_for(boost::chrono::seconds(60)), boost::future_status::ready);
    // The service refuses a destination outside Program Files and says why.
    zep::DeploymentPlan outside;
    outside.addStep(zep::DeploymentPlan::Step{bw::test::sandbox() / "outside", zep::DeploymentPlan::AddDirectory{}, 0});
    auto deployment = actor.make(4, received.emitter(), zep::DeploymentMode::service);
    const std::string failure = bw::test::failureOf([&] { deployment->execute(std::move(outside)); });
    // rfind() with position 0 can match only at the very start, so this tests for a prefix. The
    // service's own reason follows it and is searched for separately.
    EXPECT_EQ(failure.rfind("Error communicating with deployment service. ", 0), 0u) << failure;
    EXPECT_NE(failure.find("outside the allowed folders"), std::string::npos) << failure;
    EXPECT_FALSE(fs::exists(bw::test::sandbox() / "outside"));
}

// Answers every bundle call at once through `reply`: for the answers a real service never gives.
class ScriptedReplyService final : public d2::IService {
public:
    // Takes the reply by value and keeps it, but what the reply itself captured by reference still
    // has to outlive the service.
    explicit ScriptedReplyService(std::function<void(d2::IClient&)> reply) : reply_(std::move(reply)) {}
    void start(std::uint64_t) override { unused(); }
    void commit(std::uint64_t) override { unused(); }
    void rollback(std::uint64_t) override { unused(); }
    // This and the other overrides that call unused() need no return value, because that function
    // is marked as never returning. Reaching one means the deployment used a call outside the four
    // bundle calls.
    int ImmediateCall(int) override { unused(); }
    d2::Status AsyncCall(int, std::shared_ptr<d2::IClient>) override { unused(); }
    d2::Status MandatorySetup() override { unused(); }
    d2::Status InstallPackage(const std::string&, const std::string&, const d2::StringList&, const d2::StringMap&,
                              const d2::StringMap&, std::shared_ptr<d2::IClient>) override {
        unused();
    }
    d2::Status UninstallPackage(const std::string&, const d2::StringList&, const d2::StringMap&,
                                std::shared_ptr<d2::IClient>) override {
        unused();
    }
    // Like the other three bundle calls, ignores its arguments and lets the reply speak to the
    // client. The client is dereferenced without a check, so the caller must pass one.
    d2::Status ZEPCreate(std::uint64_t, const zep::InstallationEnvironment&, const d2::ZepFileMap&, bool,
                         std::shared_ptr<d2::IClient> client) override {
        return answer(*client);
    }
    d2::Status ZEPExecute(std::uint64_t, zep::DeploymentPlan&&, std::shared_ptr<d2::IClient> client) override {
        return answer(*client);
    }
    d2::Status ZEPRollback(std::uint64_t, std::shared_ptr<d2::IClient> client) override { return answer(*client); }
    d2::Status ZEPCommit(std::uint64_t, std::shared_ptr<d2::IClient> client) override { return answer(*client); }
    d2::Status TransactionStartAsync(std::uint64_t, std::shared_ptr<d2::IClient>) override { unused(); }
    d2::Status TransactionCommitAsync(std::uint64_t, std::shared_ptr<d2::IClient>) override { unused(); }
    d2::Status TransactionRollbackAsync(std::uint64_t, std::shared_ptr<d2::IClient>) override { unused(); }
    void SetExpediteExitMode() override { unused(); }

    // Gives the actor a way to make the service that leaves the configuration unread. The reply is
    // copied into the factory and again into each service made, so the caller's own function
    // object may go away.
    static d2::ServiceFactory factory(std::function<void(d2::IClient&)> reply) {
        return [reply](const bw::bm::Configuration&) { return std::make_shared<ScriptedReplyService>(reply); };
    }

private:
    [[noreturn]] static void unused() { throw std::logic_error("not a bundle call"); }
    // The reply runs on the caller's thread before the call returns. The returned status is OK
    // even where the reply reports a failure, so the outcome a test scripts travels only through
    // Complete().
    d2::Status answer(d2::IClient& client) {
        reply_(client);
        return d2::Status::OK;
    }
    std::function<void(d2::IClient&)> reply_;
};

// In each case the service reports success and only the text is wrong: a value of the wrong type,
// a missing key, and something that is no JSON at all. The error must therefore come from reading
// the answer.
TEST(ServiceBundleDeployment, AnAnswerThatIsNotAResultIsAnInvalidResponse) {
    struct Case {
        const char* what;
        std::function<void(d2::IClient&)> reply;
        std::string nested;
    };
    const Case cases[] = {
        {"paths as an object", [](d2::IClient& c) { c.Complete(d2::Status::OK, R"({"paths": {"a": "b"}})"); },
         "type must be array, but is object"},
        {"no paths", [](d2::IClient& c) { c.Complete(d2::Status::OK, R"({"path": []})"); }, "key 'paths' not found"},
        {"not JSON", [](d2::IClient& c) { c.Complete(d2::Status::OK, "paths"); }, "parse error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto config = bw::bm::Configuration::createDefault();
        zep::DeploymentActor actor(*config, bw::test::makeTempDir("logs"), ScriptedReplyService::factory(c.reply));
        ReceivedEvents received;
        auto deployment = actor.make(3, received.emitter(), zep::DeploymentMode::service);
        try {
            deployment->execute(zep::DeploymentPlan());
            ADD_FAILURE() << "no failure";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "Invalid response from deployment service.");
            // The outer message is the same for all three cases, and the JSON library's own
            // complaint is nested in it. It is searched for as a part, since that library puts its
            // own prefix in front.
            EXPECT_NE(nestedText(e).find(c.nested), std::string::npos) << nestedText(e);
        }
    }
}

// The service's answer that it had rolled the transaction back on its own finishes a rollback; it
// finishes nothing else, and a failed rollback still fails. An own rollback done only in part (its
// journal damaged) finishes the rollback too, with its undo not known to be exact.
TEST(ServiceBundleDeployment, ARollbackTheServiceDidOnItsOwnIsDoneAndNothingElseIs) {
    const std::string text =
        "Transaction 3 was rolled back already: the service rolled it back when its client had gone.";
    // Two statuses finish a rollback, and only the partial one marks the undo as uncertain. The
    // same two given to a commit are failures, because the changes it should keep are gone, and a
    // plain error fails a rollback as before.
    const struct {
        bool rollback;
        d2::Status status;
        bool done;
        bool uncertain;
    } cases[] = {{true, d2::Status::RolledBackAlready, true, false},
                 {false, d2::Status::RolledBackAlready, false, false},
                 {true, d2::Status::Error, false, false},
                 {true, d2::Status::RolledBackInPart, true, true},
                 {false, d2::Status::RolledBackInPart, false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.rollback ? "rollback " : "commit ") + d2::toString(c.status));
        auto config = bw::bm::Configuration::createDefault();
        const d2::Status status = c.status;
        // The reply captures `status` and `text` by reference; both are declared before the actor
        // and so outlive it and the service it makes.
        zep::DeploymentActor actor(
            *config, bw::test::makeTempDir("logs"),
            ScriptedReplyService::factory([&](d2::IClient& client) { client.Complete(status, text); }));
        ReceivedEvents received;
        auto deployment = actor.make(3, received.emitter(), zep::DeploymentMode::service);
        // The transaction's marker: the service is asked only for a transaction that has one.
        bw::test::writeFile(config->getPath("zep.root_dir") / "service_transactions" / "3", "");
        // The rollback goes through the actor, the commit straight to the deployment. failureOf()
        // yields "no failure" when nothing is thrown, which is what the finished cases expect.
        const std::string failure = bw::test::failureOf([&] {
            if (c.rollback)
                actor.rollback(3);
            else
                deployment->commit();
        });
        EXPECT_EQ(failure, c.done ? "no failure" : "Error communicating with deployment service. " + text);
        EXPECT_EQ(deployment->undoUncertain(), c.uncertain);
        // The actor must still give this answer for id 3 after it has finished the rollback, and
        // it must agree with the deployment itself.
        EXPECT_EQ(actor.undoUncertain(3), c.uncertain);
    }
}

// A service deployment takes one creating call per transaction, even when the plan is empty. The
// first returns no paths but leaves its journal, and the second is turned away because that file
// exists.
TEST(ServiceBundleDeployment, ASecondCreatingCallForOneTransactionFindsItsJournal) {
    ActorHarness h;
    zep::DeploymentActor actor = h.actor();
    ReceivedEvents received;
    auto deployment = actor.make(11, received.emitter(), zep::DeploymentMode::service);
    EXPECT_TRUE(deployment->execute(zep::DeploymentPlan()).empty());
    EXPECT_EQ(bw::test::failureOf([&] { deployment->execute(zep::DeploymentPlan()); }),
              "Error communicating with deployment service. The proposed file already exists.");
    EXPECT_TRUE(fs::is_regular_file(h.serviceJournal(11)));
    // The refused second call must not have cost the transaction its journal: it is still there to
    // be rolled back, and goes with the rollback.
    actor.rollback(11);
    EXPECT_FALSE(fs::exists(h.serviceJournal(11)));
}

TEST(ServiceBundleDeployment, OnlyBundleProgressBecomesEventsAndTheFirstCompletionStands) {
    // Four answers in one call: a report of the wrong kind, a bundle report, the valid completion
    // and a late one. The report is written as current, total, step, the event as step, current,
    // total, so {2, 5, "Install"} arrives as {"Install", 2, 5}.
    const auto reply = [](d2::IClient& c) {
        c.reportProgress(d2::ReportKind::Progress, {10, 100, "relayed"});
        c.reportProgress(d2::ReportKind::Bundle, {2, 5, "Install"});
        c.Complete(d2::Status::OK, R"({"paths": ["/opt/one", "/opt/two"]})");
        c.Complete(d2::Status::Error, "late");
    };
    bw::test::LogCapture log;
    auto config = bw::bm::Configuration::createDefault();
    zep::DeploymentActor actor(*config, bw::test::makeTempDir("logs"), ScriptedReplyService::factory(reply));
    ReceivedEvents received;
    auto deployment = actor.make(4, received.emitter(), zep::DeploymentMode::service);
    // The paths of the first completion are returned though an error came after it; if the later
    // one had replaced it, execute() would throw.
    EXPECT_EQ(deployment->execute(zep::DeploymentPlan()), (std::vector<fs::path>{"/opt/one", "/opt/two"}));
    EXPECT_EQ(received.taken(), (std::vector<zep::Progress>{{"Install", 2, 5}}));
    // Polled instead of checked once, so the warning about the second completion may also turn up
    // shortly after execute() has returned.
    EXPECT_TRUE(bw::test::waitFor(
        [&] { return log.contains("warning [zep.deploy] Possible sync error in service callback: "); }));

    // A deployment without a listener (as one made to finish a journal) drops the reports.
    auto quiet = actor.make(5, zep::Emitter(std::make_shared<zep::EventSource>(), zep::Listener{}),
                            zep::DeploymentMode::service);
    EXPECT_EQ(quiet->execute(zep::DeploymentPlan()).size(), 2u);
    EXPECT_FALSE(log.contains("Progress listener failed"));
}

TEST(ServiceBundleDeployment, MakesItsJournalFolderTheOwnersOwnAndWritable) {
    ActorHarness h;
    const fs::path folder = h.root() / "service_transactions";
    // Sets up the folder beforehand with reading and entering allowed but not writing, a state in
    // which no journal could be created in it.
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    zep::DeploymentActor actor = h.actor();
    ReceivedEvents received;
    actor.make(12, received.emitter(), zep::DeploymentMode::service);
    // make() alone has to bring the folder to mode 0700: write permission for the owner is
    // restored, and group and others have none.
    EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
    EXPECT_TRUE(h.calls().empty());  // made without asking the service
}

// Builds no ActorHarness, whose constructor would register the real service. Each case instead
// sets up just the traces it needs, and the message must tell the user which of the three
// situations applies.
TEST(ServiceBundleDeployment, WithoutAServiceEveryOperationFailsAsAnUnreachableServiceAtOnce) {
    namespace bp = bw::platform;
    const std::string classKey = "Software\\Classes\\CLSID\\" + bp::com::toString(d2::CLSID_BWDeploymentService2);
    const fs::path systemdFolder = bp::systemRoot() / "run" / "systemd" / "system";
    // The two flags stand for what is looked up: the registry entry says whether the service is
    // installed, the systemd folder whether something could start it. The second matters only once
    // the first is true.
    const struct {
        const char* what;
        bool registered;  // as the package registers it: a service of the machine found on its socket
        bool systemd;
        std::string message;
    } cases[] = {
        {"not registered", false, false,
         "Failed to connect/configure the service: the deployment service is not installed (it is not "
         "registered on this computer). Install the brindle-manager package again, or ask your administrator "
         "to."},
        {"registered, nothing listens, systemd runs", true, true,
         "Failed to connect/configure the service: the deployment service is not running (nothing answers on its "
         "socket). An administrator can start it with \"systemctl enable --now brindle-deployment.socket\"."},
        {"registered, nothing listens, no systemd", true, false,
         "Failed to connect/configure the service: the deployment service is not running (nothing answers on its "
         "socket), and this computer does not run systemd, which would start it. An administrator can run "
         "\"/opt/Brindle Works/Brindle Manager/BWDeployment2\" as root from the computer's own service manager, "
         "handing it its socket as brindle-deployment.socket in /lib/systemd/system describes."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.registered) {
            // Writes the class entry with its service name but starts nothing, so the lookup
            // succeeds and the connection is what fails.
            bp::HKEY k = nullptr;
            ASSERT_EQ(bp::regCreateKeyEx(bp::HKEY_LOCAL_MACHINE, classKey.c_str(), bp::KEY_ALL_ACCESS, &k), 0);
            ASSERT_EQ(bp::regSetValue(k, "LocalService", bp::RegValue::sz("Brindle Works Deployment Service")), 0);
            bp::regCloseKey(k);
        }
        if (c.systemd) fs::create_directories(systemdFolder);
        auto config = bw::bm::Configuration::createDefault();
        zep::DeploymentActor actor(*config, bw::test::makeTempDir("logs"));
        ReceivedEvents received;
        auto deployment = actor.make(13, received.emitter(), zep::DeploymentMode::service);
        // The clock starts after make(), so the limit below measures the failing execute() alone.
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(bw::test::failureOf([&] { deployment->execute(zep::DeploymentPlan()); }), c.message);
        // Not the activation's whole time-out: nobody would start the service meanwhile.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
        // Takes back both traces, whether or not this case made them, so that the next one starts
        // as a computer with neither. Left in place, the systemd folder would turn the last case
        // into the one before it.
        bp::regDeleteTree(bp::HKEY_LOCAL_MACHINE, "Software\\Classes\\CLSID");
        fs::remove_all(systemdFolder.parent_path());
    }
}

}  // namespace
