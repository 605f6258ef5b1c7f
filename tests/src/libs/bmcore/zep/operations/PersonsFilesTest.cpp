// The person's files at a plug-in's paths: an install over them that fails is undone to them, and
// no removal or mending deletes a file that is not the plug-in's, or passes a link to reach one.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "OperationsHarness.h"
#include "RealDeploymentService.h"
#include "bmcore/zep/deploy/FolderCheck.h"
#include "bmcore/zep/deploy/Hash.h"
#include "bmcore/zep/store/PackageStore.h"
#include "bmcore/zep/store/ResultJson.h"
#include "support/TestSupport.h"
#include "support/TreeSnapshot.h"

namespace {

namespace fs = std::filesystem;
namespace zep = bw::bm::zep;
using bw::test::HttpAnswer;
using bw::test::OperationsHarness;
using bw::test::RevisionFiles;
using bw::test::TestRevision;
using bw::test::Tree;

const RevisionFiles kPlugin{{"Plug/a.js", "a of the plug-in"},
                            {"Plug/sub/b.js", "b of the plug-in"},
                            {"Presets/p.preset", "preset of the plug-in"}};

enum class Cut { bytesUnlikeTheManifest, downloadCut };

// Publishes the plug-in so that its install fails on the way: an archive whose last file's bytes
// are not the manifest's, or files served one by one whose last one is cut off.
TestRevision publishBroken(OperationsHarness& h, Cut cut) {
    if (cut == Cut::bytesUnlikeTheManifest) {
        const auto good = h.publish("r1", kPlugin, zep::RevisionFormat::archive);
        RevisionFiles tampered = kPlugin;
        tampered["Presets/p.preset"][0] ^= 1;
        const auto bad = h.publish("tampered", tampered, zep::RevisionFormat::archive);
        h.serve(good);
        h.server().route("/cpp/zep/packages/pkg/r1/download",
                         bw::test::httpAnswer(200, bad.archive, "application/octet-stream"));
        return good;
    }
    const auto good = h.publish("r1", kPlugin, zep::RevisionFormat::fileReference);
    std::vector<HttpAnswer> files;
    for (const auto& content : good.contentsInPlanOrder)
        files.push_back(bw::test::httpAnswer(200, content, "application/octet-stream"));
    files.back().drop = true;
    files.back().body += std::string(4096, 'z');
    h.server().route("/cpp/zep/packages/pkg/r1/download-file", files);
    return good;
}

struct PriorCase {
    const char* name;
    std::vector<std::string> mine;  // the revision's paths where a file of the person's lies
    Cut cut;
    bool copies = false;  // the person's files are copies of the plug-in's, byte for byte
};

class InstallOverPersonsFiles : public ::testing::TestWithParam<PriorCase> {};

TEST_P(InstallOverPersonsFiles, AFailedInstallLeavesThemAsTheyWereAndTheNextStartsSayNothing) {
    const PriorCase& c = GetParam();
    OperationsHarness h;
    const auto r1 = publishBroken(h, c.cut);
    bw::test::writeFile(h.hostDir() / "notes.txt", "mine, beside it");
    for (const std::string& name : c.mine) {
        fs::create_directories((h.hostDir() / name).parent_path());
        bw::test::writeFile(h.hostDir() / name, c.copies ? kPlugin.at(name) : "the person's own " + name);
    }
    const Tree mine = bw::test::snapshot(h.hostDir());

    auto request = OperationsHarness::installRequest("r1");
    request.install_options.allow_untracked_overwrite = true;
    EXPECT_ANY_THROW(h.store()(zep::Install(request), OperationsHarness::quietListener()).future.get());
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE("start " + std::to_string(start + 1));
        bw::test::recoverAsANewStart(h);
        EXPECT_EQ(bw::test::installedRows(h.database()).size(), 0u);
        EXPECT_TRUE(h.store().damagedPlugins().empty());
        EXPECT_TRUE(h.store().intents().empty());
        EXPECT_EQ(bw::test::snapshot(h.hostDir()), mine);
    }

    // As for a new plug-in: installed over them, then removed with its own files.
    h.serve(r1);
    const auto installed = h.store()(zep::Install(request), OperationsHarness::quietListener()).future.get();
    Tree whole = OperationsHarness::treeOf(kPlugin);
    whole["notes.txt"] = "f:mine, beside it";
    EXPECT_EQ(bw::test::snapshot(h.hostDir()), whole);
    zep::Remove remove;
    remove.instance_id = installed.id;
    const auto removed = h.store()(std::move(remove), OperationsHarness::quietListener()).future.get();
    // Nothing kept, nothing named.
    EXPECT_FALSE(nlohmann::json(removed).contains("left_files")) << nlohmann::json(removed);
    EXPECT_EQ(bw::test::snapshot(h.hostDir()).count("notes.txt"), 1u);
    for (const auto& [name, content] : kPlugin) EXPECT_FALSE(fs::exists(h.hostDir() / name)) << name;
    EXPECT_TRUE(h.store().list().empty());
    EXPECT_EQ(h.leftoversText(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InstallOverPersonsFiles,
    ::testing::Values(
        PriorCase{"OneBytes", {"Presets/p.preset"}, Cut::bytesUnlikeTheManifest},
        PriorCase{"SeveralBytes", {"Plug/a.js", "Presets/p.preset"}, Cut::bytesUnlikeTheManifest},
        PriorCase{"AllBytes", {"Plug/a.js", "Plug/sub/b.js", "Presets/p.preset"}, Cut::bytesUnlikeTheManifest},
        PriorCase{
            "AllCopiesBytes", {"Plug/a.js", "Plug/sub/b.js", "Presets/p.preset"}, Cut::bytesUnlikeTheManifest, true},
        PriorCase{"OneCut", {"Plug/a.js"}, Cut::downloadCut},
        PriorCase{"AllCut", {"Plug/a.js", "Plug/sub/b.js", "Presets/p.preset"}, Cut::downloadCut}),
    [](const ::testing::TestParamInfo<PriorCase>& info) { return std::string(info.param.name); });

std::string sha256(const std::string& text) {
    zep::Hash hash("sha256");
    hash.update(text.data(), text.size());
    return hash.finalise();
}

class RemovalDeletesOnlyOurs : public ::testing::TestWithParam<zep::DeploymentMode> {
protected:
    void SetUp() override {
        service_ = GetParam() == zep::DeploymentMode::service;
        if (service_) bw::test::registerRealDeploymentService();
    }
    fs::path base(const std::string& name) const {
        return service_ ? bw::test::realServiceDeployBase(name) : bw::test::makeTempDir(name);
    }
    zep::DeploymentModificationOptions deployment() const {
        zep::DeploymentModificationOptions options;
        options.mode = GetParam();
        options.allow_create_destination_dirs = true;
        return options;
    }
    zep::InstalledPackageInstance install(OperationsHarness& h, const std::string& revision) {
        fs::create_directories(h.base() / "logs");
        auto request = OperationsHarness::installRequest(revision);
        request.deployment_options = deployment();
        return h.store()(std::move(request), OperationsHarness::quietListener()).future.get();
    }
    // The removal's result as the page gets it.
    nlohmann::json remove(OperationsHarness& h, std::int64_t id, std::map<std::string, std::string> pageHost = {}) {
        zep::Remove remove;
        remove.instance_id = id;
        remove.deployment_options = deployment();
        remove.requirements = std::move(pageHost);
        return h.store()(std::move(remove), OperationsHarness::quietListener()).future.get();
    }
    bool service_ = false;
};

// Transaction 7's update of `installed` to r2, whose record `toR2` makes from r1's.
template <class Edit>
zep::ChangeIntent updateToR2(const zep::InstalledPackageInstance& installed, Edit toR2) {
    zep::ChangeIntent intent;
    intent.transaction_id = 7;
    intent.instance_id = installed.id;
    intent.before = installed;
    intent.after = installed;
    intent.after->package_revision_id = "r2";
    toR2(*intent.after);
    intent.prior = zep::priorOf(*intent.after, &*intent.before);
    return intent;
}

// A record that names the person's files, marked damaged: one outside the plug-in's folder with the
// hash the record gives, and one inside it whose bytes are not the record's. Its removal takes the
// plug-in's files only and is no failure.
TEST_P(RemovalDeletesOnlyOurs, ARecordNamingThePersonsFilesNeverDeletesThem) {
    OperationsHarness h(base("ours"));
    h.publish("r1", kPlugin);
    const auto installed = install(h, "r1");
    const fs::path keep = h.base() / "Documents/keep.txt";
    fs::create_directories(keep.parent_path());
    bw::test::writeFile(keep, "keep me");
    bw::test::writeFile(h.hostDir() / "Plug/mine.txt", "my own notes");

    zep::ChangeIntent intent;
    intent.transaction_id = 7;
    intent.instance_id = installed.id;
    intent.before = installed;
    intent.after = installed;
    intent.before->manifest.files[zep::PatternSingular("${host_dir}/Plug/mine.txt")] = {{}, sha256("not mine"), 8};
    // and one that climbs out of the folder to the same file, with its true hash
    intent.before->manifest.files[zep::PatternSingular("${host_dir}/../Documents/keep.txt")] = {
        {}, sha256("keep me"), 7};
    // The other side places the plug-in's folder on the person's documents.
    intent.after->package_revision_id = "r2";
    intent.after->environment.variables["host_dir"].value = keep.parent_path().string();
    intent.after->manifest.files[zep::PatternSingular("${host_dir}/keep.txt")] = {{}, sha256("keep me"), 7};
    // and one in its folder whose record gives no hash: no bytes known, so not the plug-in's
    bw::test::writeFile(h.hostDir() / "Presets/mine.preset", "my own preset");
    intent.before->manifest.files[zep::PatternSingular("${host_dir}/Presets/mine.preset")] = {{}, "", 13};
    h.store().markDamaged(h.store().recordIntent(intent), "both journals cut");
    ASSERT_EQ(h.store().damagedPlugins().size(), 1u);

    const nlohmann::json removed = remove(h, installed.id);
    EXPECT_EQ(bw::test::readFile(keep), "keep me");
    EXPECT_EQ(bw::test::readFile(h.hostDir() / "Plug/mine.txt"), "my own notes");
    EXPECT_EQ(bw::test::readFile(h.hostDir() / "Presets/mine.preset"), "my own preset");
    EXPECT_EQ(removed.value("left_files", nlohmann::json()),
              nlohmann::json::array(
                  {(h.hostDir() / "Plug/mine.txt").string(), (h.hostDir() / "Presets/mine.preset").string()}))
        << removed;
    for (const auto& [name, content] : kPlugin) EXPECT_FALSE(fs::exists(h.hostDir() / name)) << name;
    EXPECT_TRUE(h.store().damagedPlugins().empty());
    EXPECT_TRUE(h.store().list().empty());
}

// The person's own copy of a file the interrupted change brought, byte for byte, lay there before
// it: theirs, so neither the removal nor the mending to the row's revision takes it, though a record
// gives its bytes.
TEST_P(RemovalDeletesOnlyOurs, AFileThatLayThereBeforeStaysEvenWithTheRecordsBytes) {
    for (const bool mend : {false, true}) {
        SCOPED_TRACE(mend ? "mend" : "remove");
        OperationsHarness h(base(mend ? "prior-mend" : "prior-remove"));
        h.publish("r1", kPlugin);
        const auto installed = install(h, "r1");
        bw::test::writeFile(h.hostDir() / "Presets/q.preset", "a preset both have");

        const zep::ChangeIntent intent = updateToR2(installed, [](zep::InstalledPackageInstance& after) {
            after.manifest.files[zep::PatternSingular("${host_dir}/Presets/q.preset")] = {
                {}, sha256("a preset both have"), 18};
        });
        h.store().markDamaged(h.store().recordIntent(intent), "both journals cut");

        if (mend) {
            zep::Pull pull;
            pull.instance_id = installed.id;
            pull.package_revision_id = "r1";
            pull.deployment_options = deployment();
            h.store()(std::move(pull), OperationsHarness::quietListener()).future.get();
        } else {
            remove(h, installed.id);
        }
        EXPECT_EQ(bw::test::readFile(h.hostDir() / "Presets/q.preset"), "a preset both have");
        for (const auto& [name, content] : kPlugin) EXPECT_EQ(fs::exists(h.hostDir() / name), mend) << name;
        EXPECT_TRUE(h.store().damagedPlugins().empty());
        EXPECT_EQ(h.store().list().size(), mend ? 1u : 0u);
    }
}

// A file of the plug-in the person has since changed is theirs: a plain removal leaves it, and
// those they added to its folders; both are named. Another plug-in's file there is not.
TEST_P(RemovalDeletesOnlyOurs, AFileWhoseBytesAreNotTheRecordsStays) {
    OperationsHarness h(base("changed"));
    h.publish("r1", kPlugin);
    h.publish("s1", {{"Plug/sub/sample.txt", "s1"}}, zep::RevisionFormat::archive, "sample");
    const auto installed = install(h, "r1");
    h.store()(OperationsHarness::installRequest("s1", "sample"), OperationsHarness::quietListener()).future.get();
    bw::test::writeFile(h.hostDir() / "Presets/p.preset", "changed by the person");
    bw::test::writeFile(h.hostDir() / "Plug/sub/b.js", "changed too");
    bw::test::writeFile(h.hostDir() / "Plug/sub/added/notes.txt", "added by the person");
    const nlohmann::json removed = remove(h, installed.id);
    EXPECT_EQ(bw::test::readFile(h.hostDir() / "Presets/p.preset"), "changed by the person");
    EXPECT_EQ(bw::test::readFile(h.hostDir() / "Plug/sub/added/notes.txt"), "added by the person");
    EXPECT_EQ(bw::test::readFile(h.hostDir() / "Plug/sub/sample.txt"), "s1");
    // The result names what stayed, for the card.
    EXPECT_EQ(
        removed.value("left_files", nlohmann::json()),
        nlohmann::json::array({(h.hostDir() / "Plug/sub/added/notes.txt").string(),
                               (h.hostDir() / "Plug/sub/b.js").string(), (h.hostDir() / "Presets/p.preset").string()}))
        << removed;
    EXPECT_EQ(removed.value("left_files_count", 0), 3) << removed;
    EXPECT_EQ(removed.value("left_files_place", ""),
              "the folder \"" + h.hostDir().string() + "\" (there: \"Plug\" and \"Presets\")");
    EXPECT_FALSE(fs::exists(h.hostDir() / "Plug/a.js"));
    EXPECT_EQ(h.store().list().count(installed.id), 0u);
}

// A folder of the plug-in replaced by a link to the person's folder, which holds a file of the same
// name and bytes: neither an update nor a removal writes or deletes anything behind it.
TEST_P(RemovalDeletesOnlyOurs, NothingBehindALinkedFolderIsWrittenOrDeleted) {
    OperationsHarness h(base("linked"));
    h.publish("r1", kPlugin);
    RevisionFiles next = kPlugin;
    next["Plug/sub/b.js"] = "b of r2";
    next["Plug/sub/c.js"] = "c of r2";
    h.publish("r2", next);
    const auto installed = install(h, "r1");
    const fs::path theirs = h.base() / "theirs";
    fs::create_directories(theirs);
    bw::test::writeFile(theirs / "b.js", "b of the plug-in");
    bw::test::writeFile(theirs / "own.txt", "their own");
    fs::remove_all(h.hostDir() / "Plug/sub");
    fs::create_symlink(theirs, h.hostDir() / "Plug/sub");
    const Tree behind = bw::test::snapshot(theirs);

    zep::Pull pull;
    pull.instance_id = installed.id;
    pull.package_revision_id = "r2";
    pull.deployment_options = deployment();
    try {
        h.store()(std::move(pull), OperationsHarness::quietListener()).future.get();
    } catch (const std::exception&) {
        // Refused or undone: either way nothing behind the link may change.
    }
    EXPECT_EQ(bw::test::snapshot(theirs), behind);
    try {
        remove(h, installed.id);
    } catch (const std::exception&) {}
    EXPECT_EQ(bw::test::snapshot(theirs), behind);
    EXPECT_TRUE(fs::is_symlink(h.hostDir() / "Plug/sub"));
}

// A row whose record cannot say where its files lie (its environment is not UTF-8), with no change
// under way: its card says its record is damaged, not that a change was interrupted. Remove finds
// its files where its revision lies under its host (the one the card is shown with, where the
// record cannot name it) and takes every one holding the plug-in's bytes; where they cannot be
// found it says so and the row and the card stay, never "removed" with its files in place.
TEST_P(RemovalDeletesOnlyOurs, ARecordThatCannotSayWhereItsFilesLieStillHasThemFound) {
    struct Case {
        const char* name;
        const char* damage;  // ?1: the plug-in's id
        std::map<std::string, std::string> pageHost;
        const char* refused;  // part of the refusal's words; none when it is removed
        bool mend = false;    // installed over instead: the files found are those it replaces
        bool cut = false;     // the package service's answer for its revision breaks off
    };
    const std::string notUtf8 =
        "UPDATE installed_packages SET environment = CAST(REPLACE(CAST(environment AS TEXT), 'host_dir', "
        "'host_dir' || CAST(X'A3' AS TEXT)) AS BLOB) WHERE id = ?1";
    const std::string hostToo = notUtf8 + "; UPDATE installed_packages SET requirements = X'A300' WHERE id = ?1";
    const std::string revisionGone =
        notUtf8 + "; UPDATE installed_packages SET package_revision_id = 'gone' WHERE id = ?1";
    const std::map<std::string, std::string> shownWith{{"host.id", "H1"}, {"host.instance_id", "h1-shown"}};
    const Case cases[] = {
        {"environment not UTF-8", notUtf8.c_str(), {}, nullptr},
        {"its host too, the page's taken", hostToo.c_str(), shownWith, nullptr},
        {"its host too, none given", hostToo.c_str(), {}, "which host"},
        {"its revision not in the catalogue", revisionGone.c_str(), shownWith, "revision gone"},
        {"the catalogue's answer cut off", notUtf8.c_str(), {}, "could not be had", false, true},
        {"installed over", notUtf8.c_str(), {}, nullptr, true},
        {"its host too, installed over under the page's", hostToo.c_str(), shownWith, nullptr, true},
    };
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OperationsHarness h(base("unreadable-" + std::to_string(run++)));
        h.publish("r1", kPlugin);
        h.publish("s1", {{"sample-flat.txt", "s1"}}, zep::RevisionFormat::archive, "sample");
        const auto installed = install(h, "r1");
        h.store()(OperationsHarness::installRequest("s1", "sample"), OperationsHarness::quietListener()).future.get();
        bw::test::writeFile(h.hostDir() / "Plug/sub/b.js", "changed by the person");
        std::string sql = c.damage;
        for (std::size_t at; (at = sql.find("?1")) != std::string::npos;)
            sql.replace(at, 2, std::to_string(installed.id));
        bw::test::executeSql(h.database(), sql);
        h.reopenStore();
        if (c.cut) {
            bw::test::HttpAnswer cut = bw::test::httpAnswer(200, std::string(4096, '{'), "application/json");
            cut.drop = true;
            h.server().route("/cpp/zep/packages/pkg/r1", cut);
        }
        const Tree before = bw::test::snapshot(h.hostDir());

        const auto damaged = h.store().damagedPlugins();
        ASSERT_EQ(damaged.size(), 1u);
        EXPECT_TRUE(damaged[0].record_only);
        const auto card = zep::installedListJson(h.store().list(), damaged);
        std::string shown;
        for (const auto& entry : card)
            if (entry.at(0) == installed.id) shown = entry.at(1).at("damaged").dump();
        EXPECT_NE(shown.find("\"record_only\":true"), std::string::npos) << shown;
        EXPECT_EQ(shown.find("interrupted change"), std::string::npos) << shown;

        std::string refusal;
        nlohmann::json removed;
        try {
            if (c.mend) {
                zep::Pull pull;
                pull.instance_id = installed.id;
                pull.package_revision_id = "r1";
                pull.deployment_options = deployment();
                pull.requirements = c.pageHost;
                h.store()(std::move(pull), OperationsHarness::quietListener()).future.get();
            } else {
                removed = remove(h, installed.id, c.pageHost);
            }
        } catch (const std::exception& e) {
            refusal = e.what();
        }
        EXPECT_EQ(bw::test::readFile(h.hostDir() / "sample-flat.txt"), "s1");
        if (c.mend) {
            // Written where they lie, no copy beside them; the row and the card mended.
            EXPECT_EQ(refusal, "");
            Tree expected = OperationsHarness::treeOf(kPlugin);
            expected["sample-flat.txt"] = "f:s1";
            EXPECT_EQ(bw::test::snapshot(h.hostDir()), expected);
            EXPECT_TRUE(h.store().damagedPlugins().empty());
            h.reopenStore();
            EXPECT_TRUE(h.store().damagedPlugins().empty());
            continue;
        }
        if (c.refused) {
            EXPECT_EQ(bw::test::readFile(h.hostDir() / "Plug/sub/b.js"), "changed by the person");
            EXPECT_NE(refusal.find("cannot be found"), std::string::npos) << refusal;
            EXPECT_NE(refusal.find(c.refused), std::string::npos) << refusal;
            EXPECT_EQ(bw::test::snapshot(h.hostDir()), before);
            EXPECT_EQ(h.store().list().count(installed.id), 1u);
            EXPECT_EQ(h.store().damagedPlugins().size(), 1u);
            continue;
        }
        EXPECT_EQ(refusal, "");
        EXPECT_EQ(bw::test::readFile(h.hostDir() / "Plug/sub/b.js"), "changed by the person");
        EXPECT_FALSE(fs::exists(h.hostDir() / "Plug/a.js"));
        EXPECT_FALSE(fs::exists(h.hostDir() / "Presets/p.preset"));
        EXPECT_EQ(removed.value("left_files", nlohmann::json()),
                  nlohmann::json::array({(h.hostDir() / "Plug/sub/b.js").string()}))
            << removed;
        EXPECT_EQ(h.store().list().count(installed.id), 0u);
        EXPECT_TRUE(h.store().damagedPlugins().empty());
        // and the next start has nothing to tell
        bw::test::recoverAsANewStart(h);
        EXPECT_TRUE(h.store().damagedPlugins().empty());
        EXPECT_TRUE(h.store().intents().empty());
        EXPECT_EQ(h.leftoversText(), "");
    }
}

// An interrupted update whose record of the revision before it cannot be read, and of the one after
// it can: the mark keeps the readable half, so that a removal takes every file holding the bytes of
// either revision and names only the person's.
TEST_P(RemovalDeletesOnlyOurs, AChangeWithOneDamagedHalfLeavesNoneOfThePluginsBytes) {
    OperationsHarness h(base("half"));
    h.publish("r1", kPlugin);
    RevisionFiles next = kPlugin;
    next["Plug/a.js"] = "a of r2";
    next["Plug/sub/c.js"] = "c of r2";
    const auto r2 = h.publish("r2", next);
    const auto installed = install(h, "r1");
    bw::test::writeFile(h.hostDir() / "Presets/mine.preset", "my own preset");

    const zep::ChangeIntent intent =
        updateToR2(installed, [&](zep::InstalledPackageInstance& after) { after.manifest = r2.manifest; });
    h.store().recordIntent(intent);
    // The update got through its files; then its journals and the record of the revision before it were lost.
    for (const auto& [name, content] : next) bw::test::writeFile(h.hostDir() / name, content);
    bw::test::executeSql(h.database(), "UPDATE change_intents SET before = X'A300FF'");
    h.reopenStore();
    const auto intents = h.store().intents();
    ASSERT_EQ(intents.size(), 1u);
    EXPECT_NE(intents[0].unreadable, "");
    ASSERT_TRUE(intents[0].after);
    EXPECT_FALSE(intents[0].before);
    h.store().markDamaged(intents[0], "both journals cut");
    h.reopenStore();
    const auto marks = h.store().damagedPlugins();
    ASSERT_EQ(marks.size(), 1u);
    ASSERT_TRUE(marks[0].after);
    EXPECT_EQ(marks[0].after->package_revision_id, "r2");
    EXPECT_EQ(h.store().list().at(installed.id).package_revision_id, "r1") << "the row stays as it was";

    const nlohmann::json removed = remove(h, installed.id);
    for (const auto& [name, content] : next) EXPECT_FALSE(fs::exists(h.hostDir() / name)) << name;
    EXPECT_EQ(bw::test::readFile(h.hostDir() / "Presets/mine.preset"), "my own preset");
    EXPECT_EQ(removed.value("left_files", nlohmann::json()),
              nlohmann::json::array({(h.hostDir() / "Presets/mine.preset").string()}))
        << removed;
    EXPECT_TRUE(h.store().list().empty());
    EXPECT_TRUE(h.store().damagedPlugins().empty());
}

// A record that cannot name its host, removed with another host named by the page, where the same
// plug-in is installed too: those are the other one's files, byte for byte its revision's. Nothing
// there is taken; the removal says the files cannot be found, and the card stays.
TEST_P(RemovalDeletesOnlyOurs, AnotherHostNamedByThePageKeepsItsPlugin) {
    OperationsHarness h(base("other-host"));
    h.publish("r1", kPlugin);
    const auto installed = install(h, "r1");
    auto request = OperationsHarness::installRequest("r1");
    request.requirements = {{"host.id", "H2"}, {"host.instance_id", "h2"}};
    request.deployment_options = deployment();
    const auto twin = h.store()(std::move(request), OperationsHarness::quietListener()).future.get();
    const fs::path otherHost = h.base() / "host2";
    ASSERT_EQ(bw::test::readFile(otherHost / "Plug/a.js"), kPlugin.at("Plug/a.js"));
    bw::test::executeSql(h.database(),
                         "UPDATE installed_packages SET requirements = X'A300', environment = X'A300' "
                         "WHERE id = " +
                             std::to_string(installed.id));
    h.reopenStore();
    const Tree theirs = bw::test::snapshot(otherHost);
    const Tree mine = bw::test::snapshot(h.hostDir());

    std::string refusal;
    try {
        remove(h, installed.id, {{"host.id", "H2"}, {"host.instance_id", "h2"}});
    } catch (const std::exception& e) {
        refusal = e.what();
    }
    EXPECT_EQ(bw::test::snapshot(otherHost), theirs);
    EXPECT_EQ(bw::test::snapshot(h.hostDir()), mine);
    EXPECT_NE(refusal.find("cannot be found"), std::string::npos) << refusal;
    EXPECT_EQ(h.store().list().count(installed.id), 1u);
    EXPECT_EQ(h.store().list().count(twin.id), 1u);
    EXPECT_EQ(h.store().damagedPlugins().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Modes, RemovalDeletesOnlyOurs,
                         ::testing::Values(zep::DeploymentMode::direct, zep::DeploymentMode::service),
                         [](const ::testing::TestParamInfo<zep::DeploymentMode>& info) {
                             return std::string(info.param == zep::DeploymentMode::service ? "Service" : "Direct");
                         });

// The mark's record of what lay there before, damaged in the database: the list still loads with
// the card, and neither Remove nor the mending takes a file that record may have named.
struct DamagedPriorCase {
    const char* name;
    const char* sql;
};

class DamagedPriorRecord : public ::testing::TestWithParam<DamagedPriorCase> {};

TEST_P(DamagedPriorRecord, NeitherBreaksTheListNorLeadsToADeletion) {
    for (const bool mend : {false, true}) {
        SCOPED_TRACE(mend ? "mend" : "remove");
        OperationsHarness h;
        h.publish("r1", kPlugin);
        const auto installed =
            h.store()(OperationsHarness::installRequest("r1"), OperationsHarness::quietListener()).future.get();
        bw::test::writeFile(h.hostDir() / "Presets/q.preset", "a preset both have");
        const zep::ChangeIntent intent = updateToR2(installed, [](zep::InstalledPackageInstance& after) {
            after.manifest.files[zep::PatternSingular("${host_dir}/Presets/q.preset")] = {
                {}, sha256("a preset both have"), 18};
        });
        h.store().markDamaged(h.store().recordIntent(intent), "both journals cut");
        bw::test::executeSql(h.database(), GetParam().sql);
        h.reopenStore();

        const auto marks = h.store().damagedPlugins();
        ASSERT_EQ(marks.size(), 1u);
        EXPECT_NO_THROW((void)zep::installedListJson(h.store().list(), marks).dump());
        if (mend) {
            zep::Pull pull;
            pull.instance_id = installed.id;
            pull.package_revision_id = "r1";
            h.store()(std::move(pull), OperationsHarness::quietListener()).future.get();
        } else {
            zep::Remove remove;
            remove.instance_id = installed.id;
            h.store()(std::move(remove), OperationsHarness::quietListener()).future.get();
        }
        EXPECT_EQ(bw::test::readFile(h.hostDir() / "Presets/q.preset"), "a preset both have");
        for (const auto& [name, content] : kPlugin) EXPECT_EQ(fs::exists(h.hostDir() / name), mend) << name;
        EXPECT_TRUE(h.store().damagedPlugins().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedPriorRecord,
    ::testing::Values(DamagedPriorCase{"Garbage", "UPDATE damaged_instances SET prior = X'A300FF5B7B'"},
                      DamagedPriorCase{"Truncated", "UPDATE damaged_instances SET prior = substr(prior, 1, 30)"},
                      DamagedPriorCase{"NotAList", "UPDATE damaged_instances SET prior = CAST('{\"a\":1}' AS BLOB)"},
                      DamagedPriorCase{"PathNotHex",
                                       "UPDATE damaged_instances SET prior = CAST(replace(CAST(prior AS TEXT), "
                                       "'\"path\":\"', '\"path\":\"zz') AS BLOB)"}),
    [](const ::testing::TestParamInfo<DamagedPriorCase>& info) { return std::string(info.param.name); });

// The same record damaged in a change's intent: the change's own records still read, the folder
// is not taken as "before" without it, and the mark made of it leaves the person's file.
TEST(DamagedPriorRecordOfAChange, KeepsItsRecordsAndTakesNothingOfThePersons) {
    OperationsHarness h;
    h.publish("r1", kPlugin);
    const auto installed =
        h.store()(OperationsHarness::installRequest("r1"), OperationsHarness::quietListener()).future.get();
    bw::test::writeFile(h.hostDir() / "Presets/q.preset", "a preset both have");
    const zep::ChangeIntent intent = updateToR2(installed, [](zep::InstalledPackageInstance& after) {
        after.manifest.files[zep::PatternSingular("${host_dir}/Presets/q.preset")] = {
            {}, sha256("a preset both have"), 18};
        // r2 also changes a file of r1: the folder, still r1's, is not r2.
        after.manifest.files[zep::PatternSingular("${host_dir}/Plug/a.js")] = {{}, sha256("a of r2"), 7};
    });
    h.store().recordIntent(intent);
    bw::test::executeSql(h.database(), "UPDATE change_intents SET prior = X'A300FF5B7B'");
    h.reopenStore();

    const auto intents = h.store().intents();
    ASSERT_EQ(intents.size(), 1u);
    EXPECT_EQ(intents[0].unreadable, "");
    ASSERT_TRUE(intents[0].before && intents[0].after);
    const zep::PriorRecord* prior = intents[0].prior ? &*intents[0].prior : nullptr;
    EXPECT_EQ(zep::settledSide(intents[0].before, intents[0].after, prior), std::nullopt);
    h.store().markDamaged(intents[0], "both journals cut");
    EXPECT_NO_THROW((void)zep::installedListJson(h.store().list(), h.store().damagedPlugins()).dump());
    zep::Remove remove;
    remove.instance_id = installed.id;
    h.store()(std::move(remove), OperationsHarness::quietListener()).future.get();
    EXPECT_EQ(bw::test::readFile(h.hostDir() / "Presets/q.preset"), "a preset both have");
    for (const auto& [name, content] : kPlugin) EXPECT_FALSE(fs::exists(h.hostDir() / name)) << name;
    EXPECT_TRUE(h.store().list().empty());
}

}  // namespace
