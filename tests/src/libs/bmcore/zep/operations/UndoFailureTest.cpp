// An update through the real deployment service whose undo fails because the disk under the
// service's journals is full: the operation still ends, with an error that says what to do, and
// once space is freed the next transaction first finishes the undo, so that the plug-in folder is
// exactly its revision before the update and the database says so.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/thread/future.hpp>

#include "OperationsHarness.h"
#include "RealDeploymentService.h"
#include "bmcore/config/Configuration.h"
#include "bmcore/transactional/StepHook.h"
#include "bmcore/zep/deploy/FolderCheck.h"
#include "bmcore/zep/store/PackageStore.h"
#include "common/ExceptionText.h"
#include "support/TestSupport.h"
#include "support/TreeSnapshot.h"

namespace {

namespace fs = std::filesystem;
namespace zep = bw::bm::zep;
using bw::test::OperationsHarness;

constexpr int kUndoFailureCannotMount = 77;

// Writes the failures of the child's checks to standard error; the exit code is their number.
struct UndoFailureChecks {
    int failures = 0;
    void check(bool ok, const std::string& what) {
        if (ok) return;
        ++failures;
        std::fprintf(stderr, "CHECK FAILED: %s\n", what.c_str());
    }
};

// A change whose journal was kept and finished later is exact: its plug-in is not marked, and an
// intent still recorded is one that the next start settles, silently, on the side the row says.
// An undo leaves its intent for the next start; a commit finished by its journal takes it with its rows.
void undoFailureCheckNothingTold(UndoFailureChecks& checks, OperationsHarness& h, zep::PackageStore::IntentSide side) {
    for (const zep::DamagedPlugin& plugin : h.store().damagedPlugins())
        checks.check(false, "marked damaged though exact: " + plugin.reason);
    const auto intents = h.store().intents();
    const std::size_t left = side == zep::PackageStore::IntentSide::before ? 1 : 0;
    checks.check(intents.size() == left,
                 "not " + std::to_string(left) + " intents left for the next start: " + std::to_string(intents.size()));
    for (const zep::ChangeIntent& intent : intents)
        checks.check(zep::settledSide(intent.before, intent.after) == side,
                     "the intent left would not be settled on the row's side");
}

}  // namespace

// In a mount namespace of its own, so that the service it starts on demand sees the small file
// system mounted over its journals. Exit code: the number of failed checks, 77 when no file
// system can be mounted here.
BM_TEST_CHILD(undoFailureFullServiceDisk) {
    const std::optional<fs::path> mounted = bw::test::smallServiceJournalDisk();
    if (!mounted) return kUndoFailureCannotMount;
    const fs::path journals = *mounted;

    UndoFailureChecks checks;
    bw::test::registerRealDeploymentService();
    OperationsHarness h(bw::test::realServiceDeployBase("undo-failure"));
    fs::create_directories(h.base() / "logs");
    zep::DeploymentModificationOptions service;
    service.mode = zep::DeploymentMode::service;
    h.publish("r1", bw::test::manyRevisionFiles("one", 200), zep::RevisionFormat::archive);
    h.publish("r2", bw::test::manyRevisionFiles("two", 220), zep::RevisionFormat::archive);

    auto install = OperationsHarness::installRequest("r1");
    install.deployment_options = service;
    auto installed = h.store()(std::move(install), [](auto) { return true; });
    const std::int64_t id = installed.future.get().id;
    const bw::test::Tree r1 = bw::test::snapshot(h.hostDir());

    // The disk fills once the service has begun to change the folder, and again when its undo
    // begins: both the update and its undo meet a full disk.
    std::atomic<bool> filling{false};
    zep::Pull pull;
    pull.instance_id = id;
    pull.package_revision_id = "r2";
    pull.deployment_options = service;
    auto updated = h.store()(std::move(pull), [&](zep::Event<zep::Progress> event) {
        const bool halfInstalled = event.value.step == "Install" && event.value.current * 2 >= event.value.total;
        if (halfInstalled || event.value.step == "Rollback") {
            if (!filling.exchange(true) || event.value.step == "Rollback") bw::test::fillDisk(journals);
        }
        return true;
    });
    const auto ended = updated.future.wait_for(boost::chrono::seconds(120));
    checks.check(ended == boost::future_status::ready, "the update did not end within 120 s");
    if (ended != boost::future_status::ready) return 100;
    std::string error = "no failure";
    std::string whole;
    try {
        updated.future.get();
    } catch (const std::exception& e) {
        error = e.what();
        whole = bw::bm::utils::describeException(e);
    }
    // The update's own failure, under the undo's, says what to do about it too.
    checks.check(whole.find("Free some disk space, then try again.") != std::string::npos &&
                     whole.find("Cause: Error communicating with deployment service. database or disk is full") !=
                         std::string::npos,
                 "the update's own failure is not told: " + whole);
    std::fprintf(stderr, "the update failed with: %s\n", error.c_str());
    checks.check(error.find("The change could not be undone or completed") == 0,
                 "the error does not lead with the undo: " + error);
    checks.check(error.find("Free some disk space, then try again") != std::string::npos,
                 "the error does not say to free space: " + error);
    checks.check(error.find("Error communicating with deployment service.") != std::string::npos,
                 "the service's failure is not named: " + error);
    checks.check(error.find("disk is full") != std::string::npos, "the full disk is not named: " + error);
    checks.check(!h.leftovers().empty(), "the journal of the failed undo was not kept");

    // Space freed: the next transaction of the store finishes the undo before anything else.
    bw::test::freeDisk(journals);
    { const bw::bm::transactional::Transaction next = h.host().coordinator().startTransaction(); }
    checks.check(bw::test::snapshot(h.hostDir()) == r1, "the folder is not r1 again");
    checks.check(h.leftoversText().empty(), "left over: " + h.leftoversText());
    h.reopenStore();
    const auto instance = h.store().installedInstance(id);
    checks.check(instance.package_revision_id == "r1", "the database says " + instance.package_revision_id);
    undoFailureCheckNothingTold(checks, h, zep::PackageStore::IntentSide::before);

    // A later change of the plug-in settles the update's intent by the folder the undo left: the
    // next start must not settle it over the removal, which leaves neither of its revisions.
    zep::Remove remove;
    remove.instance_id = id;
    remove.deployment_options = service;
    h.store()(std::move(remove), [](auto) { return true; }).future.get();
    checks.check(h.store().intents().empty(), "an older intent outlives a later change of its plug-in");
    checks.check(h.store().damagedPlugins().empty(), "the removed plug-in is marked damaged");
    checks.check(h.store().list().empty(), "the removed plug-in has a row");
    return checks.failures;
}

namespace {

// The files of a tree, as the revision lists them.
std::map<std::string, std::string> undoFailureFilesOf(const bw::test::Tree& tree) {
    std::map<std::string, std::string> files;
    for (const auto& [path, what] : tree)
        if (what.rfind("f:", 0) == 0) files[path] = what.substr(2);
    return files;
}

}  // namespace

// The disk under the service's journals fills when the core begins the commit: the commit had
// begun, so the change is finished forward once space is freed, never undone.
BM_TEST_CHILD(undoFailureFullServiceDiskAtCommit) {
    const std::optional<fs::path> mounted = bw::test::smallServiceJournalDisk();
    if (!mounted) return kUndoFailureCannotMount;
    const fs::path journals = *mounted;

    UndoFailureChecks checks;
    bw::test::registerRealDeploymentService();
    OperationsHarness h(bw::test::realServiceDeployBase("commit-failure"));
    fs::create_directories(h.base() / "logs");
    zep::DeploymentModificationOptions service;
    service.mode = zep::DeploymentMode::service;
    const bw::test::RevisionFiles one = bw::test::manyRevisionFiles("one", 200);
    const bw::test::RevisionFiles two = bw::test::manyRevisionFiles("two", 220);
    h.publish("r1", one, zep::RevisionFormat::archive);
    h.publish("r2", two, zep::RevisionFormat::archive);

    auto install = OperationsHarness::installRequest("r1");
    install.deployment_options = service;
    auto installed = h.store()(std::move(install), [](auto) { return true; });
    const std::int64_t id = installed.future.get().id;
    checks.check(undoFailureFilesOf(bw::test::snapshot(h.hostDir())) == one, "r1 is not installed");

    // The core's commit walk is the first walk of the update.
    static fs::path fillUnder;
    fillUnder = journals;
    bw::bm::transactional::setStepHook([](const char* where) {
        static bool filled = false;
        if (std::string_view(where) == "walk" && !filled) {
            filled = true;
            bw::test::fillDisk(fillUnder);
        }
    });
    zep::Pull pull;
    pull.instance_id = id;
    pull.package_revision_id = "r2";
    pull.deployment_options = service;
    auto updated = h.store()(std::move(pull), [](auto) { return true; });
    const auto ended = updated.future.wait_for(boost::chrono::seconds(120));
    checks.check(ended == boost::future_status::ready, "the update did not end within 120 s");
    if (ended != boost::future_status::ready) return 100;
    bw::bm::transactional::setStepHook(nullptr);
    std::string error = "no failure";
    try {
        updated.future.get();
    } catch (const std::exception& e) {
        error = e.what();
    }
    std::fprintf(stderr, "the update ended with: %s\n", error.c_str());

    bw::test::freeDisk(journals);
    { const bw::bm::transactional::Transaction next = h.host().coordinator().startTransaction(); }
    checks.check(undoFailureFilesOf(bw::test::snapshot(h.hostDir())) == two, "the folder is not r2: " + error);
    checks.check(h.leftoversText().empty(), "left over: " + h.leftoversText());
    h.reopenStore();
    const auto instance = h.store().installedInstance(id);
    checks.check(instance.package_revision_id == "r2", "the database says " + instance.package_revision_id);
    undoFailureCheckNothingTold(checks, h, zep::PackageStore::IntentSide::after);
    return checks.failures;
}

namespace {

TEST(UndoFailure, AFullDiskUnderTheServicesCommitFinishesTheChangeForward) {
    const auto child = bw::test::spawnChild("undoFailureFullServiceDiskAtCommit");
    const int code = bw::test::waitChild(child);
    if (code == kUndoFailureCannotMount) GTEST_SKIP() << "no file system can be mounted here";
    EXPECT_EQ(code, 0) << "see the child's CHECK FAILED lines";
}

TEST(UndoFailure, AFullDiskUnderTheServicesUndoEndsTheUpdateWithWhatToDoAndTheNextChangeFinishesIt) {
    const auto child = bw::test::spawnChild("undoFailureFullServiceDisk");
    const int code = bw::test::waitChild(child);
    if (code == kUndoFailureCannotMount) GTEST_SKIP() << "no file system can be mounted here";
    EXPECT_EQ(code, 0) << "see the child's CHECK FAILED lines";
}

}  // namespace
