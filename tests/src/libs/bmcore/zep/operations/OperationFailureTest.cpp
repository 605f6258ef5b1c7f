/*
 * Makes package installs and one pull fail on purpose, against a real store on a temporary folder,
 * and checks what is left behind. A table of failure cases is crossed with sets of files already
 * on the host. For each pair the test arranges the fault, records the host tree and the table
 * rows, runs the install and compares both with the record. Further tests cover a refused
 * duplicate, a refused row update, failures after the install has taken effect, and a stale undo
 * row. A round has its own harness, so routes, hooks and SQL triggers never reach another round.
 * Failures are read through the future, as one text built from the nested exceptions.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "OperationsHarness.h"
#include "bmcore/zep/model/PackageExceptions.h"
#include "bmcore/zep/store/PackageStore.h"
#include "support/TreeSnapshot.h"

namespace {

namespace fs = std::filesystem;
namespace zep = bw::bm::zep;
using bw::test::HttpAnswer;
using bw::test::OperationsHarness;
using bw::test::TestRevision;

// The full text of an exception and of the exceptions nested in it.
std::string failureChain(const std::function<void()>& run) {
    std::string text;
    // A std::function rather than a plain lambda, because it calls itself through the captured
    // reference. An outer exception "A" with "B" nested in it gives "A | B | ".
    std::function<void(const std::exception&)> collect = [&](const std::exception& e) {
        text += std::string(e.what()) + " | ";
        try {
            // Does nothing when e carries no nested exception, which is what ends the recursion.
            std::rethrow_if_nested(e);
        } catch (const std::exception& inner) {
            collect(inner);
        } catch (...) {}
    };
    try {
        // If run() returns normally the text stays empty, so an empty result means that nothing
        // failed.
        run();
    } catch (const std::exception& e) {
        collect(e);
    }
    return text;
}

struct InstallFailureCase {
    const char* name;
    // Changes the service or the store so that the operation fails at one stage.
    std::function<void(OperationsHarness&, const TestRevision&, zep::Install&)> arrange;
    const char* expected;    // part of the failure's text; "||" between alternatives
    bool overFiles = false;  // fails once the plan is made: tried over files of the person's too
};

// True if any alternative of `expected` occurs in the failure's text. For "ab||cd" the first round
// takes "ab" (start 0, end 2), the second starts at 4 and takes "cd". An empty alternative would
// match every text.
bool failureMatches(const std::string& failure, const std::string& expected) {
    std::size_t start = 0;
    while (true) {
        const auto end = expected.find("||", start);
        // In the last round end is npos, and substr cuts the oversized length down to the rest of
        // the string.
        if (failure.find(expected.substr(start, end - start)) != std::string::npos) return true;
        if (end == std::string::npos) return false;
        start = end + 2;
    }
}

// Must equal the path that OperationsHarness::serve() builds for package "pkg" and revision "r2".
// The cases give it another answer after publish() has given it the working one.
const std::string kRevisionPath = "/cpp/zep/packages/pkg/r2";

std::vector<InstallFailureCase> failureCases() {
    return {
        {"NotFound",
         [](OperationsHarness& h, const TestRevision&, zep::Install&) {
             h.server().route(kRevisionPath, bw::test::httpAnswer(404, R"({"message":"missing")", "application/json"));
         },
         "Unable to get package revision."},
        {"ServerError",
         [](OperationsHarness& h, const TestRevision&, zep::Install&) {
             h.server().route(kRevisionPath, bw::test::httpAnswer(500, "boom", "text/plain"));
         },
         "Unable to get package revision."},
        {"MalformedJson",
         [](OperationsHarness& h, const TestRevision&, zep::Install&) {
             // The status is a success here, so the failure has to come from reading the body; the
             // expected message is the same as for a bad status.
             h.server().route(kRevisionPath, bw::test::httpAnswer(200, "{\"data\": {", "application/json"));
         },
         "Unable to get package revision."},
        {"UnknownFormat",
         [](OperationsHarness& h, const TestRevision& r, zep::Install&) {
             // Only the format's name is replaced; the id and the manifest in the reply stay those
             // of the published revision.
             h.server().route(kRevisionPath, bw::test::httpAnswer(200, OperationsHarness::revisionReply(r, "zip"),
                                                                  "application/json"));
         },
         "Unknown RevisionFormat."},
        {"BeforeHookRefuses",
         [](OperationsHarness& h, const TestRevision&, zep::Install&) {
             h.store().installBeforeHooks.push_back(
                 {"", [](const zep::OnBeforeInstall::Args&) { throw std::runtime_error("host is running"); }});
         },
         "host is running"},
        {"EnvironmentCannotBeBuilt",
         [](OperationsHarness&, const TestRevision&, zep::Install& request) { request.requirements.clear(); },
         "host_dir"},
        {"PreAccessRefuses",
         [](OperationsHarness& h, const TestRevision&, zep::Install&) {
             h.store().registerPreAccessCallback(
                 [](std::set<fs::path>, const zep::Emitter&) { throw std::runtime_error("no write access"); });
         },
         "no write access", true},
        {"TruncatedDownload",
         [](OperationsHarness& h, const TestRevision& r, zep::Install&) {
             // Both download routes are changed because the case runs for both formats: an archive
             // revision is fetched from "/download", a file-reference one from "/download-file".
             HttpAnswer cut = bw::test::httpAnswer(200, r.archive, "application/octet-stream");
             cut.drop = true;
             h.server().route(kRevisionPath + "/download", cut);
             std::vector<HttpAnswer> files;
             for (const auto& content : r.contentsInPlanOrder)
                 files.push_back(bw::test::httpAnswer(200, content, "application/octet-stream"));
             // Only the last answer is dropped. It belongs to price$tag.txt, the last path in
             // order, whose content "two dollar" is just 10 bytes; the padding makes the body 4106
             // bytes.
             files.back().drop = true;
             files.back().body += std::string(4096, 'z');
             h.server().route(kRevisionPath + "/download-file", files);
         },
         "Unable to download revision", true},
        {"ContentDiffersFromManifest",
         [](OperationsHarness& h, const TestRevision&, zep::Install&) {
             auto other = bw::test::manyRevisionFiles("tampered");
             // Published under its own id, so the description of r2 keeps the manifest of the real
             // files while the bytes come from here. For price$tag.txt that is "tampered dollar",
             // 15 bytes where the manifest has 10. publish() fills both the archive and the list
             // of contents whatever the format, so one call serves both routes.
             const auto tampered = h.publish("tampered", other, zep::RevisionFormat::archive);
             h.server().route(kRevisionPath + "/download",
                              bw::test::httpAnswer(200, tampered.archive, "application/octet-stream"));
             std::vector<HttpAnswer> files;
             for (const auto& content : tampered.contentsInPlanOrder)
                 files.push_back(bw::test::httpAnswer(200, content, "application/octet-stream"));
             h.server().route(kRevisionPath + "/download-file", files);
         },
         "digest differs||size differs from the plan||Unable to download revision file content.", true},
        {"PlainFileWhereAFolderGoes",
         [](OperationsHarness& h, const TestRevision&, zep::Install& request) {
             bw::test::writeFile(h.hostDir() / "deep", "a plain file");
             // Set here as well, because the round with none of the person's files does not set
             // it.
             request.install_options.allow_untracked_overwrite = true;
         },
         "Unable to create directory.", true},
        {"RowWriteFails",
         [](OperationsHarness& h, const TestRevision&, zep::Install&) {
             // The trigger becomes part of the database's schema, so it also refuses inserts made
             // over the store's own connection.
             bw::test::executeSql(h.database(),
                                  "CREATE TRIGGER refuse_rows BEFORE INSERT ON installed_packages BEGIN SELECT "
                                  "RAISE(ABORT, 'rows refused'); END;");
         },
         "rows refused", true},
    };
}

// The parameter is the format in which revisions are published, so each TEST_P below runs once for
// archives and once for file references.
class InstallFailure : public ::testing::TestWithParam<zep::RevisionFormat> {};

// Files of the person's at paths the revision names (as the page installs: over untracked files).
struct PersonsFiles {
    const char* name;
    std::function<bool(const std::string&)> takes;  // a relative path of the revision
};

std::vector<PersonsFiles> personsFilesCases() {
    return {
        {"none", [](const std::string&) { return false; }},
        {"one", [](const std::string& path) { return path == "price$tag.txt"; }},
        {"several",
         [](const std::string& path) {
             // With the 60 numbered files used below, "d3/" holds those whose number leaves 3 when
             // divided by 7: 3, 10 and so on to 59, nine files. With the two named ones that makes
             // 11 of the revision's 64. rfind with position 0 is a test for the prefix.
             return path == "price$tag.txt" || path == "grün/naïve façade.txt" || path.rfind("d3/", 0) == 0;
         }},
        // Not below "deep", where one case puts a plain file.
        {"all", [](const std::string& path) { return path.rfind("deep/", 0) != 0; }},
    };
}

TEST_P(InstallFailure, EachStageUpToTheCommitLeavesTreeAndTablesAsTheyWere) {
    for (const auto& c : failureCases())
        for (const auto& persons : personsFilesCases()) {
            // A case that fails before the plan exists runs only once, without files of the
            // person's. The name is made a std::string because comparing two char pointers would
            // compare addresses.
            if (!c.overFiles && std::string(persons.name) != "none") continue;
            SCOPED_TRACE(std::string(c.name) + ", files of the person's: " + persons.name);
            OperationsHarness h;
            // A path the revision does not name: it has to survive in every round.
            bw::test::writeFile(h.hostDir() / "user-notes.txt", "mine");
            const auto r2 = h.publish("r2", bw::test::manyRevisionFiles("two", 60), GetParam());
            auto request = OperationsHarness::installRequest("r2");
            // Runs after publish(), whose routes it changes, and before the record below, so that
            // what it puts in the host folder counts as the state to return to.
            c.arrange(h, r2, request);
            for (const auto& [path, content] : r2.files) {
                if (!persons.takes(path)) continue;
                fs::create_directories((h.hostDir() / path).parent_path());
                bw::test::writeFile(h.hostDir() / path, "the person's own " + path);
                request.install_options.allow_untracked_overwrite = true;
            }
            // Taken last before the install: anything the test wrote later would look like a
            // change. The permission bits are included, so a file put back with the right bytes
            // but another mode is noticed.
            const auto tree = bw::test::treeWithModes(h.hostDir());
            const auto rows = bw::test::installedRows(h.database());

            // Started outside failureChain: an exception thrown by this call itself would end the
            // test, so the failure has to arrive through the future.
            auto handle = h.store()(std::move(request), OperationsHarness::quietListener());
            const auto failure = failureChain([&] { handle.future.get(); });
            EXPECT_NE(failure, "");
            EXPECT_TRUE(failureMatches(failure, c.expected)) << failure;
            EXPECT_EQ(bw::test::treeWithModes(h.hostDir()), tree);
            EXPECT_EQ(bw::test::installedRows(h.database()), rows);
            EXPECT_TRUE(h.store().list().empty());
            // pendingUndoRows() gives -1 when the query fails, so 0 also shows that the table
            // could be read.
            EXPECT_EQ(bw::test::pendingUndoRows(h.database()), 0);
            // Compared as text rather than by count, so that a failure prints the paths left
            // behind.
            EXPECT_EQ(h.leftoversText(), "");
            // Undone by its journal: its intent is settled as before (a file of the person's put back
            // is "before", though a check by hash cannot tell), no row, nothing marked.
            EXPECT_TRUE(h.store().intents().empty());
            EXPECT_TRUE(h.store().damagedPlugins().empty());
        }
}

TEST_P(InstallFailure, ADuplicateIsRefusedAndAPullThatFailsLeavesTheFirstRevision) {
    OperationsHarness h;
    // Both revisions name the same 44 files, and "one" and "two" have equal length, so sizes match
    // too. Only the contents tell a tree left at r1 from one partly moved to r2.
    const auto r1 = h.publish("r1", bw::test::manyRevisionFiles("one", 40), GetParam());
    const auto r2 = h.publish("r2", bw::test::manyRevisionFiles("two", 40), GetParam());
    const auto first =
        h.store()(OperationsHarness::installRequest("r1"), OperationsHarness::quietListener()).future.get();
    const auto tree = bw::test::treeWithModes(h.hostDir());
    const auto rows = bw::test::installedRows(h.database());

    auto again = h.store()(OperationsHarness::installRequest("r1"), OperationsHarness::quietListener());
    // The whole text is compared: a single message and one separator mean that no exception is
    // nested in it.
    EXPECT_EQ(failureChain([&] { again.future.get(); }),
              "Specified package revision has already been installed with identical requirements. | ");

    // The row update of the Pull is refused: files and row stay at r1.
    bw::test::executeSql(h.database(),
                         "CREATE TRIGGER refuse_updates BEFORE UPDATE ON installed_packages BEGIN SELECT "
                         "RAISE(ABORT, 'updates refused'); END;");
    zep::Pull pull;
    // A pull names the installed instance, not the package; the id comes from the first install.
    pull.instance_id = first.id;
    pull.package_revision_id = "r2";
    auto pulled = h.store()(std::move(pull), OperationsHarness::quietListener());
    EXPECT_NE(failureChain([&] { pulled.future.get(); }).find("updates refused"), std::string::npos);
    EXPECT_EQ(bw::test::treeWithModes(h.hostDir()), tree);
    EXPECT_EQ(bw::test::installedRows(h.database()), rows);
    EXPECT_EQ(h.store().list().at(first.id).package_revision_id, "r1");
    EXPECT_EQ(bw::test::pendingUndoRows(h.database()), 0);
    EXPECT_EQ(h.leftoversText(), "");
    // The folder is exactly r1 again: the update's intent is settled on that side, nothing marked.
    EXPECT_TRUE(h.store().intents().empty());
    EXPECT_TRUE(h.store().damagedPlugins().empty());
}

// These callbacks fail once files and row are in place, so unlike the stages above nothing is
// undone: the caller gets the error and the instance stays installed.
TEST_P(InstallFailure, AFailingAfterHookOrCallbackFailsTheFutureButKeepsTheInstance) {
    for (const bool hook : {true, false}) {
        SCOPED_TRACE(hook ? "after hook" : "deployment callback");
        OperationsHarness h;
        const auto r1 = h.publish("r1", bw::test::manyRevisionFiles("one", 30), GetParam());
        if (hook)
            h.store().installAfterHooks.push_back(
                {"", [](const zep::OnAfterInstall::Args&) { throw std::runtime_error("after refused"); }});
        else
            h.store().registerDeploymentCallback(
                [](const zep::InstalledPackageInstance&, zep::DeploymentActionState, const zep::Emitter&) {
                    throw std::runtime_error("callback refused");
                });
        auto handle = h.store()(OperationsHarness::installRequest("r1"), OperationsHarness::quietListener());
        EXPECT_NE(failureChain([&] { handle.future.get(); }).find("refused"), std::string::npos);
        // treeOf() adds an entry for each parent folder, so the comparison also finds any extra
        // file or folder.
        EXPECT_EQ(bw::test::snapshot(h.hostDir()), OperationsHarness::treeOf(r1.files));
        ASSERT_EQ(bw::test::installedRows(h.database()).size(), 1u);
        EXPECT_EQ(h.store().list().size(), 1u);
        EXPECT_EQ(bw::test::pendingUndoRows(h.database()), 0);
    }
}

// Transaction ids start again at 1 in every run. The undo rows of a journal that was lost or set
// aside as damaged must not be applied by a later, unrelated transaction that gets the same id.
TEST(RowUndo, UndoLeftByALostJournalIsNotAppliedByALaterTransactionOfTheSameId) {
    OperationsHarness h;
    const auto r1 = h.publish("r1", bw::test::manyRevisionFiles("one", 10));
    // Shares no path with r1, so undoing its install has no reason to touch the first instance.
    const auto r2 = h.publish("r2", bw::test::RevisionFiles{{"other/x.txt", "x"}});
    const auto first =
        h.store()(OperationsHarness::installRequest("r1"), OperationsHarness::quietListener()).future.get();
    std::uint64_t nextId = 0;
    {
        auto probe = h.host().coordinator().startTransaction();
        // Ids are handed out in sequence: if the probe gets 5, the install of r2 gets 6. Starting
        // another transaction between here and that install would make the planted row miss its
        // target.
        nextId = probe.id() + 1;
    }
    // "Erase the new row" of an earlier run's transaction that had the next id.
    bw::test::executeSql(h.database(),
                         "INSERT INTO pending_row_undo (transaction_id, instance_id, previous_exists) VALUES (" +
                             std::to_string(nextId) + ", " + std::to_string(first.id) + ", 0)");
    // Added after r1 is installed. It makes the transaction of r2 fail and roll back, the moment
    // at which undo rows of its id would be applied.
    bw::test::executeSql(h.database(),
                         "CREATE TRIGGER refuse_rows BEFORE INSERT ON installed_packages BEGIN SELECT "
                         "RAISE(ABORT, 'rows refused'); END;");
    auto handle = h.store()(OperationsHarness::installRequest("r2"), OperationsHarness::quietListener());
    EXPECT_NE(failureChain([&] { handle.future.get(); }).find("rows refused"), std::string::npos);

    // Had the planted row been applied, its previous_exists of 0 would have erased the row of r1.
    EXPECT_EQ(bw::test::installedRows(h.database()),
              (std::vector<std::pair<std::int64_t, std::string>>{{first.id, "r1"}}));
    EXPECT_TRUE(h.store().list().contains(first.id));
    EXPECT_EQ(bw::test::pendingUndoRows(h.database()), 0);
}

INSTANTIATE_TEST_SUITE_P(Formats, InstallFailure,
                         ::testing::Values(zep::RevisionFormat::archive, zep::RevisionFormat::fileReference),
                         [](const auto& info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, so the service's own spelling "file-reference" could not be
                             // used.
                             return info.param == zep::RevisionFormat::archive ? std::string("archive")
                                                                               : std::string("fileReference");
                         });

}  // namespace
