/*
 * Runs package operations through a real store in a temporary harness and compares what they leave
 * behind: the host folder, the rows in the package database, the recorded intents and stray files.
 * Operations are handed to the store as request objects and return a future, whose get waits for
 * the end and rethrows a failure. Hooks and callbacks registered on the store let the tests see
 * the order of events while a change is running. The last three tests concern the change intent, a
 * record kept in the database while files change, and what happens when it cannot be written or
 * when an undo is in doubt.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "OperationsHarness.h"
#include "bmcore/sqlite/Database.h"
#include "bmcore/transactional/StepHook.h"
#include "bmcore/zep/deploy/Hash.h"
#include "bmcore/zep/model/PackageExceptions.h"
#include "bmcore/zep/operations/ChangeIntentGuard.h"
#include "bmcore/zep/store/PackageStore.h"
#include "support/TestSupport.h"
#include "support/TreeSnapshot.h"

namespace {

namespace fs = std::filesystem;
namespace zep = bw::bm::zep;
using bw::test::OperationsHarness;
using bw::test::OperationTrace;

// One revision format for the parameterised test. The name becomes part of the test's name, so it
// may hold only letters, digits and underscores.
struct FormatCase {
    const char* name;
    zep::RevisionFormat format;
};

// Hooks, callbacks and the listener write into one trace.
void traceEverything(zep::PackageStore& store, OperationTrace& trace) {
    // The hooks keep a reference to the trace, so no operation may run on this store once the
    // trace is gone.
    store.installBeforeHooks.push_back({"", [&](const zep::OnBeforeInstall::Args&) { trace.add("install:before"); }});
    store.installAfterHooks.push_back({"", [&](const zep::OnAfterInstall::Args& args) {
                                           trace.add("install:after " + args.instance.package_revision_id);
                                       }});
    store.removeBeforeHooks.push_back({"", [&](const zep::OnBeforeRemove::Args&) { trace.add("remove:before"); }});
    store.removeAfterHooks.push_back({"", [&](const zep::OnAfterRemove::Args&) { trace.add("remove:after"); }});
    store.registerPreAccessCallback([&](std::set<fs::path>, const zep::Emitter&) { trace.add("pre-access"); });
    store.registerDeploymentCallback([&store, &trace](const zep::InstalledPackageInstance& instance,
                                                      zep::DeploymentActionState state, const zep::Emitter&) {
        // The row is already recorded when the callback runs.
        const bool listed = store.list().contains(instance.id);
        // The state is traced as its number; the lifecycle test expects 0 after an install, 4
        // after a pull and 2 after a removal. A removal must trace as unlisted, because its row is
        // gone by then.
        trace.add("deployed " + std::to_string(static_cast<int>(state)) + (listed ? " listed" : " unlisted"));
    });
}

// The trace without repeated neighbours: pre-access may be called once per folder set.
std::vector<std::string> collapsedTrace(const std::vector<std::string>& lines) {
    // Only neighbours are merged, so a, a, b, a becomes a, b, a. An event that comes back later
    // still shows, which keeps the order checkable.
    std::vector<std::string> out;
    for (const auto& line : lines)
        if (out.empty() || out.back() != line) out.push_back(line);
    return out;
}

class PackageLifecycle : public ::testing::TestWithParam<FormatCase> {};

// Takes one instance through install, pull, check and remove. After each change the folder, the
// row and the last trace entry must tell the same story, and nothing may be left over.
TEST_P(PackageLifecycle, InstallPullCheckRemoveKeepTreeRowAndTraceInStep) {
    OperationsHarness h;
    OperationTrace trace;
    traceEverything(h.store(), trace);
    const auto r1 = h.publish("r1", bw::test::manyRevisionFiles("one"), GetParam().format);
    auto secondFiles = bw::test::manyRevisionFiles("two", 200);
    // A path added to the second revision by hand, so that the pull has to create a folder and a
    // file as well as replace contents.
    secondFiles["only-in-two/new.txt"] = "new";
    const auto r2 = h.publish("r2", secondFiles, GetParam().format);

    auto installRequest = OperationsHarness::installRequest("r1");
    // Metadata given with the request must come back unchanged on the installed instance.
    installRequest.remote_meta = {{"origin", "page"}};
    auto installed = h.store()(std::move(installRequest), OperationsHarness::quietListener());
    const auto first = installed.future.get();
    EXPECT_EQ(first.remote_meta, std::optional<nlohmann::json>(nlohmann::json{{"origin", "page"}}));
    EXPECT_EQ(bw::test::snapshot(h.hostDir()), OperationsHarness::treeOf(r1.files));
    EXPECT_EQ(bw::test::installedRows(h.database()),
              (std::vector<std::pair<std::int64_t, std::string>>{{first.id, "r1"}}));
    EXPECT_EQ(collapsedTrace(trace.taken()),
              (std::vector<std::string>{"install:before", "pre-access", "install:after r1", "deployed 0 listed"}));
    EXPECT_EQ(h.leftoversText(), "");

    zep::Pull pull;
    pull.instance_id = first.id;
    pull.package_revision_id = "r2";
    const auto pulled = h.store()(std::move(pull), OperationsHarness::quietListener()).future.get();
    // A pull updates the instance in place: the id stays and only the revision changes, so ids
    // held by callers remain valid.
    EXPECT_EQ(pulled.id, first.id);
    EXPECT_EQ(pulled.package_revision_id, "r2");
    EXPECT_EQ(bw::test::snapshot(h.hostDir()), OperationsHarness::treeOf(r2.files));
    EXPECT_EQ(bw::test::installedRows(h.database()),
              (std::vector<std::pair<std::int64_t, std::string>>{{first.id, "r2"}}));
    EXPECT_EQ(collapsedTrace(trace.taken()).back(), "deployed 4 listed");
    EXPECT_EQ(h.leftoversText(), "");

    const auto flags = zep::OSCompatibility::windows | zep::OSCompatibility::osx;
    auto status = h.store().check(first.id, flags).get();
    EXPECT_EQ(status.resource_package_revision_id, "r2");
    // Has to hold before the lookups with at further down, and it shows that check reports every
    // file of the revision, not only changed ones.
    ASSERT_EQ(status.files.size(), r2.files.size());
    for (const auto& [path, file] : status.files) EXPECT_EQ(file.changes, 0) << path;

    // One file is deleted and one is edited, so that both kinds of change appear in a single
    // check: 2 for the missing file and 4 for the edited one. Deleted files stay in the report,
    // which is why the unchanged count is the total less two.
    fs::remove(h.hostDir() / "empty.bin");
    bw::test::writeFile(h.hostDir() / "d1/sub1/f1.txt", "edited");
    status = h.store().check(first.id, flags).get();
    EXPECT_EQ(status.files.at(h.hostDir() / "empty.bin").changes, 2);
    EXPECT_EQ(status.files.at(h.hostDir() / "d1/sub1/f1.txt").changes, 4);
    int unchanged = 0;
    for (const auto& [path, file] : status.files) unchanged += file.changes == 0 ? 1 : 0;
    EXPECT_EQ(unchanged, static_cast<int>(r2.files.size()) - 2);
    EXPECT_EQ(h.leftoversText(), "");

    zep::Remove remove;
    remove.instance_id = first.id;
    const auto removed = h.store()(std::move(remove), OperationsHarness::quietListener()).future.get();
    EXPECT_EQ(removed.id, first.id);
    EXPECT_TRUE(bw::test::installedRows(h.database()).empty());
    EXPECT_TRUE(h.store().list().empty());
    // What the package put there is gone; the file the person edited is theirs now, and stays.
    for (const auto& [name, content] : r2.files)
        if (name != "d1/sub1/f1.txt") EXPECT_FALSE(fs::exists(h.hostDir() / name)) << name;
    // Removal leaves a file whose content is no longer what the package installed, so the edit
    // made above must survive with its folder.
    EXPECT_EQ(bw::test::readFile(h.hostDir() / "d1/sub1/f1.txt"), "edited");
    EXPECT_EQ(collapsedTrace(trace.taken()).back(), "deployed 2 unlisted");
    EXPECT_EQ(h.leftoversText(), "");
}

INSTANTIATE_TEST_SUITE_P(Formats, PackageLifecycle,
                         ::testing::Values(FormatCase{"archive", zep::RevisionFormat::archive},
                                           FormatCase{"fileReference", zep::RevisionFormat::fileReference}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// Preview and fetch resolve the same paths, but only fetch writes files, and neither leaves a row
// in the database.
TEST(FetchAndPreview, PreviewWritesNothingAndFetchDeploysWithoutARow) {
    OperationsHarness h;
    const auto r1 = h.publish("r1", bw::test::manyRevisionFiles("one", 30));
    bw::test::writeFile(h.hostDir() / "user.txt", "mine");
    // The folder already holds user.txt here, so empty stands for the state before the preview.
    // Modes are compared too, so that even a changed permission would show.
    const auto empty = bw::test::treeWithModes(h.hostDir());

    zep::Preview preview;
    preview.package_id = "pkg";
    preview.package_revision_id = "r1";
    preview.requirements = {{"host.id", "H1"}};
    preview.install_options = zep::InstallOptions{};
    const auto previewed = h.store()(zep::Preview(preview), OperationsHarness::quietListener()).future.get();
    EXPECT_EQ(previewed.resource_package_revision_id, "r1");
    EXPECT_EQ(previewed.paths.size(), r1.files.size());
    // Keys are patterns, in which a dollar is written twice, while the resolved path has the
    // single dollar of the real file name.
    EXPECT_EQ(previewed.paths.at(zep::PatternSingular("${host_dir}/price$$tag.txt")), h.hostDir() / "price$tag.txt");
    EXPECT_EQ(bw::test::treeWithModes(h.hostDir()), empty);

    zep::Fetch fetch;
    fetch.package_id = "pkg";
    fetch.package_revision_id = "r1";
    fetch.requirements = {{"host.id", "H1"}};
    fetch.deployment_options.mode = zep::DeploymentMode::direct;
    std::vector<std::size_t> runningDuringFetch;
    // Registered after the preview has finished, so the counts come from the fetch alone. A fetch
    // must not appear among the current operations even while it runs.
    h.store().registerPreAccessCallback([&](std::set<fs::path>, const zep::Emitter&) {
        runningDuringFetch.push_back(h.store().currentOperations().size());
    });
    const auto fetched = h.store()(std::move(fetch), OperationsHarness::quietListener()).future.get();
    EXPECT_EQ(fetched.paths, previewed.paths);
    auto expected = OperationsHarness::treeOf(r1.files);
    // Snapshot entries for files are f: followed by the content. The person's own file must still
    // be there beside the fetched ones.
    expected["user.txt"] = "f:mine";
    EXPECT_EQ(bw::test::snapshot(h.hostDir()), expected);
    EXPECT_TRUE(bw::test::installedRows(h.database()).empty());
    EXPECT_TRUE(h.store().list().empty());
    // Without this check the loop below would pass even if the callback had never been called.
    ASSERT_FALSE(runningDuringFetch.empty());
    for (const auto count : runningDuringFetch) EXPECT_EQ(count, 0u);
    EXPECT_EQ(h.leftoversText(), "");
}

}  // namespace

namespace {

// The intents in the package database at the last step of a journal's walk that found any.
fs::path intentsDatabase;
// Shared at file level because the step hook is a plain function and cannot capture the test's
// variables.
std::vector<zep::ChangeIntent> intentsSeen;
// An exception leaving a noexcept function ends the process, so a failed read of the database is
// swallowed and that step simply adds nothing.
void intentsAtEachStep(const char*) noexcept {
    try {
        auto now = zep::PackageStore::intentsInFile(intentsDatabase);
        // Empty readings are ignored, so the last recorded intent is still here after the change
        // has been kept and its intent deleted.
        if (!now.empty()) intentsSeen = std::move(now);
    } catch (...) {}
}

// Install, update, a return to the earlier revision and removal each have their intent in the
// package database while their files change (as a step of the change's journal sees it),
// with the revisions before and after and their hashes, and none once the change is kept.
TEST(ChangeIntents, EachChangeRecordsItsIntentBeforeItsFilesAndForgetsItOnceKept) {
    OperationsHarness h;
    h.publish("r1", bw::test::RevisionFiles{{"plug/one.txt", "one"}});
    h.publish("r2", bw::test::RevisionFiles{{"plug/one.txt", "ONE"}, {"plug/two.txt", "two"}});
    std::vector<zep::ChangeIntent>& seen = intentsSeen;
    // Set before the hook is installed, since the hook opens this path at every step.
    intentsDatabase = h.base() / "root" / "zep.sqlite";
    bw::bm::transactional::setStepHook(&intentsAtEachStep);
    const auto revisionOf = [](const std::optional<zep::InstalledPackageInstance>& side) {
        // An install has no earlier side and a removal no later one; none stands for the absent
        // side in the table.
        return side ? side->package_revision_id : std::string("none");
    };
    struct Step {
        const char* name;
        std::function<zep::InstalledPackageInstance(std::int64_t)> run;
        const char* before;
        const char* after;
    };
    const auto pull = [&](std::int64_t id, const char* revision) {
        zep::Pull request;
        request.instance_id = id;
        request.package_revision_id = revision;
        return h.store()(std::move(request), OperationsHarness::quietListener()).future.get();
    };
    // The steps form a chain in which each one starts from the revision the previous one left:
    // none, r1, r2, r1, none. They cannot be reordered or run alone.
    const Step steps[] = {
        {"install",
         [&](std::int64_t) {
             return h.store()(OperationsHarness::installRequest("r1"), OperationsHarness::quietListener()).future.get();
         },
         "none", "r1"},
        {"update", [&](std::int64_t id) { return pull(id, "r2"); }, "r1", "r2"},
        {"back to r1", [&](std::int64_t id) { return pull(id, "r1"); }, "r2", "r1"},
        {"removal",
         [&](std::int64_t id) {
             zep::Remove remove;
             remove.instance_id = id;
             return h.store()(std::move(remove), OperationsHarness::quietListener()).future.get();
         },
         "r1", "none"},
    };
    std::int64_t id = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        // The hook never stores an empty reading, so without this a step that recorded no intent
        // would pass on the intent of the step before.
        seen.clear();
        // The returned id is passed to the next step. For the install it must also match the id in
        // the intent, which means the id is settled before the first file changes.
        id = step.run(id).id;
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].instance_id, id);
        EXPECT_EQ(revisionOf(seen[0].before), step.before);
        EXPECT_EQ(revisionOf(seen[0].after), step.after);
        EXPECT_EQ(seen[0].folders, std::vector<fs::path>{h.hostDir() / "plug"});
        // A SHA-256 digest in hexadecimal is 64 characters long. The inner test skips the side
        // that an install or a removal lacks.
        for (const auto* side : {&seen[0].before, &seen[0].after})
            if (*side)
                for (const auto& [pattern, entry] : (*side)->manifest.files) EXPECT_EQ(entry.hash.size(), 64u);
        EXPECT_TRUE(h.store().intents().empty());
    }
    EXPECT_TRUE(h.store().list().empty());
    // The hook is not tied to the harness, so it has to be taken out here or later tests would go
    // on calling it.
    bw::bm::transactional::setStepHook(nullptr);
}

}  // namespace

namespace {

// The package database cannot take the intent of a change (its disk is full, as SQLite says): the
// change is refused before it touches a file, saying which plug-in and what to do, and the folder
// and the row stay as they were.
TEST(ChangeIntents, AChangeWhoseIntentCannotBeWrittenIsRefusedBeforeItsFirstFileInWords) {
    OperationsHarness h;
    const auto r1 = h.publish("r1", bw::test::RevisionFiles{{"plug/one.txt", "one"}});
    h.publish("r2", bw::test::RevisionFiles{{"plug/one.txt", "ONE"}, {"plug/two.txt", "two"}});
    enum class Kind { install, update, removal };
    for (const Kind kind : {Kind::install, Kind::update, Kind::removal}) {
        SCOPED_TRACE(static_cast<int>(kind));
        std::int64_t id = 0;
        // An update and a removal need something installed, and this has to happen before the
        // trigger below exists, because an install writes an intent too.
        if (kind != Kind::install)
            id = h.store()(OperationsHarness::installRequest("r1"), OperationsHarness::quietListener()).future.get().id;
        const auto before = bw::test::snapshot(h.hostDir());
        {
            bw::bm::sqlite::Database raw;
            raw.open(h.database());
            // Imitates a full disk: the trigger makes each insert into change_intents fail with
            // SQLite's own wording. It is stored in the database file, so it also acts on the
            // store's connection, not only on this one.
            bw::bm::sqlite::Statement(raw,
                                      "CREATE TRIGGER full BEFORE INSERT ON change_intents BEGIN SELECT "
                                      "RAISE(FAIL, 'database or disk is full'); END")
                .execute();
        }
        // Stays in place if nothing is thrown; the searches below then fail and print it.
        std::string error = "no failure";
        try {
            if (kind == Kind::install) {
                h.store()(OperationsHarness::installRequest("r1"), OperationsHarness::quietListener()).future.get();
            } else if (kind == Kind::update) {
                zep::Pull pull;
                pull.instance_id = id;
                pull.package_revision_id = "r2";
                h.store()(std::move(pull), OperationsHarness::quietListener()).future.get();
            } else {
                zep::Remove remove;
                remove.instance_id = id;
                h.store()(std::move(remove), OperationsHarness::quietListener()).future.get();
            }
        } catch (const std::exception& e) {
            error = e.what();
        }
        EXPECT_NE(error.find("was not started"), std::string::npos) << error;
        EXPECT_NE(error.find("Free some disk space, then try again."), std::string::npos) << error;
        EXPECT_EQ(bw::test::snapshot(h.hostDir()), before);
        const auto rows = h.store().list();
        // Stops before begin is dereferenced on an empty list. A refused install leaves no row,
        // and a refused update or removal leaves the one it found.
        ASSERT_EQ(rows.size(), kind == Kind::install ? 0u : 1u);
        if (kind != Kind::install) EXPECT_EQ(rows.begin()->second.package_revision_id, r1.id);
        EXPECT_TRUE(h.leftoversText().empty()) << h.leftoversText();
        {
            bw::bm::sqlite::Database raw;
            raw.open(h.database());
            // Has to go before the clean-up below, whose removal needs to write an intent of its
            // own.
            bw::bm::sqlite::Statement(raw, "DROP TRIGGER full").execute();
        }
        // Even in the removal case the plug-in is still installed, since that removal was refused.
        // Clearing it lets the next round start from an empty folder.
        if (kind != Kind::install) {
            zep::Remove remove;
            remove.instance_id = id;
            h.store()(std::move(remove), OperationsHarness::quietListener()).future.get();
        }
    }
}

}  // namespace

namespace {

// A change that failed and went back, its undo found nothing left to do after an undo not known to
// be exact (the service's own, over a damaged journal): the folder decides, so a mixed one marks
// the plug-in damaged and an exact one settles silently. An undo known to be exact settles as before.
TEST(ChangeIntents, AnUndoNotKnownToBeExactLeavesTheChangeToItsFolder) {
    // uncertain is what the guard is told about the undo, mixed says whether the file is
    // overwritten with foreign content, and marked is the expected verdict. Only uncertain and
    // mixed together mark the plug-in as damaged.
    const struct {
        const char* name;
        bool uncertain;
        bool mixed;
        bool marked;
    } cases[] = {{"exact undo over a mixed folder", false, true, false},
                 {"uncertain undo over a mixed folder", true, true, true},
                 {"uncertain undo over the folder as before", true, false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new harness for each case, so that a damage mark from one cannot be counted in the
        // next.
        OperationsHarness h;
        h.publish("r1", bw::test::RevisionFiles{{"plug/one.txt", "one"}});
        const zep::InstalledPackageInstance r1 =
            h.store()(OperationsHarness::installRequest("r1"), OperationsHarness::quietListener()).future.get();
        zep::ChangeIntent planned;
        planned.instance_id = r1.id;
        planned.before = r1;
        // Both sides start as copies of the installed instance; only the revision and the file
        // hashes of the later side are then changed, so the two sides name the same paths.
        planned.after = r1;
        planned.after->package_revision_id = "r2";
        zep::Hash hash("sha256");
        // The hash of the content the update would have written. The file is then recognisable as
        // before when it holds one and as after when it holds ONE, while the text neither matches
        // no side.
        hash.update("ONE", 3);
        const std::string after = hash.finalise();
        for (auto& [pattern, entry] : planned.after->manifest.files) entry.hash = after;
        {
            // The guard lives in a block of its own so that it is finished and destroyed before
            // the results are read. The plan is moved in and must not be used afterwards.
            zep::ChangeIntentGuard intent(h.store(), std::move(planned));
            // Its journal is gone, as after any rollback that ended.
            intent.record(77, h.base() / "journals" / "77");
            if (c.mixed) bw::test::writeFile(h.hostDir() / "plug" / "one.txt", "neither");
            // The second argument is a question the guard can ask, whether the undo was uncertain,
            // and here the table row answers it.
            intent.failed(false, [&c] { return c.uncertain; });
        }
        EXPECT_TRUE(h.store().intents().empty());
        // Read from the database file and not from the store, so the mark must really have been
        // saved. In every case the intent is gone and the row still says r1.
        EXPECT_EQ(zep::PackageStore::damagedPluginsInFile(h.database()).size(), c.marked ? 1u : 0u);
        const auto rows = h.store().list();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows.begin()->second.package_revision_id, "r1");
    }
}

}  // namespace
