// Building and compacting deployment plans from manifests over a temporary tree.
#include "bmcore/zep/deploy/DeploymentPlan.h"
#include "bmcore/zep/deploy/FolderCheck.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using bw::bm::zep::DeploymentPlan;
using bw::bm::zep::FileOwner;
using bw::bm::zep::FilePermissions;
using bw::bm::zep::InstallationEnvironment;
using bw::bm::zep::Manifest;
using bw::bm::zep::PatternSingular;

namespace {

using Plan = DeploymentPlan;

// "<kind index>:<path relative to root>" for each step, in map order.
std::vector<std::string> planKinds(const Plan& plan, const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& [path, queue] : plan.steps) {
        // A path whose steps cancelled out keeps an empty queue and prints nothing.
        for (const auto& step : queue) {
            // The index is the position in the Operation variant: 0 to 2 add, modify or remove a
            // file, 3 to 5 do the same for a folder. A nonzero order is appended, so removing
            // src/moved.txt in pass 1 prints as "2:src/moved.txt@1".
            out.push_back(std::to_string(step.operation.index()) + ":" + path.lexically_relative(root).string() +
                          (step.order != 0 ? "@" + std::to_string(step.order) : ""));
        }
    }
    return out;
}

InstallationEnvironment planEnv(const fs::path& root) {
    InstallationEnvironment env;
    env.variables["app"].value = (root / "app").string();
    return env;
}

Manifest planManifest(const std::vector<std::string>& dirs, const std::vector<std::string>& files) {
    Manifest m;
    for (const auto& d : dirs) m.directories[PatternSingular(d)] = FilePermissions{FileOwner::user, 0750};
    // The hash is a label made from the pattern, not a digest: "${app}/b.txt" gets
    // "h-${app}/b.txt", so a test can tell which entry a step's hash came from.
    for (const auto& f : files) m.files[PatternSingular(f)] = Manifest::FileEntry{{FileOwner::user, 0644}, "h-" + f, 1};
    return m;
}

Plan::Step planStep(const fs::path& p, Plan::Operation op, int order = 0) {
    Plan::Step s;
    s.path = p;
    s.operation = std::move(op);
    s.order = order;
    return s;
}

}  // namespace

TEST(DeploymentPlan, AccessorsByKind) {
    const std::vector<std::pair<Plan::Operation, std::pair<bool, Plan::Action>>> table = {
        {Plan::AddFile{}, {true, Plan::Action::Add}},
        {Plan::ModifyFile{}, {true, Plan::Action::Modify}},
        {Plan::RemoveFile{}, {true, Plan::Action::Remove}},
        {Plan::AddDirectory{}, {false, Plan::Action::Add}},
        {Plan::ModifyDirectory{}, {false, Plan::Action::Modify}},
        {Plan::RemoveDirectory{}, {false, Plan::Action::Remove}},
    };
    for (const auto& [op, expected] : table) {
        const Plan::Step s = planStep("/x", op);
        SCOPED_TRACE(op.index());
        EXPECT_EQ(s.isFile(), expected.first);
        EXPECT_EQ(s.action(), expected.second);
        const bool hasSource = op.index() <= 1;
        if (hasSource) {
            EXPECT_NO_THROW(s.source());
        } else {
            EXPECT_EQ(bw::test::failureOf([&] { s.source(); }), "File args doesnt include source.");
        }
        // RemoveFile can hold permissions, as the update case in the next test shows, but they
        // belong to the file being removed, so permissions() refuses for both removals.
        if (s.action() == Plan::Action::Remove) {
            EXPECT_EQ(bw::test::failureOf([&] { s.permissions(); }), "File args doesnt include permissions.");
        } else {
            EXPECT_NO_THROW(s.permissions());
        }
    }
}

// Each case queues two steps at one path and names the variant indices left after compaction. A
// removal followed by an add of the same kind becomes a modify, an add followed by its removal
// cancels, two equal removals collapse into one, and two folder adds become a folder modify. Adds
// of different kinds throw. A removal followed by an add of the other kind stays as two steps in
// that order, since the old entry must go before the new one can take its path.
TEST(DeploymentPlan, CheckConflictsTable) {
    const fs::path p = "/t/p";
    const FilePermissions oldPerm{FileOwner::root, 0600}, newPerm{FileOwner::user, 0644};
    struct Case {
        const char* name;
        std::vector<Plan::Operation> in;
        std::vector<std::size_t> outKinds;  // empty with throws=false: the queue is emptied
        bool throws = false;
    };
    const std::vector<Case> cases = {
        {"update",
         {Plan::RemoveFile{oldPerm, "old"}, Plan::AddFile{Plan::FilesystemSource{"/s"}, newPerm, "new"}},
         {1}},
        {"add then remove", {Plan::AddFile{}, Plan::RemoveFile{}}, {}},
        {"folder removed and added", {Plan::RemoveDirectory{}, Plan::AddDirectory{newPerm}}, {4}},
        {"folder add then file add", {Plan::AddDirectory{}, Plan::AddFile{}}, {}, true},
        {"file add then folder add", {Plan::AddFile{}, Plan::AddDirectory{}}, {}, true},
        {"two file removals", {Plan::RemoveFile{}, Plan::RemoveFile{}}, {2}},
        {"two folder removals", {Plan::RemoveDirectory{}, Plan::RemoveDirectory{}}, {5}},
        {"folder add then remove", {Plan::AddDirectory{}, Plan::RemoveDirectory{}}, {}},
        {"folder removed then file added", {Plan::RemoveDirectory{}, Plan::AddFile{}}, {5, 0}},
        {"file removed then folder added", {Plan::RemoveFile{}, Plan::AddDirectory{}}, {2, 3}},
        {"two folder adds", {Plan::AddDirectory{oldPerm}, Plan::AddDirectory{newPerm}}, {4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Plan plan;
        for (const auto& op : c.in) plan.addStep(planStep(p, op));
        if (c.throws) {
            EXPECT_EQ(bw::test::failureOf([&] { plan.checkConflicts(); }),
                      "Deployment plan conflict, operation cannot overlap modification.");
            EXPECT_EQ(plan.steps.at(p).size(), c.in.size());  // the failing queue is left unchanged
            continue;
        }
        plan.checkConflicts();
        std::vector<std::size_t> kinds;
        // at() throws for an absent key, so the cancelling cases also require that the path stays
        // in the map with an empty queue.
        for (const auto& s : plan.steps.at(p)) kinds.push_back(s.operation.index());
        EXPECT_EQ(kinds, c.outKinds);
    }
    // The update carries the new source, permissions and hash and the old ones.
    Plan plan;
    plan.addStep(planStep(p, Plan::RemoveFile{oldPerm, "old"}));
    plan.addStep(planStep(p, Plan::AddFile{Plan::FilesystemSource{"/s"}, newPerm, "new"}));
    plan.checkConflicts();
    const auto& m = std::get<Plan::ModifyFile>(plan.steps.at(p).front().operation);
    EXPECT_EQ(std::get<Plan::FilesystemSource>(m.source).path, fs::path("/s"));
    EXPECT_EQ(m.permissions, newPerm);
    EXPECT_EQ(m.hash, "new");
    EXPECT_EQ(m.previousPermissions, oldPerm);
    EXPECT_EQ(m.previousHash, "old");
    // The folder pair keeps the new folder's permissions.
    Plan folders;
    folders.addStep(planStep(p, Plan::RemoveDirectory{}));
    folders.addStep(planStep(p, Plan::AddDirectory{newPerm}));
    folders.checkConflicts();
    EXPECT_EQ(folders.steps.at(p).front().permissions(), newPerm);
}

TEST(DeploymentPlan, BuildersAddMissingParentsOnceAndCallPreAccessOncePerBuilder) {
    const fs::path root = bw::test::makeTempDir("plan");
    // app/present exists and app/new does not, so only the latter needs folder steps. The manifest
    // below lists no folders; those steps come from the files' parents.
    fs::create_directories(root / "app" / "present");
    std::vector<std::set<fs::path>> calls;
    Plan plan([&](std::set<fs::path> s) { calls.push_back(std::move(s)); });
    const Manifest m = planManifest({}, {"${app}/new/deep/a.txt", "${app}/new/deep/b.txt", "${app}/present/c.txt"});
    // The test never writes the archive, so building the plan may name it but cannot depend on
    // reading it.
    plan.addArchive(planEnv(root), m, root / "download.tar.xz");
    EXPECT_EQ(planKinds(plan, root), (std::vector<std::string>{"3:app/new", "3:app/new/deep", "0:app/new/deep/a.txt",
                                                               "0:app/new/deep/b.txt", "0:app/present/c.txt"}));
    ASSERT_EQ(calls.size(), 1u);
    // The callback gets the files' direct parents, existing or not; app/new is not in the set
    // although the plan creates it.
    EXPECT_EQ(calls[0], (std::set<fs::path>{root / "app/new/deep", root / "app/present"}));
    // Both archive steps share one archive source naming the download.
    const auto& a = std::get<Plan::ArchiveEntrySource>(plan.steps.at(root / "app/new/deep/a.txt").front().source());
    const auto& b = std::get<Plan::ArchiveEntrySource>(plan.steps.at(root / "app/new/deep/b.txt").front().source());
    EXPECT_EQ(a.archive, b.archive);
    EXPECT_EQ(a.archive->path, root / "download.tar.xz");
    EXPECT_EQ(a.pattern.text(), "${app}/new/deep/a.txt");
    EXPECT_EQ(plan.steps.at(root / "app/new/deep/a.txt").front().hash(), "h-${app}/new/deep/a.txt");

    // An empty manifest adds nothing and does not call back.
    plan.addArchive(planEnv(root), Manifest{}, root / "x");
    EXPECT_EQ(calls.size(), 1u);
}

TEST(DeploymentPlan, KnownFilesAndFileReferences) {
    const fs::path root = bw::test::makeTempDir("plan");
    fs::create_directories(root / "app");
    const Manifest m = planManifest({"${app}/d"}, {"${app}/d/a.txt", "${app}/b.txt"});
    // Only b.txt has a local copy. addFileReferences plans both files and picks each source by
    // this map, a local path for b.txt and a remote source for a.txt, whereas addKnownFiles leaves
    // a.txt out.
    const Plan::KnownFiles known = {{PatternSingular("${app}/b.txt"), root / "cache" / "b"}};

    Plan refs;
    refs.addFileReferences(planEnv(root), m, known);
    EXPECT_EQ(std::get<Plan::FilesystemSource>(refs.steps.at(root / "app/b.txt").front().source()).path,
              root / "cache" / "b");
    const auto& remote = std::get<Plan::RemoteSource>(refs.steps.at(root / "app/d/a.txt").front().source());
    EXPECT_TRUE(remote.path.empty());
    EXPECT_EQ(remote.pattern.text(), "${app}/d/a.txt");

    Plan knownPlan;
    knownPlan.addKnownFiles(planEnv(root), m, known);
    // The listed folder app/d is still planned though its only file is not, and app gets no step
    // because it exists.
    EXPECT_EQ(planKinds(knownPlan, root), (std::vector<std::string>{"0:app/b.txt", "3:app/d"}));
    Plan missing;
    EXPECT_EQ(bw::test::failureOf([&] {
                  missing.addKnownFiles(planEnv(root), m, {{PatternSingular("${app}/zzz"), root / "z"}});
              }),
              "Known files doesnt exist in manifest: ${app}/zzz");
}

TEST(DeploymentPlan, RemovalsIncludeRewrittenFoldersOnceAfterTheirFiles) {
    const fs::path root = bw::test::makeTempDir("plan");
    InstallationEnvironment env = planEnv(root);
    // The second field marks the variable as rewritten. The manifest lists no folder for it, so
    // the mark is what makes the plan remove "alt (2)" itself, once for its two files; app is not
    // marked and no step removes it.
    env.variables["alt"] = {(root / "alt (2)").string(), true};
    const Manifest m = planManifest({"${app}/d"}, {"${app}/d/a.txt", "${alt}/x.txt", "${alt}/y.txt"});
    std::vector<std::set<fs::path>> calls;
    Plan plan([&](std::set<fs::path> s) { calls.push_back(std::move(s)); });
    plan.addRemovals(env, m);
    // Steps print in path order, a folder ahead of its files. None of these paths was created, so
    // planning a removal does not need them to exist.
    EXPECT_EQ(planKinds(plan, root), (std::vector<std::string>{"5:alt (2)", "2:alt (2)/x.txt", "2:alt (2)/y.txt",
                                                               "5:app/d", "2:app/d/a.txt"}));
    // The rewritten folder's removal comes after its files' in the order they were added.
    ASSERT_EQ(calls.size(), 1u);
    // Folders that hold removed files are passed on once each; app, the parent of the listed
    // folder, is not among them.
    EXPECT_EQ(calls[0], (std::set<fs::path>{root / "alt (2)", root / "app/d"}));
}

// A removal is taken out where the person's file that lay there before is back, or where its record
// cannot tell (unreadable, or without a hash), or where its bytes are back in another mode; never
// where something else lies there now.
TEST(DeploymentPlan, KeepPriorFilesKeepsWhatIsOrMayBeBack) {
    using Kind = bw::bm::zep::PriorEntry::Kind;
    struct Case {
        const char* name;
        std::function<void(bw::bm::zep::PriorEntry&, const fs::path&)> change;  // the record, then the file
        bool kept;
    };
    // A usable digest in the record decides. Without one, size can still prove a change: "mind" is
    // as long as "mine" (4 bytes) and leaves doubt, while "mine, longer" (12) does not.
    const Case cases[] = {
        {"back", [](auto&, const fs::path&) {}, true},
        {"other bytes of the same size", [](auto&, const fs::path& file) { bw::test::writeFile(file, "mind"); }, false},
        // Its bytes are the person's data whoever set the mode.
        {"its mode changed",
         [](auto&, const fs::path& file) { fs::permissions(file, fs::perms(0600), fs::perm_options::replace); }, true},
        {"its mode changed, other bytes of the same size",
         [](auto&, const fs::path& file) {
             bw::test::writeFile(file, "mind");
             fs::permissions(file, fs::perms(0600), fs::perm_options::replace);
         },
         false},
        {"a record without its hash", [](auto& record, const fs::path&) { record.hash.clear(); }, true},
        {"a record without its hash, other bytes of the same size",
         [](auto& record, const fs::path& file) {
             record.hash.clear();
             bw::test::writeFile(file, "mind");
         },
         true},
        {"a record without its hash, another size",
         [](auto& record, const fs::path& file) {
             record.hash.clear();
             bw::test::writeFile(file, "mine, longer");
         },
         false},
        {"a damaged record: its hash is no digest", [](auto& record, const fs::path&) { record.hash = "damaged"; },
         true},
        {"an unreadable record",
         [](auto& record, const fs::path&) {
             record = {Kind::unknown, 0, "", 0};
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path root = bw::test::makeTempDir("plan");
        const fs::path file = root / "app/mine.txt";
        fs::create_directories(file.parent_path());
        bw::test::writeFile(file, "mine");
        fs::permissions(file, fs::perms(0644), fs::perm_options::replace);
        // Taken before the case's change, so it describes "mine", 4 bytes with mode 0644; the
        // change may then alter the record, the file or both.
        bw::bm::zep::PriorEntry record = bw::bm::zep::entryAt(root / "app", file);
        ASSERT_EQ(record.kind, Kind::file);
        c.change(record, file);
        Plan plan;
        plan.addRemovals(planEnv(root), planManifest({}, {"${app}/mine.txt"}));
        // Without this check, a plan that never held the removal would pass the kept cases.
        ASSERT_EQ(plan.steps.count(file), 1u);
        plan.keepPriorFiles({{file, record}});
        // The whole entry must be gone, not just emptied: an empty queue left under its key, as
        // checkConflicts leaves one, would still count as 1 here.
        EXPECT_EQ(plan.steps.count(file) == 0, c.kept);
        fs::remove_all(root);
    }
}

TEST(DeploymentPlan, RelocateCopiesFirstAndRemovesSourcesInTheSecondPass) {
    const fs::path root = bw::test::makeTempDir("plan");
    fs::create_directories(root / "app");
    // Keys are destinations and values are where the files lie now. same.txt already lies at its
    // destination, so it gets neither a copy nor a removal; a removal would delete the very file
    // being kept.
    const Plan::KnownFiles files = {{PatternSingular("${app}/moved.txt"), root / "src" / "moved.txt"},
                                    {PatternSingular("${app}/same.txt"), root / "app" / "same.txt"}};
    Plan keep;
    keep.relocate(planEnv(root), files, true);
    EXPECT_EQ(planKinds(keep, root), (std::vector<std::string>{"0:app/moved.txt"}));
    Plan move;
    move.relocate(planEnv(root), files, false);
    // The removal is keyed by the source path and carries order 1. Map position goes by path
    // alone, so the order is what places it after the copies: a source sorting before its
    // destination would otherwise come first.
    EXPECT_EQ(planKinds(move, root), (std::vector<std::string>{"0:app/moved.txt", "2:src/moved.txt@1"}));
}

TEST(DeploymentPlan, MissingDestinationDirectories) {
    const fs::path root = bw::test::makeTempDir("plan");
    Plan plan;
    // Nothing below root exists, so a, a/b and a/c must all be added, each once though several
    // files need them. The removal under gone needs no folder.
    plan.addStep(planStep(root / "a/b/f1", Plan::AddFile{}));
    plan.addStep(planStep(root / "a/b/f2", Plan::AddFile{}));
    plan.addStep(planStep(root / "a/c/f3", Plan::AddFile{}));
    plan.addStep(planStep(root / "gone/f4", Plan::RemoveFile{}));
    plan.addStep(planStep(root / "cancel/f5", Plan::AddFile{}));
    plan.addStep(planStep(root / "cancel/f5", Plan::RemoveFile{}));
    // Runs first so that f5's add and removal cancel; the emptied queue then asks for no folder.
    // Until then the queue still holds an AddFile under cancel.
    plan.checkConflicts();
    plan.addMissingDestinationDirectories();
    EXPECT_EQ(planKinds(plan, root),
              (std::vector<std::string>{"3:a", "3:a/b", "0:a/b/f1", "0:a/b/f2", "3:a/c", "0:a/c/f3", "2:gone/f4"}));
}

TEST(DeploymentPlan, PatternsMustBeginWithAVariable) {
    const fs::path root = bw::test::makeTempDir("plan");
    InstallationEnvironment env = planEnv(root);
    struct Case {
        const char* name;
        Manifest manifest;
        InstallationEnvironment environment;
    };
    // Here the manifest key is valid and only its replacement is a plain path, so the check must
    // also cover the pattern after replacement.
    InstallationEnvironment replaced = env;
    replaced.file_patterns[PatternSingular("${app}/a.txt")] = PatternSingular((root / "elsewhere").string());
    const std::vector<Case> cases = {
        {"plain file key", planManifest({}, {"${app}/ok.txt", (root / "abs.txt").string()}), env},
        {"plain folder key", planManifest({"relative/dir"}, {"${app}/ok.txt"}), env},
        {"plain replacement", planManifest({}, {"${app}/a.txt"}), replaced},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Plan a;
        EXPECT_THROW(a.addArchive(c.environment, c.manifest, root / "x"), std::invalid_argument);
        // The first two cases hold a valid "${app}/ok.txt" beside the bad key, so an empty plan
        // shows that a refused manifest leaves no partial steps behind.
        EXPECT_TRUE(a.steps.empty());
        // Removals are held to the same rule, in a plan of their own so that steps from the first
        // builder cannot affect the result.
        Plan r;
        EXPECT_THROW(r.addRemovals(c.environment, c.manifest), std::invalid_argument);
        EXPECT_TRUE(r.steps.empty());
    }
}
