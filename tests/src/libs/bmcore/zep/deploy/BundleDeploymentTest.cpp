// Plans executed inside real transactions of a coordinator, committed, rolled back, and recovered
// after the process was killed at each step.
#include "DeployTestActor.h"
#include "bmcore/config/StandardFolders.h"
#include "bmcore/transactional/Coordinator.h"
#include "bmcore/transactional/FileRoots.h"
#include "bmcore/transactional/StepHook.h"
#include "bmcore/zep/deploy/BundleDeploymentImpl.h"
#include "bmcore/zep/deploy/DeploymentPlan.h"
#include "bmcore/zep/deploy/Hash.h"
#include "common/FormatException.h"
#include "support/KillAtEveryStep.h"
#include "support/TestSupport.h"
#include "support/TreeSnapshot.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using bw::bm::transactional::Coordinator;
using bw::bm::transactional::ExistingFile;
using bw::bm::transactional::Journal;
using bw::bm::transactional::Transaction;
using bw::bm::zep::BundleDeploymentImpl;
using bw::bm::zep::DeploymentPlan;
using bw::bm::zep::Emitter;
using bw::bm::zep::Event;
using bw::bm::zep::EventSource;
using bw::bm::zep::FileOwner;
using bw::bm::zep::FilePermissions;
using bw::bm::zep::InstallationEnvironment;
using bw::bm::zep::Manifest;
using bw::bm::zep::PatternSingular;
using bw::bm::zep::Progress;
using bw::test::Tree;

namespace {

// Digests go through the deployer's own Hash class, so the manifests below follow the test
// contents without constants to keep up to date.
std::string sha256Of(const std::string& content) {
    bw::bm::zep::Hash h("sha256");
    h.update(content.data(), content.size());
    return h.finalise();
}

// At least 300000 bytes, ended after a whole line. The numbered lines all differ, so a lost,
// repeated or swapped block changes the content and its digest.
const std::string bigContent = [] {
    std::string s;
    for (int i = 0; s.size() < 300000; ++i) s += "line " + std::to_string(i) + "\n";
    return s;
}();

// An installed first version, a second version in a tar.xz made with the system's tar, and the
// trees before and after the update.
struct UpdateScenario {
    // Everything lies under `base`, but snapshots for comparison are taken of `root` alone.
    // Journals, deployment records and the archive stay outside it, so bookkeeping cannot show up
    // as a difference in the installed tree.
    fs::path base, root, app, journals, deployments, archive;
    // Resolves "${app}" in the manifests' patterns to the folder `app`.
    InstallationEnvironment env;
    Manifest v1, v2;

    // Without `create` only the paths and manifests are set, for a tree made earlier.
    explicit UpdateScenario(const fs::path& where, bool create = true) : base(where) {
        root = base / "root";
        app = root / "app";
        journals = base / "journals";
        deployments = base / "direct";
        archive = base / "v2.tar.xz";
        env.variables["app"].value = app.string();
        // The three files cover the ways an installed file can fare: a.txt changes, sub/b.txt is
        // the same in both versions, and old/o.txt is absent from the second and has to go.
        const std::vector<std::pair<std::string, std::string>> installed = {
            {"a.txt", "alpha v1"}, {"sub/b.txt", "bravo"}, {"old/o.txt", "old file"}};
        for (const auto& [rel, content] : installed) {
            if (create) bw::test::writeFile(app / rel, content);
            v1.files[PatternSingular("${app}/" + rel)] = {{}, sha256Of(content), content.size()};
        }
        // Listed in neither manifest, so it must outlive the update as well as the undo.
        if (create) bw::test::writeFile(app / "keep.txt", "the user's own file");
        v1.directories[PatternSingular("${app}/sub")] = {};
        v1.directories[PatternSingular("${app}/old")] = {};

        // The archive's entries carry the unexpanded pattern as their name, so the staging folder
        // holds a folder literally called "${app}".
        const fs::path staging = base / "staging";
        const std::vector<std::pair<std::string, std::string>> shipped = {{"a.txt", "alpha v2, longer"},
                                                                          {"bin/tool", "#!/bin/sh\necho tool\n"},
                                                                          {"new/c.txt", bigContent},
                                                                          {"sub/b.txt", "bravo"}};
        // With -C the entry names are relative to the staging folder and equal the manifest's
        // patterns, which is how an entry finds its step.
        std::vector<std::string> tar = {"tar", "-cJf", archive.string(), "-C", staging.string()};
        for (const auto& [rel, content] : shipped) {
            if (create) bw::test::writeFile(staging / "${app}" / rel, content);
            FilePermissions permissions;
            // The other files leave the access bits unset and get the deployer's default, 0644, as
            // the umask test checks.
            if (rel == "bin/tool") permissions.access = 0755;
            v2.files[PatternSingular("${app}/" + rel)] = {permissions, sha256Of(content), content.size()};
            tar.push_back("${app}/" + rel);
        }
        for (const char* d : {"${app}/sub", "${app}/new", "${app}/bin"}) v2.directories[PatternSingular(d)] = {};
        // The manifests are complete by now; a tree made earlier has its archive already and must
        // not be written again.
        if (!create) return;
        if (bw::test::runTool(tar) != 0) throw std::runtime_error("tar failed");
        // From here on the new contents can come from the archive alone.
        fs::remove_all(staging);
    }

    // Removals of the first version are planned first, then the files of the second. A path in
    // both manifests, such as a.txt, ends as an install step: the first test below sees just two
    // uninstall steps, old/o.txt and its folder.
    DeploymentPlan plan() const {
        DeploymentPlan p;
        p.addRemovals(env, v1);
        p.addArchive(env, v2, archive);
        p.checkConflicts();
        return p;
    }

    // Reads the disk at the moment of the call, so it has to be called before the plan is
    // executed.
    Tree before() const { return bw::test::snapshot(root); }
    // Maps paths below `root` to "d" for a folder or "f:" and the content for a file. The folder
    // old is gone and keep.txt is still there.
    static Tree after() {
        return {{"app", "d"},
                {"app/a.txt", "f:alpha v2, longer"},
                {"app/bin", "d"},
                {"app/bin/tool", "f:#!/bin/sh\necho tool\n"},
                {"app/keep.txt", "f:the user's own file"},
                {"app/new", "d"},
                {"app/new/c.txt", "f:" + bigContent},
                {"app/sub", "d"},
                {"app/sub/b.txt", "f:bravo"}};
    }

    // The loader returns the very actor the test works with, so a commit or rollback by the
    // coordinator reaches the deployment made through it. The key must equal the name passed to
    // delegate().
    bw::bm::transactional::ActorLoaderList loaders(const std::shared_ptr<bw::test::DeployTestActor>& actor) const {
        return {{"zep_deployment", bw::bm::transactional::ActorLoader([actor] { return actor; })}};
    }
};

// The emitter keeps a reference to `events`. A transaction that ends without commit still reports
// its undo, so the vector must be declared before the transaction and outlive it.
Emitter deployRecordingEmitter(std::vector<Progress>& events) {
    return Emitter(std::make_shared<EventSource>("A:test", "Install"), [&events](Event<Progress> e) {
        events.push_back(e.value);
        return true;
    });
}

// This folder lies outside a scenario's own tree and is shared by the tests, so replaced files
// left in it by one would disturb the checks of the next.
fs::path parkedFolder() { return bw::bm::defaultBaseFolder() / "journal_temp"; }

// The folder and those above it may be passed through by other users.
void deployOpenFoldersToOthers(const fs::path& folder) {
    // Walks up to, but not including, the root folder. Only the search bit for others is added:
    // they can pass through to a known path but gain no right to list the folder. A folder that
    // already has the bit is left alone.
    for (fs::path p = folder; p != p.root_path(); p = p.parent_path()) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0 && (st.st_mode & 0001) == 0) ::chmod(p.c_str(), st.st_mode | 0001);
    }
}

// The existence check comes first because is_empty throws for a missing path.
bool folderEmptyOrMissing(const fs::path& p) { return !fs::exists(p) || fs::is_empty(p); }

}  // namespace

TEST(BundleDeployment, UpdateCommitsOrRollsBackInATransaction) {
    for (const bool commit : {true, false}) {
        SCOPED_TRACE(commit ? "commit" : "rollback");
        const UpdateScenario s(bw::test::makeTempDir("deploy"));
        const Tree before = s.before();
        auto actor = std::make_shared<bw::test::DeployTestActor>(s.deployments);
        Coordinator coordinator(s.journals, s.loaders(actor));
        std::vector<Progress> events;
        std::vector<fs::path> result;
        {
            // Leaving this block without commit rolls the transaction back in its destructor, so
            // the checks after the block see the final state of either round.
            Transaction t = coordinator.startTransaction();
            // Delegation comes before the deployment starts, so that the transaction's end is
            // passed on to the actor for whatever the deployment has done.
            t.delegate("zep_deployment");
            // The deployment is made under the transaction's id, which ties its journal to this
            // transaction.
            result = actor->make(t.id(), deployRecordingEmitter(events)).execute(s.plan());
            // The new tree is in place before the commit, which therefore has no installed file
            // left to change.
            EXPECT_EQ(bw::test::snapshot(s.root), UpdateScenario::after());
            EXPECT_FALSE(folderEmptyOrMissing(parkedFolder()));  // the replaced files wait there
            if (commit) t.commit();
        }
        EXPECT_EQ(bw::test::snapshot(s.root), commit ? UpdateScenario::after() : before);
        EXPECT_TRUE(folderEmptyOrMissing(s.journals));
        EXPECT_TRUE(folderEmptyOrMissing(s.deployments));
        EXPECT_TRUE(folderEmptyOrMissing(parkedFolder()));

        // The order is fixed: a removed file before its folder, then the new folders, then the
        // files by path. The folder sub existed before and is not reported.
        const std::vector<fs::path> expected = {s.app / "old/o.txt", s.app / "old",      s.app / "bin",
                                                s.app / "new",       s.app / "a.txt",    s.app / "bin/tool",
                                                s.app / "new/c.txt", s.app / "sub/b.txt"};
        EXPECT_EQ(result, expected);
        // Uninstall counts old/o.txt and old. Install counts 3 folders and 4 files, 7 in all,
        // although the result above lists 6 paths for it: sub is a step even when there is nothing
        // to make. Each phase starts with a report of 0.
        std::vector<Progress> progress = {{"Uninstall", 0, 2}, {"Uninstall", 1, 2}, {"Uninstall", 2, 2}};
        for (int i = 0; i <= 7; ++i) progress.push_back({"Install", i, 7});
        // The undo is shown as such, one count for each of the journal's records.
        if (!commit)
            for (int i = 0; i <= 10; ++i) progress.push_back({"Rollback", i, 10});
        EXPECT_EQ(events, progress);
    }
}

TEST(BundleDeployment, AccessBitsComeFromTheStepNeverFromTheUmask) {
    const UpdateScenario s(bw::test::makeTempDir("deploy"));
    auto actor = std::make_shared<bw::test::DeployTestActor>(s.deployments);
    Coordinator coordinator(s.journals, s.loaders(actor));
    // This mask would cut 0755 to 0700 and 0644 to 0600 if the modes were left to the creating
    // calls. It holds for the whole process, so it is put back as soon as the plan has run.
    const mode_t old = ::umask(0077);
    // Declared first: the undo reports to it as the transaction ends.
    std::vector<Progress> events;
    Transaction t = coordinator.startTransaction();
    t.delegate("zep_deployment");
    actor->make(t.id(), deployRecordingEmitter(events)).execute(s.plan());
    ::umask(old);
    t.commit();
    // The mask 07777 keeps the set-id and sticky bits in the comparison, so a stray one fails the
    // test as well.
    auto modeOf = [](const fs::path& p) { return static_cast<unsigned>(fs::status(p).permissions()) & 07777; };
    EXPECT_EQ(modeOf(s.app / "bin/tool"), 0755u);
    // Neither this file nor its folder asks for access bits: a file defaults to 0644 and a folder
    // to 0755.
    EXPECT_EQ(modeOf(s.app / "new/c.txt"), 0644u);
    EXPECT_EQ(modeOf(s.app / "new"), 0755u);
}

// One plan draws on three kinds of source: a known local file that is copied, a downloaded file
// that is used up, and a file moved from elsewhere. It is rolled back first and then committed.
TEST(BundleDeployment, KnownFilesFileReferencesAndRelocation) {
    const fs::path base = bw::test::makeTempDir("deploy");
    const fs::path app = base / "root" / "app";
    fs::create_directories(app);
    InstallationEnvironment env;
    env.variables["app"].value = app.string();
    Manifest m;
    for (const auto& [rel, content] : std::vector<std::pair<std::string, std::string>>{
             {"known.txt", "known bytes"}, {"d/remote.txt", "remote bytes"}}) {
        // The manifest has no entry for the folder d, and it does not exist yet, so the deployment
        // must make it for d/remote.txt.
        m.files[PatternSingular("${app}/" + rel)] = {{}, sha256Of(content), content.size()};
    }
    bw::test::writeFile(base / "cache" / "known", "known bytes");
    bw::test::writeFile(base / "downloads" / "r1", "remote bytes");
    DeploymentPlan plan;
    // Only known.txt has a local copy to offer; d/remote.txt therefore becomes a step with a
    // remote source, which the std::get below relies on, as it throws for another kind.
    plan.addFileReferences(env, m, {{PatternSingular("${app}/known.txt"), base / "cache" / "known"}});
    // The stand-in download names the local copy, as the downloader does.
    std::get<DeploymentPlan::RemoteSource>(plan.steps.at(app / "d/remote.txt").front().source()).path =
        base / "downloads" / "r1";
    plan.relocate(env, {{PatternSingular("${app}/moved/m.txt"), base / "loose" / "m.txt"}}, false);
    // Written after relocate() has planned the move, so planning does not need the file, while
    // execution does.
    bw::test::writeFile(base / "loose" / "m.txt", "moved bytes");
    plan.checkConflicts();
    // The snapshot takes in the whole base. These folders are made beforehand so that they belong
    // to the state before the run and do not look like something the rollback left behind.
    fs::create_directories(base / "direct");
    fs::create_directories(base / "journals");
    const Tree before = bw::test::snapshot(base);

    // The order matters: the rollback round gives back the starting state, which the commit round
    // then uses. After a commit the moved file would be missing from its source.
    for (const bool commit : {false, true}) {
        auto actor = std::make_shared<bw::test::DeployTestActor>(base / "direct");
        Coordinator coordinator(base / "journals",
                                {{"zep_deployment", bw::bm::transactional::ActorLoader([actor] { return actor; })}});
        {
            // Declared first: the undo reports to it as the transaction ends.
            std::vector<Progress> events;
            Transaction t = coordinator.startTransaction();
            t.delegate("zep_deployment");
            actor->make(t.id(), deployRecordingEmitter(events)).execute(plan);
            if (commit) t.commit();
        }
        if (!commit) {
            // The remote source is gone once copied (not journalled); everything else is back.
            Tree expected = before;
            expected.erase("downloads/r1");
            EXPECT_EQ(bw::test::snapshot(base), expected);
            // The commit round needs the download again, and the undo does not bring it back.
            bw::test::writeFile(base / "downloads" / "r1", "remote bytes");
            continue;
        }
        EXPECT_EQ(bw::test::readFile(app / "known.txt"), "known bytes");
        EXPECT_EQ(bw::test::readFile(app / "d/remote.txt"), "remote bytes");
        EXPECT_EQ(bw::test::readFile(app / "moved/m.txt"), "moved bytes");
        // A known file stays where it was, as it was copied; the download and the relocated file
        // are gone from their old places.
        EXPECT_TRUE(fs::exists(base / "cache" / "known"));
        EXPECT_FALSE(fs::exists(base / "downloads" / "r1"));
        EXPECT_FALSE(fs::exists(base / "loose" / "m.txt"));
    }
}

// Each case adds a bad step to a sound plan, or damages one of its steps, so the failure comes
// amid work that has to be undone. Whatever the reason, the tree must be as before and no journal,
// record or parked file may remain.
TEST(BundleDeployment, BadInputFailsAndRollsBackEverything) {
    struct Case {
        const char* name;
        // Takes the scenario as well, since some cases create files beside the installed tree for
        // their step to use.
        std::function<void(UpdateScenario&, DeploymentPlan&)> spoil;
        // A part of the expected message; the full text may say more.
        std::string error;
    };
    const std::vector<Case> cases = {
        {"archive lacks an entry",
         [](UpdateScenario& s, DeploymentPlan& p) {
             // The entry is planned but not in the archive, so after the last entry one step has
             // found no content.
             Manifest extra;
             extra.files[PatternSingular("${app}/zz-missing.txt")] = {{}, sha256Of("x"), 1};
             p.addArchive(s.env, extra, s.archive);
         },
         "Archive add has steps remaining, 1"},
        {"unreadable source",
         [](UpdateScenario& s, DeploymentPlan& p) {
             Manifest one;
             // With neither digest nor size given, nothing but the reading of the source can fail
             // here.
             one.files[PatternSingular("${app}/zz-local.txt")] = {};
             p.addKnownFiles(s.env, one, {{PatternSingular("${app}/zz-local.txt"), s.base / "no-such-file"}});
         },
         "Unable to read source file."},
        {"a named pipe as source",
         [](UpdateScenario& s, DeploymentPlan& p) {
             // Opening a pipe that has no writer blocks by default, so a source that is not a
             // regular file has to be refused without waiting on it. A failed ASSERT leaves just
             // this lambda, and the test goes on.
             ASSERT_EQ(::mkfifo((s.base / "pipe").c_str(), 0600), 0);
             Manifest one;
             one.files[PatternSingular("${app}/zz-pipe.txt")] = {};
             p.addKnownFiles(s.env, one, {{PatternSingular("${app}/zz-pipe.txt"), s.base / "pipe"}});
         },
         "Unable to read source file."},
        {"a named pipe as archive",
         [](UpdateScenario& s, DeploymentPlan& p) {
             // The same hazard as above, met where the archive is opened instead of a single
             // source.
             ASSERT_EQ(::mkfifo((s.base / "pipe.tar.xz").c_str(), 0600), 0);
             Manifest one;
             one.files[PatternSingular("${app}/zz-piped.txt")] = {};
             p.addArchive(s.env, one, s.base / "pipe.tar.xz");
         },
         "Unable to open archive for reading."},
        {"digest differs",
         [](UpdateScenario& s, DeploymentPlan& p) {
             // The archive is intact; the plan now expects a different digest, so the mismatch
             // shows once the content has been read.
             auto& step = p.steps.at(s.app / "new/c.txt").front();
             std::get<DeploymentPlan::AddFile>(step.operation).hash = sha256Of("something else");
         },
         "Deployed file digest differs from the plan"},
        {"a link entry never serves a step",
         [](UpdateScenario& s, DeploymentPlan& p) {
             // The entry's name matches the step but it is a symbolic link. It must be passed over
             // and not followed, which leaves the step unserved and gives the same message as a
             // missing entry.
             const fs::path staging = s.base / "links";
             fs::create_directories(staging / "${app}");
             fs::create_symlink("/etc/passwd", staging / "${app}" / "link.txt");
             const fs::path linkArchive = s.base / "links.tar.xz";
             ASSERT_EQ(
                 bw::test::runTool({"tar", "-cJf", linkArchive.string(), "-C", staging.string(), "${app}/link.txt"}),
                 0);
             fs::remove_all(staging);
             Manifest one;
             one.files[PatternSingular("${app}/link.txt")] = {};
             p.addArchive(s.env, one, linkArchive);
         },
         "Archive add has steps remaining, 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateScenario s(bw::test::makeTempDir("deploy"));
        DeploymentPlan plan = s.plan();
        c.spoil(s, plan);
        const Tree before = s.before();
        auto actor = std::make_shared<bw::test::DeployTestActor>(s.deployments);
        Coordinator coordinator(s.journals, s.loaders(actor));
        {
            // Declared first: the undo reports to it as the transaction ends.
            std::vector<Progress> events;
            Transaction t = coordinator.startTransaction();
            t.delegate("zep_deployment");
            auto& d = actor->make(t.id(), deployRecordingEmitter(events));
            EXPECT_NE(bw::test::failureOf([&] { d.execute(plan); }).find(c.error), std::string::npos)
                << bw::test::failureOf([&] { d.execute(plan); });
        }
        // No commit was made, so the end of the block above has undone the steps that ran before
        // the failure.
        EXPECT_EQ(bw::test::snapshot(s.root), before);
        EXPECT_TRUE(folderEmptyOrMissing(s.journals));
        EXPECT_TRUE(folderEmptyOrMissing(s.deployments));
        EXPECT_TRUE(folderEmptyOrMissing(parkedFolder()));
    }
}

TEST(BundleDeployment, AllowedRootsRefuseOutsideAndLinkedDestinationsBeforeAnyChange) {
    const UpdateScenario s(bw::test::makeTempDir("deploy"));
    const fs::path outside = s.base / "outside";
    fs::create_directories(outside);
    // A link inside the allowed root that leads out of it: paths through it begin with the root as
    // text but write elsewhere.
    fs::create_directory_symlink(outside, s.app / "linked");
    struct Case {
        const char* name;
        fs::path extra;
        std::vector<fs::path> roots;
        std::string error;
        // When set, the step is filed under this key while it acts on `extra`.
        fs::path key;
    };
    // The dot-dot path begins with the allowed root as text and still leads out of it. A link is
    // refused even when the allowed root itself is the link. In the last two cases the key is
    // harmless and the step's own path is not, so checking the keys alone would let them pass.
    const std::vector<Case> cases = {
        {"outside", outside / "x.txt", {s.root}, "Deployment destination is outside the allowed folders: ", {}},
        {"dot-dot", s.root / ".." / "outside" / "y.txt", {s.root}, "outside the allowed folders", {}},
        {"through a link", s.app / "linked" / "z.txt", {s.root}, "reached through a symbolic link", {}},
        {"root is a link", s.app / "linked" / "z.txt", {s.app / "linked"}, "reached through a symbolic link", {}},
        {"a key inside, its step's path outside",
         outside / "k.txt",
         {s.root},
         "outside the allowed folders",
         s.app / "k.txt"},
        {"a key inside, its step's path through a link",
         s.app / "linked" / "k.txt",
         {s.root},
         "reached through a symbolic link",
         s.app / "k.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fourth case's plan holds only the step under the linked root.
        DeploymentPlan plan = c.roots.front() == s.root ? s.plan() : DeploymentPlan{};
        DeploymentPlan::Step step;
        step.path = c.extra;
        // The source is an existing file that can be read, so the refusal can only be due to the
        // destination.
        step.operation = DeploymentPlan::AddFile{DeploymentPlan::FilesystemSource{s.archive}, {}, {}};
        // addStep takes the key from the step itself; a step filed under a different key has to be
        // put into the map by hand.
        if (c.key.empty())
            plan.addStep(step);
        else
            plan.steps[c.key].push_back(step);
        const Tree before = bw::test::snapshot(s.base);
        std::vector<Progress> events;
        // Made without a coordinator, with a journal of its own, so the test can look at the
        // records itself after the refusal.
        BundleDeploymentImpl d(Journal(c.name, bw::test::makeTempDir("journal")), deployRecordingEmitter(events), "");
        BundleDeploymentImpl::ExecuteOptions options;
        options.allowedRoots = c.roots;
        EXPECT_NE(bw::test::failureOf([&] { d.execute(plan, options); }).find(c.error), std::string::npos);
        // No record and no event: the destinations are checked ahead of the first step, so the
        // sound steps of the same plan have not run either.
        EXPECT_TRUE(d.journal().records().empty());
        EXPECT_TRUE(events.empty());
        // An undo with an empty journal must change nothing.
        d.rollback();
        EXPECT_EQ(bw::test::snapshot(s.base), before);
        // The same check stands alone, before any journal is made.
        EXPECT_NE(bw::test::failureOf([&] { checkDeploymentDestinations(plan, c.roots); }).find(c.error),
                  std::string::npos);
    }
    // The unspoiled plan passes for the same root, though the link lies beside its destinations.
    EXPECT_NO_THROW(checkDeploymentDestinations(s.plan(), {s.root}));
}

// Root can read any file, so a deployment run for someone else has to open its sources with that
// user's rights. Three readers are tried: a single source file, an archive, and the making of a
// manifest.
TEST(BundleDeployment, SourcesAreReadWithTheCallersRights) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to take another user's rights";
    const UpdateScenario s(bw::test::makeTempDir("deploy"));
    // Owned by root and cut to mode 0600 below, so the other user is refused by the file's own
    // mode.
    bw::test::writeFile(s.base / "secret", "root only");
    ::chmod((s.base / "secret").c_str(), 0600);
    ::chmod(s.archive.c_str(), 0600);
    // Folders the user may pass through, so that only the files' own modes refuse.
    deployOpenFoldersToOthers(s.base);
    // User and group id, as most Linux systems number the account "nobody".
    const BundleDeploymentImpl::SourceIdentity nobody{65534, 65534};
    struct Case {
        const char* name;
        std::function<std::string(BundleDeploymentImpl&)> run;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"a local source, per call",
         [&](BundleDeploymentImpl& d) {
             DeploymentPlan plan;
             Manifest one;
             one.files[PatternSingular("${app}/copied.txt")] = {};
             plan.addKnownFiles(s.env, one, {{PatternSingular("${app}/copied.txt"), s.base / "secret"}});
             BundleDeploymentImpl::ExecuteOptions options;
             // Here the identity is given with the call, while the other two cases set it on the
             // object; both ways must lead to the same refusal.
             options.sourceIdentity = nobody;
             return bw::test::failureOf([&] { d.execute(plan, options); });
         },
         "Unable to read source file."},
        {"an archive",
         [&](BundleDeploymentImpl& d) {
             d.setSourceIdentity(nobody);
             return bw::test::failureOf([&] { d.execute(s.plan()); });
         },
         "Unable to open archive for reading.: Permission denied"},
        {"a manifest's source",
         [&](BundleDeploymentImpl& d) {
             d.setSourceIdentity(nobody);
             // Making a manifest reads the source in full as well, so it is bound by the same
             // rights as deploying.
             bw::bm::zep::ManifestSourceEntries entries;
             entries[PatternSingular("${app}/s")] = {s.base / "secret", {}};
             return bw::test::failureOf([&] { d.createManifest(s.env, entries); });
         },
         "Unable to read entire source file."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Tree before = s.before();
        std::vector<Progress> events;
        BundleDeploymentImpl d(Journal(c.name, bw::test::makeTempDir("journal")), deployRecordingEmitter(events), "");
        const std::string error = c.run(d);
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        // There is no transaction here to do it, so the undo is called directly.
        d.rollback();
        EXPECT_EQ(bw::test::snapshot(s.root), before);
        // This thread has its own rights back.
        EXPECT_EQ(bw::test::readFile(s.base / "secret"), "root only");
    }
}

// ---- crash and recovery ----

namespace {

// The body of the child process that gets killed. It takes over the tree its parent made under
// `base` and shares nothing else with it.
void runUpdateAndCommit(const fs::path& base) {
    const UpdateScenario s(base, false);
    auto actor = std::make_shared<bw::test::DeployTestActor>(s.deployments);
    Coordinator coordinator(s.journals, s.loaders(actor));
    // Declared first: the undo reports to it as the transaction ends.
    std::vector<Progress> events;
    Transaction t = coordinator.startTransaction();
    t.delegate("zep_deployment");
    const DeploymentPlan plan = s.plan();
    // Set after the transaction is open and the plan is made, so the step points counted are those
    // of executing and committing.
    bw::bm::transactional::setStepHook(&bw::test::killStepPoint);
    actor->make(t.id(), deployRecordingEmitter(events)).execute(plan);
    t.commit();
}

// Plays the restart after a crash: a new actor and coordinator that know nothing but what the
// folders hold. A transaction already marked as committed is completed here and not undone, as the
// crash test checks.
void recoverDeployments(const fs::path& base) {
    auto actor = std::make_shared<bw::test::DeployTestActor>(base / "direct");
    Coordinator recovery(base / "journals",
                         {{"zep_deployment", bw::bm::transactional::ActorLoader([actor] { return actor; })}});
    recovery.rollbackPending();
}

}  // namespace

// Takes the base folder and the number of the step point to die at. A number beyond the last point
// lets the update finish and the child exit with 0.
BM_TEST_CHILD(deploy_update_crash) {
    bw::test::setKillStep(std::stol(args.at(1)));
    runUpdateAndCommit(args.at(0));
    return 0;
}

BM_TEST_CHILD(deploy_recover_crash) {
    bw::test::setKillStep(std::stol(args.at(1)));
    // Set before the recovery begins, so its points are counted from the start.
    bw::bm::transactional::setStepHook(&bw::test::killStepPoint);
    recoverDeployments(args.at(0));
    return 0;
}

// Kills the update at one step point after another, on a new tree each time, and recovers. The
// result must be wholly the old tree or wholly the new one, and the commit mark in the
// transaction's journal decides which.
TEST(BundleDeploymentCrash, EveryStepRecoversToBeforeOrAfter) {
    int rolledBack = 0, rolledForward = 0;
    fs::path base;
    // Optional, because each run of the loop gets a scenario of its own and drops it after the
    // check.
    std::optional<UpdateScenario> s;
    Tree before;
    // A first recovery that is killed part-way runs in a process of its own, forked as the runs are.
    bw::test::ChildForker recoveries;
    bw::test::KillLoop loop;
    loop.child = "deploy_update_crash";
    loop.prepare = [&](long) {
        base = bw::test::makeTempDir("crash");
        s.emplace(base);
        // Taken before the child starts, while the tree is still untouched.
        before = s->before();
    };
    loop.args = [&](long n) { return std::vector<std::string>{base.string(), std::to_string(n)}; };
    loop.check = [&](long n, int code) {
        // The journals folder is new, so the first transaction has the id 1. The mark must be read
        // before a recovery, which clears the journal away.
        const bool marked = fs::exists(s->journals / "1") && Journal(ExistingFile{}, s->journals / "1").commitMarked();
        // Every third point also kills a first recovery part-way; the next one must finish it.
        if (n % 3 == 0) {
            recoveries.start("deploy_recover_crash", {base.string(), "3"});
            // The recovery either dies at its third point, which gives 128 + 9 = 137, or has fewer
            // points and ends with 0.
            const int rc = recoveries.wait();
            EXPECT_TRUE(rc == 0 || rc == 128 + SIGKILL) << rc;
        }
        recoverDeployments(base);
        const Tree result = bw::test::snapshot(s->root);
        // A finished child or a marked journal both mean that the update was decided, so going
        // back to the old tree would be an error here.
        if (code == 0 || marked) {
            EXPECT_EQ(result, UpdateScenario::after());
            ++rolledForward;
        } else if (result == before) {
            ++rolledBack;
        } else {
            // No mark was found, yet the tree is not the old one. The journal may already have
            // been cleared after the commit, so the complete new tree is accepted and a mixture is
            // not.
            EXPECT_EQ(result, UpdateScenario::after()) << "neither before nor after";
            ++rolledForward;
        }
        // A second recovery changes nothing.
        recoverDeployments(base);
        EXPECT_EQ(bw::test::snapshot(s->root), result);
        EXPECT_TRUE(folderEmptyOrMissing(s->journals));
        EXPECT_TRUE(folderEmptyOrMissing(s->deployments));
        EXPECT_TRUE(folderEmptyOrMissing(parkedFolder()));
        s.reset();
        fs::remove_all(base);
    };
    EXPECT_GT(bw::test::killAtEveryStep(loop), 0);
    // Lower bounds for both outcomes, so the test cannot pass with kills that all fall on one side
    // of the commit.
    EXPECT_GE(rolledBack, 10);
    EXPECT_GE(rolledForward, 5);
}

// ---- a full volume others may write ----

namespace {

// Mounts a small file system whose root others may write over `folder`, in a mount namespace of
// this process's own; the reason when it cannot.
std::string deployMountOpenVolume(const fs::path& folder, const std::string& options) {
    // The private flag is applied to the whole mount tree, since a new namespace may still share
    // its mounts with the old one, and the volume would then appear there too.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("no mount namespace of the test's own: ") + std::strerror(errno);
    if (::mount("bmtest", folder.c_str(), "tmpfs", 0, options.c_str()) != 0)
        return std::string("cannot mount a tmpfs: ") + std::strerror(errno);
    // An empty text stands for success; the caller skips the test with the reason otherwise.
    return {};
}

// Takes the volume down when the test leaves its scope, also through a failed ASSERT. The detach
// flag lets that work while something on it is still open; an empty path does nothing.
struct DeployUnmount {
    fs::path folder;
    ~DeployUnmount() {
        if (!folder.empty()) ::umount2(folder.c_str(), MNT_DETACH);
    }
};

}  // namespace

// Root's direct update of a plug-in on a volume others may write, so full that not even a folder
// can be made at its root: the first step that parks a file fails before moving it, and the undo
// gives back every file, with nothing parked and no journal left.
TEST(BundleDeployment, AVolumeTooFullToParkOnFailsAndGivesEverythingBack) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a file system and park at a volume's root";
    const fs::path base = bw::test::makeTempDir("full-volume");
    const UpdateScenario s(base);
    // A mount hides what lies below its mount point, so the tree is set aside first and copied
    // onto the volume afterwards.
    fs::rename(s.root, base / "saved");
    fs::create_directory(s.root);
    // With 64 inodes and 8 MiB the inodes run out first, which takes just a few dozen empty files.
    // Mode 0777 without the sticky bit is what makes the volume writable for others.
    if (const std::string reason = deployMountOpenVolume(s.root, "size=8m,nr_inodes=64,mode=0777"); !reason.empty())
        GTEST_SKIP() << reason;
    const DeployUnmount unmount{s.root};
    fs::copy(base / "saved", s.root, fs::copy_options::recursive);
    // Every inode of the volume taken.
    fs::create_directory(s.root / "filler");
    for (int i = 0;; ++i) {
        const int fd =
            ::open((s.root / "filler" / std::to_string(i)).c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
        if (fd < 0) {
            // Any other error would mean that the volume is not full and that the test would prove
            // nothing.
            ASSERT_EQ(errno, ENOSPC) << i;
            break;
        }
        ::close(fd);
    }
    // Taken after the filling, so the filler files belong to the state that must come back.
    const Tree before = s.before();

    auto actor = std::make_shared<bw::test::DeployTestActor>(s.deployments);
    Coordinator coordinator(s.journals, s.loaders(actor));
    std::vector<Progress> events;
    {
        Transaction t = coordinator.startTransaction();
        t.delegate("zep_deployment");
        BundleDeploymentImpl& d = actor->make(t.id(), deployRecordingEmitter(events));
        // As the direct deployment confines itself.
        d.setFileRoots(BundleDeploymentImpl::confinedRoots({s.app}, {s.app}, {}));
        std::string error;
        try {
            d.execute(s.plan());
        } catch (const std::exception& e) {
            error = bw::bm::utils::formatException(e);
        }
        EXPECT_NE(error.find("Cannot open a parking folder: No space left on device"), std::string::npos) << error;
    }
    EXPECT_EQ(bw::test::snapshot(s.root), before);
    EXPECT_TRUE(folderEmptyOrMissing(s.journals));
    EXPECT_TRUE(folderEmptyOrMissing(s.deployments));
    for (const auto& entry : fs::directory_iterator(s.root))
        if (bw::bm::transactional::FileRoots::isParkingName(entry.path().filename().string()))
            EXPECT_TRUE(fs::is_empty(entry.path())) << entry.path();
}

// ---- an ordinary user ----

BM_TEST_CHILD(deploy_as_user) {
    // Runs the update as the user with id 65534, once rolled back and once committed. The parent
    // looks at the exit code alone, so each check returns a number of its own.
    const fs::path base = args.at(0);
    ::setenv("XDG_STATE_HOME", (base / "state").c_str(), 1);
    // The group goes first: once the user id is given up, the process no longer has the right to
    // change its group.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 3;
    for (const bool commit : {false, true}) {
        // The parent made both trees, "r" for the rollback and "c" for the commit, so nothing is
        // created here.
        const UpdateScenario s(base / (commit ? "c" : "r"), false);
        const Tree before = s.before();
        auto actor = std::make_shared<bw::test::DeployTestActor>(s.deployments);
        Coordinator coordinator(s.journals, s.loaders(actor));
        {
            // Declared first: the undo reports to it as the transaction ends.
            std::vector<Progress> events;
            Transaction t = coordinator.startTransaction();
            t.delegate("zep_deployment");
            actor->make(t.id(), deployRecordingEmitter(events)).execute(s.plan());
            if (commit) t.commit();
        }
        if (bw::test::snapshot(s.root) != (commit ? UpdateScenario::after() : before)) return 4;
        if (!folderEmptyOrMissing(s.journals) || !folderEmptyOrMissing(s.deployments)) return 5;
        struct stat st {};
        // After the rollback the file does not exist and stat fails, so the owner is compared in
        // the commit round alone.
        if (::stat((s.app / "new/c.txt").c_str(), &st) == 0 && st.st_uid != 65534) return 6;
    }
    return 0;
}

TEST(BundleDeployment, RunsAsAnOrdinaryUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    const fs::path base = bw::test::makeTempDir("asuser");
    deployOpenFoldersToOthers(base);
    // Made while still root; the names must match those the child puts together.
    const UpdateScenario made[] = {UpdateScenario(base / "c"), UpdateScenario(base / "r")};
    fs::create_directories(base / "state");
    // Comes after the last folder is made, so that the trees, the archives and the state folder
    // all belong to the user who has to write there.
    ASSERT_EQ(bw::test::runTool({"chown", "-R", "65534:65534", base.string()}), 0);
    EXPECT_EQ(bw::test::waitChild(bw::test::spawnChild("deploy_as_user", {base.string()})), 0);
}
