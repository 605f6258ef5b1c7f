// A plug-in that an interrupted update left between two revisions: installing the revision the
// person picks over it, or removing it, changes only the files the two recorded revisions name,
// never another plug-in's or the person's, and the mark goes only when the folder is verified.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "OperationsHarness.h"
#include "RealDeploymentService.h"
#include "bmcore/zep/store/PackageStore.h"
#include "bmcore/zep/store/ResultJson.h"
#include "support/TestSupport.h"
#include "support/TreeSnapshot.h"

namespace {

namespace fs = std::filesystem;
namespace zep = bw::bm::zep;
using bw::test::OperationsHarness;
using bw::test::RevisionFiles;
using bw::test::Tree;

struct Layout {
    const char* name;
    RevisionFiles before;  // r1, the row's revision
    RevisionFiles after;   // r2, half written when the update stopped
    RevisionFiles other;   // another plug-in of the same host folder
    RevisionFiles mine;    // the person's own files, below the host folder
    // Symbolic links below the host folder, to the person's files or folders in "outside".
    std::vector<std::pair<std::string, std::string>> links;
    RevisionFiles outside;  // the person's files beside the host folder
    // Installing r2 over it cannot work (it would write through a link): refused, mark kept.
    bool afterRefused = false;
    // A path the records name that stays taken (by the person's link): the change says so, and the
    // mark stays.
    const char* leftTaken = nullptr;
    bool alsoThroughTheService = false;  // root's deployments, where a wrong removal costs most
};

const std::vector<Layout>& layouts() {
    static const std::vector<Layout> all = {
        {"OwnFolder",
         {{"Plug/a.txt", "a1"}, {"Plug/sub/b.txt", "b1"}, {"Plug/only-one.txt", "o1"}},
         {{"Plug/a.txt", "a2"}, {"Plug/sub/b.txt", "b1"}, {"Plug/new/c.txt", "c2"}},
         {},
         {{"elsewhere.txt", "mine"}},
         {},
         {},
         false,
         nullptr},
        {"FlatBesideOthers",
         {{"flat-a.txt", "a1"}, {"flat-b.txt", "b1"}},
         {{"flat-a.txt", "a2"}, {"flat-c.txt", "c2"}},
         {{"Sample/sample.txt", "s1"}, {"sample-flat.txt", "s1"}},
         {{"my-notes.txt", "notes"}, {"Presets/mine.preset", "preset"}, {"Host Tools/host-tools.txt", "tools"}},
         {},
         {},
         false,
         nullptr,
         true},
        {"SiblingFolders",
         {{"Foo/a.txt", "a1"}, {"Presets/foo.preset", "p1"}},
         {{"Foo/a.txt", "a2"}, {"Foo/b.txt", "b2"}, {"Presets/foo-two.preset", "p2"}},
         {{"Presets/other.preset", "other"}},
         {{"Presets/mine.preset", "preset"}, {"Foo.txt", "not Foo's"}},
         {},
         {},
         false,
         nullptr},
        {"Nested",
         {{"A/B/C/deep.txt", "d1"}, {"A/top.txt", "t1"}},
         {{"A/B/C/deep.txt", "d2"}, {"A/B/C/D/deeper.txt", "e2"}},
         {},
         {{"A/B/mine.txt", "mine"}, {"A/B/C/mine-too.txt", "mine too"}},
         {},
         {},
         false,
         nullptr},
        {"LinkAtRecordedPath",
         {{"Plug/a.txt", "a1"}, {"Plug/b.txt", "b1"}},
         {{"Plug/a.txt", "a2"}, {"Plug/c.txt", "c2"}, {"Plug/sub/d.txt", "d2"}},
         {},
         {},
         {{"Plug/c.txt", "mine.txt"}, {"Plug/sub", "folder"}},
         {{"mine.txt", "c of mine"}, {"folder/d.txt", "d of mine"}},
         true,
         "Plug/c.txt",
         true},
    };
    return all;
}

enum class Action { mendToBefore, mendToAfter, remove };

struct Case {
    const Layout* layout;
    Action action;
    zep::DeploymentMode mode;
    bool commitBegun = false;  // marked after its row was written: the row is r2
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.layout->name; }

std::string caseName(const ::testing::TestParamInfo<Case>& info) {
    const char* action = info.param.action == Action::mendToBefore  ? "MendToBefore"
                         : info.param.action == Action::mendToAfter ? "MendToAfter"
                                                                    : "Remove";
    return std::string(info.param.layout->name) + action +
           (info.param.mode == zep::DeploymentMode::service ? "Service" : "Direct") +
           (info.param.commitBegun ? "CommitBegun" : "");
}

std::vector<Case> allCases() {
    std::vector<Case> cases;
    for (const Layout& layout : layouts())
        for (const Action action : {Action::mendToBefore, Action::mendToAfter, Action::remove})
            for (const auto mode : {zep::DeploymentMode::direct, zep::DeploymentMode::service})
                if (mode == zep::DeploymentMode::direct || layout.alsoThroughTheService)
                    cases.push_back({&layout, action, mode});
    // A mark whose change had begun its commit keeps the new row; the mending starts from there.
    for (const Layout& layout : layouts())
        for (const Action action : {Action::mendToBefore, Action::mendToAfter, Action::remove})
            cases.push_back({&layout, action, zep::DeploymentMode::direct, true});
    return cases;
}

// The entries of `tree` at the paths no revision of the marked plug-in names.
Tree notThePlugins(const Tree& tree, const Layout& layout) {
    Tree kept;
    for (const auto& [name, value] : tree) {
        if (value == "d" || layout.before.count(name) || layout.after.count(name)) continue;
        kept[name] = value;
    }
    return kept;
}

// The record an update of `instance` from r1 to r2 leaves when it stops with both journals lost.
void markUpdateInterrupted(OperationsHarness& h, const zep::InstalledPackageInstance& instance,
                           const bw::test::TestRevision&, const bw::test::TestRevision& to, bool commitBegun = false) {
    zep::ChangeIntent intent;
    intent.transaction_id = 5;
    intent.instance_id = instance.id;
    intent.before = instance;
    intent.after = instance;
    intent.after->package_revision_id = to.id;
    intent.after->manifest = to.manifest;
    if (commitBegun) intent.phase = zep::ChangeIntent::Phase::commit;
    h.store().markDamaged(h.store().recordIntent(intent), "both journals cut");
    ASSERT_EQ(h.store().list().at(instance.id).package_revision_id, commitBegun ? to.id : instance.package_revision_id);
}

class MarkedPluginLayouts : public ::testing::TestWithParam<Case> {};

TEST_P(MarkedPluginLayouts, OnlyTheRecordedFilesChangeAndTheMarkGoesOnlyWhenVerified) {
    const Layout& layout = *GetParam().layout;
    const bool service = GetParam().mode == zep::DeploymentMode::service;
    if (service) bw::test::registerRealDeploymentService();
    OperationsHarness h(service ? bw::test::realServiceDeployBase("marked") : bw::test::makeTempDir("marked"));
    fs::create_directories(h.base() / "logs");
    zep::DeploymentModificationOptions deployment;
    deployment.mode = GetParam().mode;
    deployment.allow_create_destination_dirs = true;

    const auto r1 = h.publish("r1", layout.before);
    const auto r2 = h.publish("r2", layout.after);
    auto install = OperationsHarness::installRequest("r1");
    install.deployment_options = deployment;
    const auto marked = h.store()(std::move(install), OperationsHarness::quietListener()).future.get();
    if (!layout.other.empty()) {
        h.publish("s1", layout.other, zep::RevisionFormat::archive, "sample");
        auto other = OperationsHarness::installRequest("s1", "sample");
        other.deployment_options = deployment;
        h.store()(std::move(other), OperationsHarness::quietListener()).future.get();
    }
    for (const auto& [name, content] : layout.mine) bw::test::writeFile(h.hostDir() / name, content);
    const fs::path outside = h.base() / "outside";
    fs::create_directories(outside);
    for (const auto& [name, content] : layout.outside) bw::test::writeFile(outside / name, content);

    // Where the update stopped: the first half of r2's files written, one file of r1 gone.
    std::size_t index = 0;
    for (const auto& [name, content] : layout.after) {
        if (index++ * 2 >= layout.after.size()) break;
        bool linked = false;
        for (const auto& [link, target] : layout.links) linked = linked || name.rfind(link, 0) == 0;
        if (!linked) bw::test::writeFile(h.hostDir() / name, content);
    }
    for (const auto& [name, content] : layout.before)
        if (!layout.after.count(name)) {
            fs::remove(h.hostDir() / name);
            break;
        }
    for (const auto& [link, target] : layout.links) {
        fs::remove_all(h.hostDir() / link);
        fs::create_directories((h.hostDir() / link).parent_path());
        fs::create_symlink(outside / target, h.hostDir() / link);
    }
    markUpdateInterrupted(h, marked, r1, r2, GetParam().commitBegun);
    ASSERT_EQ(h.store().damagedPlugins().size(), 1u);

    const Tree hostBefore = bw::test::snapshot(h.hostDir());
    const Tree outsideBefore = bw::test::snapshot(outside);

    const Action action = GetParam().action;
    const RevisionFiles* chosen = action == Action::mendToBefore  ? &layout.before
                                  : action == Action::mendToAfter ? &layout.after
                                                                  : nullptr;
    const bool refused = action == Action::mendToAfter && layout.afterRefused;
    const bool settles = !refused && layout.leftTaken == nullptr;
    try {
        if (chosen) {
            zep::Pull pull;
            pull.instance_id = marked.id;
            pull.package_revision_id = chosen == &layout.before ? "r1" : "r2";
            pull.deployment_options = deployment;
            h.store()(std::move(pull), OperationsHarness::quietListener()).future.get();
        } else {
            zep::Remove remove;
            remove.instance_id = marked.id;
            remove.deployment_options = deployment;
            h.store()(std::move(remove), OperationsHarness::quietListener()).future.get();
        }
        EXPECT_TRUE(settles) << "the change did not say that the plug-in is still damaged";
    } catch (const std::exception& e) {
        EXPECT_FALSE(settles) << e.what();
        if (!refused) EXPECT_NE(std::string(e.what()).find(layout.leftTaken), std::string::npos) << e.what();
    }

    // Nobody else's file changed, byte for byte, inside the host folder and beyond its links.
    EXPECT_EQ(notThePlugins(bw::test::snapshot(h.hostDir()), layout), notThePlugins(hostBefore, layout));
    EXPECT_EQ(bw::test::snapshot(outside), outsideBefore);

    if (refused) {
        EXPECT_EQ(bw::test::snapshot(h.hostDir()), hostBefore);
        EXPECT_EQ(h.store().damagedPlugins().size(), 1u);
        return;
    }
    // The recorded paths hold exactly the chosen revision (nothing for a removal); a link there is
    // the person's and stays.
    std::set<std::string> recorded;
    for (const auto& [name, content] : layout.before) recorded.insert(name);
    for (const auto& [name, content] : layout.after) recorded.insert(name);
    for (const std::string& name : recorded) {
        const fs::path path = h.hostDir() / name;
        if (chosen && chosen->count(name)) {
            EXPECT_EQ(bw::test::readFile(path), chosen->at(name)) << name;
            continue;
        }
        std::error_code ec;
        bool throughLink = false;
        for (const auto& [link, target] : layout.links) throughLink = throughLink || name.rfind(link, 0) == 0;
        if (!throughLink) EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(path, ec))) << name;
    }
    for (const auto& [link, target] : layout.links) EXPECT_TRUE(fs::is_symlink(h.hostDir() / link)) << link;
    if (settles) {
        EXPECT_TRUE(h.store().damagedPlugins().empty());
        EXPECT_EQ(h.store().list().count(marked.id), action == Action::remove ? 0u : 1u);
    } else {
        // Still marked, and still listed, so that its card offers the mending.
        EXPECT_EQ(h.store().damagedPlugins().size(), 1u);
        EXPECT_EQ(h.store().list().count(marked.id), 1u);
    }
    EXPECT_EQ(h.leftoversText(), "");
}

INSTANTIATE_TEST_SUITE_P(Layouts, MarkedPluginLayouts, ::testing::ValuesIn(allCases()), caseName);

// The mark belongs to the plug-in, not to its folder: another plug-in of the same folder is
// removed and installed again, and the marked one's files and mark stay as they were.
TEST(MarkedPlugin, AnotherPluginOfTheSameFolderLeavesItsFilesAndMark) {
    OperationsHarness h;
    const RevisionFiles one{{"flat-a.txt", "a1"}, {"flat-b.txt", "b1"}};
    const RevisionFiles two{{"flat-a.txt", "a2"}, {"flat-c.txt", "c2"}};
    const auto r1 = h.publish("r1", one);
    const auto r2 = h.publish("r2", two);
    h.publish("s1", {{"sample-flat.txt", "s1"}}, zep::RevisionFormat::archive, "sample");
    const auto marked =
        h.store()(OperationsHarness::installRequest("r1"), OperationsHarness::quietListener()).future.get();
    const auto other =
        h.store()(OperationsHarness::installRequest("s1", "sample"), OperationsHarness::quietListener()).future.get();
    bw::test::writeFile(h.hostDir() / "flat-c.txt", "c2");
    markUpdateInterrupted(h, marked, r1, r2);
    ASSERT_EQ(h.store().damagedPlugins().size(), 1u);
    Tree left = bw::test::snapshot(h.hostDir());
    left.erase("sample-flat.txt");

    zep::Remove remove;
    remove.instance_id = other.id;
    h.store()(std::move(remove), OperationsHarness::quietListener()).future.get();
    EXPECT_EQ(bw::test::snapshot(h.hostDir()), left);
    EXPECT_EQ(h.store().damagedPlugins().size(), 1u);

    h.store()(OperationsHarness::installRequest("s1", "sample"), OperationsHarness::quietListener()).future.get();
    left["sample-flat.txt"] = "f:s1";
    EXPECT_EQ(bw::test::snapshot(h.hostDir()), left);
    EXPECT_EQ(h.store().damagedPlugins().size(), 1u);
}

// A mark carried over from an older version records no revision: a change over it takes the files
// of the row's revision only (never the person's or another plug-in's, never a file nobody
// recorded), and its mark goes once none of them is left, or the folder holds exactly the revision
// picked.
TEST(MarkedPlugin, AMarkThatRecordsNoRevisionIsMendedByItsRowsRevision) {
    struct Case {
        const char* name;
        bool remove;
        bool linkAtRowPath;  // the person's link where the row's revision has a file
    };
    const Case cases[] = {
        {"remove", true, false},
        {"mend", false, false},
        {"remove with a link", true, true},
        {"mend with a link", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OperationsHarness h;
        h.publish("r1", {{"flat-a.txt", "a1"}, {"flat-b.txt", "b1"}});
        h.publish("s1", {{"sample-flat.txt", "s1"}}, zep::RevisionFormat::archive, "sample");
        const auto marked =
            h.store()(OperationsHarness::installRequest("r1"), OperationsHarness::quietListener()).future.get();
        h.store()(OperationsHarness::installRequest("s1", "sample"), OperationsHarness::quietListener()).future.get();
        // What the interrupted change left: a file of another revision, which nothing records.
        bw::test::writeFile(h.hostDir() / "flat-a.txt", "a2");
        bw::test::writeFile(h.hostDir() / "flat-c.txt", "c2");
        bw::test::writeFile(h.hostDir() / "my-notes.txt", "notes");
        const fs::path outside = h.base() / "outside";
        bw::test::writeFile(outside / "mine.txt", "mine");
        if (c.linkAtRowPath) {
            fs::remove(h.hostDir() / "flat-b.txt");
            fs::create_symlink(outside / "mine.txt", h.hostDir() / "flat-b.txt");
        }
        {
            sqlite3* db = nullptr;
            ASSERT_EQ(sqlite3_open(h.database().c_str(), &db), SQLITE_OK);
            const std::string insert =
                "INSERT INTO damaged_instances (instance_id, package_id, display_name, folders, before, after, "
                "reason) VALUES (" +
                std::to_string(marked.id) + ", 'plug', '', CAST('[\"" + h.hostDir().string() +
                "\"]' AS BLOB), NULL, NULL, 'cut in its update')";
            EXPECT_EQ(sqlite3_exec(db, insert.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
            sqlite3_close(db);
        }
        ASSERT_EQ(h.store().damagedPlugins().size(), 1u);
        ASSERT_FALSE(h.store().damagedPlugins()[0].before);

        bool failed = false;
        try {
            if (c.remove) {
                zep::Remove remove;
                remove.instance_id = marked.id;
                h.store()(std::move(remove), OperationsHarness::quietListener()).future.get();
            } else {
                zep::Pull pull;
                pull.instance_id = marked.id;
                pull.package_revision_id = "r1";
                h.store()(std::move(pull), OperationsHarness::quietListener()).future.get();
            }
        } catch (const std::exception& e) {
            failed = true;
            if (c.linkAtRowPath) EXPECT_NE(std::string(e.what()).find("flat-b.txt"), std::string::npos) << e.what();
        }
        EXPECT_EQ(failed, c.linkAtRowPath);
        // Nobody else's file changed, nor the one no record names.
        EXPECT_EQ(bw::test::readFile(h.hostDir() / "flat-c.txt"), "c2");
        EXPECT_EQ(bw::test::readFile(h.hostDir() / "my-notes.txt"), "notes");
        EXPECT_EQ(bw::test::readFile(h.hostDir() / "sample-flat.txt"), "s1");
        EXPECT_EQ(bw::test::readFile(outside / "mine.txt"), "mine");
        if (c.linkAtRowPath) EXPECT_TRUE(fs::is_symlink(h.hostDir() / "flat-b.txt"));
        if (c.remove) {
            // Bytes no record gives it: not known to be the plug-in's, so left.
            EXPECT_EQ(bw::test::readFile(h.hostDir() / "flat-a.txt"), "a2");
        } else {
            // A revision that would be written through the link is refused whole.
            EXPECT_EQ(bw::test::readFile(h.hostDir() / "flat-a.txt"), c.linkAtRowPath ? "a2" : "a1");
        }
        if (c.linkAtRowPath) {
            // Still told, and still listed, so that its card offers the mending again, with the
            // revision whose files are known to be its own.
            EXPECT_EQ(h.store().damagedPlugins().size(), 1u);
            const auto listed = zep::installedListJson(h.store().list(), h.store().damagedPlugins());
            ASSERT_EQ(listed.at(0).at(0), marked.id);
            EXPECT_EQ(listed.at(0).at(1).at("damaged").at("revisions"), nlohmann::json::array({"r1"}));
        } else {
            EXPECT_TRUE(h.store().damagedPlugins().empty());
            EXPECT_EQ(h.store().list().count(marked.id), c.remove ? 0u : 1u);
            if (!c.remove) EXPECT_EQ(bw::test::readFile(h.hostDir() / "flat-b.txt"), "b1");
        }
    }
}

// A change over a marked plug-in that ends neither way (cut short, its undo incomplete) marks it
// again: every revision recorded of it so far stays recorded beside the change's own, so that the
// files of none of them become files nobody records. A removal of it that went forward keeps its
// row while the mark stays, so that its card still offers the mending.
TEST(MarkedPlugin, AChangeOverAMarkedPluginThatEndsNeitherWayKeepsEveryRecordedRevision) {
    struct Case {
        const char* name;
        const char* chosen;  // the revision the change was writing; none for a removal
    };
    const Case cases[] = {{"mend to the row's revision", "r1"},
                          {"mend to the other recorded one", "r2"},
                          {"mend to a third", "r3"},
                          {"removal", nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OperationsHarness h;
        const auto r1 = h.publish("r1", {{"Plug/a.txt", "a1"}, {"Plug/b.txt", "b1"}});
        const auto r2 = h.publish("r2", {{"Plug/a.txt", "a2"}, {"Plug/c.txt", "c2"}});
        const auto r3 = h.publish("r3", {{"Plug/d.txt", "d3"}});
        const auto marked =
            h.store()(OperationsHarness::installRequest("r1"), OperationsHarness::quietListener()).future.get();
        markUpdateInterrupted(h, marked, r1, r2);

        zep::ChangeIntent over;
        over.transaction_id = 6;
        over.instance_id = marked.id;
        over.before = h.store().list().at(marked.id);
        if (c.chosen != nullptr) {
            const auto& revision = std::string(c.chosen) == "r1" ? r1 : std::string(c.chosen) == "r2" ? r2 : r3;
            over.after = over.before;
            over.after->package_revision_id = revision.id;
            over.after->manifest = revision.manifest;
        }
        over = h.store().recordIntent(over);
        h.store().markDamaged(over, "cut again");

        const auto marks = h.store().damagedPlugins();
        ASSERT_EQ(marks.size(), 1u);
        std::set<std::string> recorded{h.store().list().at(marked.id).package_revision_id};
        for (const auto* side : {&marks[0].before, &marks[0].after})
            if (*side) recorded.insert((*side)->package_revision_id);
        std::set<std::string> expected{"r1", "r2"};
        if (c.chosen != nullptr) expected.insert(c.chosen);
        EXPECT_EQ(recorded, expected);
        EXPECT_EQ(marks[0].folders, std::vector<fs::path>{h.hostDir() / "Plug"});

        if (c.chosen == nullptr) {
            // The removal's files all went, yet files the mark names may be left: the row stays.
            zep::ChangeIntent removal;
            removal.transaction_id = 7;
            removal.instance_id = marked.id;
            removal.before = h.store().list().at(marked.id);
            h.store().settleIntent(h.store().recordIntent(removal), zep::PackageStore::IntentSide::after);
            EXPECT_EQ(h.store().list().count(marked.id), 1u);
            EXPECT_EQ(h.store().damagedPlugins().size(), 1u);
        }
    }
}

}  // namespace
