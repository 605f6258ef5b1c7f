/*
 * Checks what a package store does on a removal and what it answers about revisions, known files
 * and paths, including how each of these fails. Each test builds its own harness, which supplies
 * the store, its database, the host folder and the server that published revisions come from, so
 * no state passes between tests. Most follow one path: publish a revision, install it, ask or
 * change something, then compare files, rows, requests or log lines with those expected. Failures
 * are compared as text through `nestedFailure`, which joins an exception with the one nested in
 * it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "OperationsHarness.h"
#include "bmcore/zep/model/PackageExceptions.h"
#include "bmcore/zep/revision/RevisionContentAdaptor.h"
#include "bmcore/zep/store/PackageStore.h"
#include "support/LogCapture.h"
#include "support/TreeSnapshot.h"

namespace {

namespace fs = std::filesystem;
namespace zep = bw::bm::zep;
using bw::test::HttpAnswer;
using bw::test::OperationsHarness;

// Runs the call and returns its failure as "outer / inner", or the outer text alone when nothing
// is nested. It unwraps one level only, and returns "no failure" when nothing was thrown.
std::string nestedFailure(const std::function<void()>& run) {
    try {
        run();
    } catch (const std::exception& e) {
        std::string text = e.what();
        try {
            // Does nothing when `e` carries no nested exception, so `text` then stays as it is.
            std::rethrow_if_nested(e);
        } catch (const std::exception& inner) {
            text += std::string(" / ") + inner.what();
        }
        return text;
    }
    return "no failure";
}

// Two refused requests come first and must leave no trace; the removal that keeps the files then
// shows the full order of callbacks.
TEST(RemoveOperation, KeepFilesForgetsTheInstanceAndUnknownIdsFailBeforeAnything) {
    OperationsHarness h;
    const auto r1 = h.publish("r1", bw::test::manyRevisionFiles("one", 20));
    const auto first =
        h.store()(OperationsHarness::installRequest("r1"), OperationsHarness::quietListener()).future.get();
    // One list shared by all hooks and callbacks, so it records their order as well as their
    // calls. They are registered after the install, which therefore adds no entries.
    std::vector<std::string> seen;
    h.store().removeBeforeHooks.push_back({"", [&](const zep::OnBeforeRemove::Args&) { seen.push_back("before"); }});
    h.store().removeAfterHooks.push_back({"", [&](const zep::OnAfterRemove::Args&) { seen.push_back("after"); }});
    h.store().registerPreAccessCallback([&](std::set<fs::path>, const zep::Emitter&) { seen.push_back("pre-access"); });
    h.store().registerDeploymentCallback(
        [&](const zep::InstalledPackageInstance&, zep::DeploymentActionState state, const zep::Emitter&) {
            seen.push_back("deployed " + std::to_string(static_cast<int>(state)));
        });
    // Taken after the install, whose own requests would otherwise count.
    const auto requestsBefore = h.server().requests().size();

    zep::Remove unknown;
    // The database holds a single instance, so this id belongs to none.
    unknown.instance_id = first.id + 100;
    auto missing = h.store()(std::move(unknown), OperationsHarness::quietListener());
    EXPECT_EQ(nestedFailure([&] { missing.future.get(); }), "Install instance doesnt exist.");
    zep::Pull unknownPull;
    unknownPull.instance_id = first.id + 100;
    auto missingPull = h.store()(std::move(unknownPull), OperationsHarness::quietListener());
    EXPECT_EQ(nestedFailure([&] { missingPull.future.get(); }), "Install instance doesnt exist.");
    // Neither refused request may have reached a hook, a callback or the server.
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(h.server().requests().size(), requestsBefore);

    zep::Remove keep;
    keep.instance_id = first.id;
    keep.keep_files = true;
    h.store()(std::move(keep), OperationsHarness::quietListener()).future.get();
    // Keeping the files skips none of the steps: access is asked for first, the hooks run around
    // the removal, and the deployment callback comes last.
    EXPECT_EQ(seen, (std::vector<std::string>{"pre-access", "before", "after", "deployed 2"}));
    // The files stay exactly as published while the row is gone, which is what forgetting the
    // instance means.
    EXPECT_EQ(bw::test::snapshot(h.hostDir()), OperationsHarness::treeOf(r1.files));
    EXPECT_TRUE(bw::test::installedRows(h.database()).empty());
    EXPECT_EQ(h.leftoversText(), "");
}

// Each case makes a different step of the removal throw, and all must end in the same state:
// files, modes, row and list as they were.
TEST(RemoveOperation, AFailureBeforeTheCommitPutsFilesAndRowBack) {
    struct Case {
        const char* name;
        std::function<void(OperationsHarness&)> arrange;
        const char* expected;
    };
    const std::vector<Case> cases{
        {"BeforeHookRefuses",
         [](OperationsHarness& h) {
             h.store().removeBeforeHooks.push_back(
                 {"", [](const zep::OnBeforeRemove::Args&) { throw std::runtime_error("host is running"); }});
         },
         "host is running"},
        {"RowEraseFails",
         [](OperationsHarness& h) {
             // SQLite's `RAISE(ABORT)` fails the DELETE with this message and backs out the
             // statement, so the failure comes from the database itself.
             bw::test::executeSql(h.database(),
                                  "CREATE TRIGGER refuse_erase BEFORE DELETE ON installed_packages BEGIN SELECT "
                                  "RAISE(ABORT, 'erase refused'); END;");
         },
         "erase refused"},
        {"PreAccessRefuses",
         [](OperationsHarness& h) {
             h.store().registerPreAccessCallback(
                 [](std::set<fs::path>, const zep::Emitter&) { throw std::runtime_error("no write access"); });
         },
         "no write access"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OperationsHarness h;
        h.publish("r1", bw::test::manyRevisionFiles("one", 20));
        const auto first =
            h.store()(OperationsHarness::installRequest("r1"), OperationsHarness::quietListener()).future.get();
        // Arranged after the install, so that only the removal meets the refusal.
        c.arrange(h);
        // Includes the modes, so a file put back with the wrong permissions is noticed too.
        const auto tree = bw::test::treeWithModes(h.hostDir());
        const auto rows = bw::test::installedRows(h.database());
        zep::Remove remove;
        remove.instance_id = first.id;
        auto handle = h.store()(std::move(remove), OperationsHarness::quietListener());
        const auto failure = nestedFailure([&] { handle.future.get(); });
        EXPECT_NE(failure, "no failure");
        // Searches instead of comparing, because the cause may stand alone or behind an outer
        // message.
        EXPECT_NE(failure.find(c.expected), std::string::npos) << failure;
        EXPECT_EQ(bw::test::treeWithModes(h.hostDir()), tree);
        EXPECT_EQ(bw::test::installedRows(h.database()), rows);
        EXPECT_EQ(h.store().list().size(), 1u);
        EXPECT_EQ(h.leftoversText(), "");
    }
}

TEST(RemoteRevision, TheRequestCarriesConstraintsAndBadRepliesFailInsideThePackageException) {
    OperationsHarness h;
    const auto r1 = h.publish("r1", {{"x.txt", "x"}});
    // Both maps end up in the query as constraints: `host.id` with `H1` is sent as
    // `constraints[host.id][]=H1`, and the locale from the second map in the same form.
    const zep::Requirements requirements({{"host.id", "H1"}}, {{"platform.locale", "de"}});
    const auto found = h.store().getRemoteRevision("pkg", requirements, std::string("r1"));
    EXPECT_EQ(found.id, "r1");
    EXPECT_EQ(found.revision_format, zep::RevisionFormat::archive);
    EXPECT_EQ(found.timestamp, "2026-12-01T10:00:00Z");
    EXPECT_EQ(found.manifest.files.size(), 1u);
    const auto request = h.server().requests().back();
    EXPECT_EQ(request.path, "/cpp/zep/packages/pkg/r1");
    EXPECT_EQ(request.query, (std::vector<std::pair<std::string, std::string>>{
                                 {"constraints[host.id][]", "H1"}, {"constraints[platform.locale][]", "de"}}));

    // An empty revision id names no revision: refused, not read as the latest, nothing sent.
    const std::size_t sent = h.server().requests().size();
    EXPECT_EQ(nestedFailure([&] { h.store().getRemoteRevision("pkg", requirements, std::string()); }),
              "Unable to get package revision. / Invalid identifier for a package service address.");
    EXPECT_EQ(h.server().requests().size(), sent);

    // Starts from a valid reply and spoils only the id, so nothing else in it can cause the
    // failure.
    nlohmann::json reply = nlohmann::json::parse(OperationsHarness::revisionReply(r1));
    reply["data"]["id"] = 4.2;
    // Without a revision id the store asks for `latest`, so the bad reply is served at that path.
    h.server().route("/cpp/zep/packages/pkg/latest", bw::test::httpAnswer(200, reply.dump(), "application/json"));
    // Has to exist before the call whose log line it is to catch.
    bw::test::LogCapture log;
    EXPECT_EQ(nestedFailure([&] { h.store().getRemoteRevision("pkg", requirements, std::nullopt); }),
              "Unable to get latest package revision. / Unexpected Id format.");
    EXPECT_TRUE(log.contains("[zep] Unable to get package revision. Unexpected Id format."));
    try {
        h.store().getRemoteRevision("pkg", requirements, std::nullopt);
    } catch (const zep::PackageException& e) {
        // The exception also carries the package's id as data, so a caller need not read it out of
        // the message.
        EXPECT_EQ(e.additionalJSON().value("resource_package_id", ""), "pkg");
    }
    EXPECT_EQ(nestedFailure([&] {
                  // The cast yields a value the store does not know as a format. The expected text
                  // has no " / ", so this exception comes without a nested one.
                  h.store().makeRevisionContentAdaptor(static_cast<zep::RevisionFormat>(2), {nullptr, {}});
              }),
              "Cannot create adaptor - unknown revision format.");
}

TEST(KnownFiles, TheBestMatchingInstanceOnDiskWinsAndTheLowerIdOnATie) {
    OperationsHarness h;
    const auto r1 = h.publish("r1", {{"a.txt", "aaaa"}, {"b.txt", "bbbbbbbb"}, {"c.txt", "cc"}});
    // Published but not yet installed: a revision on the server alone gives no known files.
    EXPECT_TRUE(h.store().findKnownFiles("pkg", "r1", r1.manifest.files).empty());

    // The same revision for two host applications, each in its own folder.
    auto request = OperationsHarness::installRequest("r1");
    // Installs a copy, so that `request` can be changed and used again for the second host.
    const auto first = h.store()(zep::Install(request), OperationsHarness::quietListener()).future.get();
    request.requirements["host.id"] = "H2";
    const auto second = h.store()(zep::Install(request), OperationsHarness::quietListener()).future.get();
    const zep::PatternSingular b("${host_dir}/b.txt");
    // The checks below tell the instances apart by path alone, which works only if their folders
    // differ.
    ASSERT_NE(first.environment.resolvePath(b), second.environment.resolvePath(b));

    // A tie: the lower id.
    auto known = h.store().findKnownFiles("pkg", "r1", r1.manifest.files);
    // Both instances match all three files here, so only the id can decide.
    ASSERT_EQ(known.size(), 3u);
    for (const auto& [pattern, path] : known) EXPECT_EQ(path, first.environment.resolvePath(pattern));

    // Same size, other bytes: b.txt of the first no longer counts, so the second matches more.
    bw::test::writeFile(first.environment.resolvePath(b), "BBBBBBBB");
    known = h.store().findKnownFiles("pkg", "r1", r1.manifest.files);
    ASSERT_EQ(known.size(), 3u);
    // Even `a.txt` and `c.txt`, still intact in the first instance, come from the second: one
    // instance supplies the whole answer.
    for (const auto& [pattern, path] : known) EXPECT_EQ(path, second.environment.resolvePath(pattern));
    EXPECT_TRUE(h.store().findKnownFiles("pkg", "r2", r1.manifest.files).empty());
    EXPECT_EQ(h.leftoversText(), "");
}

TEST(InstancePaths, FoldersOfARemovalAndResolvedPatterns) {
    OperationsHarness h;
    // Built by hand instead of installed, so its manifest can name files that are not on disk and
    // a variable that has no value.
    zep::InstalledPackageInstance instance;
    instance.package_id = "pkg";
    instance.environment.variables["host_dir"] = {h.hostDir().string(), false};
    for (const auto* name : {"f/a", "f/b", "f/c", "missing/x"})
        instance.manifest.files[zep::PatternSingular(std::string("${host_dir}/") + name)] = {};
    instance.manifest.files[zep::PatternSingular("${nowhere}/y")] = {};
    for (const auto* name : {"f/a", "f/b", "f/c"}) bw::test::writeFile(h.hostDir() / name, "x");
    bw::test::LogCapture log;
    // The three files in `f` come back as the one folder, while `missing/x`, never written, stays
    // a path of its own. The pattern that cannot be resolved is logged and left out, and does not
    // fail the call.
    EXPECT_EQ(zep::PackageStore::pathsFromInstalledInstance(instance),
              (std::set<fs::path>{h.hostDir() / "f", h.hostDir() / "missing/x"}));
    EXPECT_TRUE(log.contains("[zep] PathsFromInstalledInstance: failed to resolve path for pattern '${nowhere}/y'"));

    const auto recorded = h.store().store(instance);
    // `q/r.txt` does not exist: resolving fills in the instance's variables and needs no file.
    EXPECT_EQ(h.store().resolveInstancePaths(recorded.id, {"${host_dir}/q/r.txt"}),
              (zep::ResolvedPaths{{"${host_dir}/q/r.txt", h.hostDir() / "q/r.txt"}}));
    try {
        h.store().resolveInstancePaths(recorded.id + 1, {"${host_dir}"});
        ADD_FAILURE() << "no failure";
    } catch (const zep::PackageException& e) {
        EXPECT_STREQ(e.what(), "Install instance doesnt exist.");
        EXPECT_EQ(e.additionalJSON().at("id"), recorded.id + 1);
    }
    // Needs no instance, since the requirements are enough to find the host folder. The pattern
    // given twice yields one entry, as the result is keyed by pattern.
    const auto resolved = h.store().resolvePaths({{"host.id", "H1"}}, {}, {"${host_dir}/p", "${host_dir}/p"});
    EXPECT_EQ(resolved, (zep::ResolvedPaths{{"${host_dir}/p", h.hostDir() / "p"}}));
}

}  // namespace
