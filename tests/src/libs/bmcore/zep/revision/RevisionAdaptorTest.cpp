/*
 * Runs the two revision content adaptors, the one that moves a whole archive and the one that
 * moves single files, against a local HTTP server, temporary folders and a real deployment actor.
 * A harness owns these for one case: the test registers answers for the request paths, builds a
 * context whose manifest comes from the same path and content pairs as the served bytes, and runs
 * a deploy, upload, create or download. It then compares the disk, the recorded requests, the
 * progress events and the failure text with what it expects. Answers must be routed before the
 * adaptor call that asks for them. Failure cases also check that the target tree, the temporary
 * folder and the journals hold no trace of the attempt. The last two tests size a deployment plan
 * against a lowered limit and try it from both sides.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "RealDeploymentService.h"
#include "TestApplicationHost.h"
#include "bmcore/config/Configuration.h"
#include "bmcore/network/Network.h"
#include "bmcore/transactional/Actor.h"
#include "bmcore/zep/deploy/Hash.h"
#include "bmcore/zep/deployment/DeploymentActor.h"
#include "bmcore/zep/fscompat/SystemQueries.h"
#include "bmcore/zep/revision/RevisionContentAdaptor.h"
#include "bmcore/zep/store/PlatformInfo.h"
#include "common/ExceptionText.h"
#include "deployment2/bundle/DeploymentPlanJson.h"
#include "support/HttpTestServer.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "support/TreeSnapshot.h"

namespace {

namespace fs = std::filesystem;
namespace zep = bw::bm::zep;
using bw::test::HttpAnswer;
using nlohmann::json;
using Files = std::vector<std::pair<std::string, std::string>>;  // relative path, content

// Sets the three fields the tests vary most. The others (drop, hold, generatedBytes) keep their
// defaults, and a test that wants a broken or generated body sets them on the returned value.
bw::test::HttpAnswer revisionAnswer(int status, std::string body, std::string contentType) {
    return bw::test::HttpAnswer{.status = status, .body = std::move(body), .contentType = std::move(contentType)};
}

// Uses the program's own Hash class, so manifests built here agree with what the adaptors compute.
// Whether that digest is right is a separate question, which sha256sumOf answers with the system's
// tool.
std::string adaptorSha256(const std::string& content) {
    zep::Hash h("sha256");
    h.update(content.data(), content.size());
    return h.finalise();
}

// The system's own digest of a file, to compare with what was deployed.
std::string sha256sumOf(const fs::path& file) {
    std::string out;
    if (bw::test::runTool({"sha256sum", file.string()}, &out) != 0) return "(sha256sum failed)";
    // sha256sum prints 64 hex digits and then the file name. Cutting the name off lets files at
    // different paths compare equal.
    return out.substr(0, 64);
}

// Adds "row 0", "row 7919", "row 15838" and so on, and stops at the first length of 400000 or
// more, so the size is slightly above that figure and the same in every run. It must stay above
// secondVersion in this file: globals of one file are initialised in order, and secondVersion
// copies it.
const std::string adaptorBigContent = [] {
    std::string s;
    for (int i = 0; s.size() < 400000; ++i) s += "row " + std::to_string(i * 7919) + "\n";
    return s;
}();

zep::Manifest manifestOf(const Files& files) {
    zep::Manifest m;
    for (const auto& [rel, content] : files) {
        // The key is the pattern, for example "${app}/sub/b.txt", not a path on disk. Hash and
        // size come from the same content, so a test that wants a mismatch must change the
        // manifest or the served bytes afterwards.
        m.files[zep::PatternSingular("${app}/" + rel)] = {{}, adaptorSha256(content), content.size()};
        // Walks up from the file's folder until the path is empty: "x/y/f.txt" adds "${app}/x/y"
        // and then "${app}/x", while "a.txt" adds nothing. Two files in one folder meet in the
        // same map key. The root "${app}" itself is not listed.
        for (fs::path p = fs::path(rel).parent_path(); !p.empty(); p = p.parent_path())
            m.directories[zep::PatternSingular("${app}/" + p.string())] = {};
    }
    return m;
}

// A tar.xz with the entries named by their patterns, as the package service keeps them.
std::string makeRevisionArchive(const fs::path& work, const Files& files) {
    const fs::path staging = work / "staging";
    const fs::path archive = work / "revision.tar.xz";
    // With -C the entry names start at the staging folder, so the archive holds "${app}/a.txt" and
    // no temporary path.
    std::vector<std::string> tar = {"tar", "-cJf", archive.string(), "-C", staging.string()};
    for (const auto& [rel, content] : files) {
        // "${app}" is a literal folder name here. Nothing expands it, because the entries must
        // carry the pattern itself.
        bw::test::writeFile(staging / "${app}" / rel, content);
        tar.push_back("${app}/" + rel);
    }
    // Throws instead of returning, so a missing or failing tar is not mistaken for an adaptor that
    // refuses an archive.
    if (bw::test::runTool(tar) != 0) throw std::runtime_error("tar failed");
    const std::string bytes = bw::test::readFile(archive);
    // The bytes are already in memory. Removing both leaves the work folder ready for another
    // call, as in the failure test that packs a good and a tampered version in the same place.
    fs::remove_all(staging);
    fs::remove(archive);
    return bytes;
}

// Builds the form that snapshot returns, so the two can be compared directly: {"sub/b.txt",
// "bravo"} gives "sub" the value "d" and "sub/b.txt" the value "f:bravo". Parent folders are
// included, so a folder left behind or not created shows up as a difference.
bw::test::Tree treeOf(const Files& files) {
    bw::test::Tree tree;
    for (const auto& [rel, content] : files) {
        tree[rel] = "f:" + content;
        for (fs::path p = fs::path(rel).parent_path(); !p.empty(); p = p.parent_path()) tree[p.string()] = "d";
    }
    return tree;
}

// Takes the document by value, so the caller's base reply stays as it was for the next case. In a
// merge patch, nested objects are merged key by key and a null removes its key.
json revisionPatched(json document, const json& patch) {
    document.merge_patch(patch);
    return document;
}

// A folder that does not exist counts as empty, because a run refused early may not have created
// it.
bool adaptorFolderEmpty(const fs::path& folder) { return !fs::exists(folder) || fs::is_empty(folder); }

// Keeps the order in which the parts arrived, so a comparison with a list checks the order as well
// as the names.
std::vector<std::string> partNames(const bw::test::CapturedRequest& request) {
    std::vector<std::string> names;
    for (const auto& part : request.parts) names.push_back(part.name);
    return names;
}

// Returns the first part of that name, or null when there is none. The pointer leads into the
// request's own parts, so it must not be used after the request is gone.
const bw::test::CapturedPart* partNamed(const bw::test::CapturedRequest& request, const std::string& name) {
    for (const auto& part : request.parts)
        if (part.name == name) return &part;
    return nullptr;
}

// The stand-in package service, a logged-in account, a real coordinator whose "zep_deployment" is
// the real actor (service deployments through the real service program), and a listener that records.
struct AdaptorHarness {
    // Members are built in the order they stand and destroyed in reverse. The test host comes
    // after the configuration and the log folder because its actor loader uses both, so it is gone
    // before they are.
    bw::test::HttpTestServer server;
    std::shared_ptr<bw::bm::Configuration> config = bw::bm::Configuration::createDefault();
    fs::path base = bw::test::makeTempDir("adaptor");
    // Lies two levels below the base, so a test can take a snapshot of "root" and also notice
    // stray files beside the app folder. The journals go to "base/journals", outside that
    // snapshot.
    fs::path app = base / "root" / "app";
    fs::path logGroup = bw::test::makeTempDir("logs");
    std::unique_ptr<bw::test::TestApplicationHost> testHost;
    // Gives "${app}" its value. Contexts take a copy, so a test can point one deploy at another
    // folder without touching the harness.
    zep::InstallationEnvironment env;

    // Guards the recorded events. It does not guard onEvent, which tests set before they start an
    // adaptor and clear, if at all, after it has returned.
    std::mutex lock;
    std::vector<zep::Progress> events;
    std::function<void(const zep::Progress&)> onEvent;

    AdaptorHarness() {
        // Points the adaptors at the local server. The empty path yields the bare origin, to which
        // they add their own request paths.
        config->putString("serverorigin.zep", server.url(""));
        // Decides what automatic mode does when the files lie outside the program files folder.
        // Tests that need one mode for certain set it in their context.
        config->putString("zep.use-direct-deployment", "true");
        // Supplies the logged-in account. Its first value is the token the tests later look for as
        // "Bearer tok-secret", and look for in vain on requests to upload targets.
        bw::bm::Network::setup(*config, [] {
            return std::optional<bw::bm::Account>(bw::bm::Account{"tok-secret", "u", "e"});
        });
        bw::test::registerRealDeploymentService();
        // The loader captures this, so the harness must stay at one address. The mutex member
        // already makes it neither copyable nor movable.
        bw::bm::transactional::ActorLoaderList loaders = {
            {zep::deploymentActorName, bw::bm::transactional::ActorLoader([this] {
                 return std::make_shared<zep::DeploymentActor>(*config, logGroup);
             })}};
        testHost = std::make_unique<bw::test::TestApplicationHost>(
            base / "journals", bw::test::TestApplicationHost::HostVariableTable{}, loaders);
        env.variables["app"].value = app.string();
        // The target has to exist for the first snapshot of an app folder that received nothing,
        // which the tests expect to be empty.
        fs::create_directories(app);
    }

    zep::Emitter emitter() {
        return zep::Emitter(std::make_shared<zep::EventSource>("A:test", "Install"),
                            [this](const zep::Event<zep::Progress>& event) {
                                // The hook runs before the lock is taken, so it may itself call
                                // eventsOf without a deadlock. It sees an event before that event
                                // is in the record.
                                if (onEvent) onEvent(event.value);
                                std::lock_guard<std::mutex> guard(lock);
                                events.push_back(event.value);
                                return true;
                            });
    }
    template <class Adaptor>
    Adaptor adaptor() {
        // Makes a new adaptor on each call, with the emitter that records into this harness.
        // Configuration values a test changes should therefore be set before this call.
        return Adaptor(*config, testHost->host().startTransaction, emitter(), {});
    }
    fs::path tempDir() const { return config->getPath("zep.temp_dir"); }
    // The calls logged by the real service program. An empty list is how the tests show that work
    // stayed in this process or was refused before the service was reached.
    std::vector<std::string> serviceCalls() { return bw::test::realServiceBundleCalls(logGroup); }
    std::vector<zep::Progress> eventsOf(const std::string& step) {
        // Copies the matching events under the lock, so the caller can go through the result
        // without holding it. Events of an earlier install through the same harness are included.
        std::lock_guard<std::mutex> guard(lock);
        std::vector<zep::Progress> out;
        for (const auto& e : events)
            if (e.step == step) out.push_back(e);
        return out;
    }
    // A direct deploy of the given files to the harness's app folder. The installed instance, the
    // known files and the onDeployed callback are left unset for the test to fill in.
    zep::RevisionContentAdaptor::DeployContext context(const std::string& revision, const Files& files) {
        zep::RevisionContentAdaptor::DeployContext c;
        c.packageId = "pkg-1";
        c.revisionId = revision;
        c.manifest = manifestOf(files);
        c.environment = env;
        c.deploymentOptions.mode = zep::DeploymentMode::direct;
        return c;
    }
    // Installs `files` as a first version through the archive adaptor.
    zep::InstalledPackageInstance install(const Files& files) {
        // The route and the context both use "v1", so this is a real deploy that leaves one
        // request and its Download events in the harness. Tests that count requests afterwards
        // take the count after this call as their start.
        server.route("/cpp/zep/packages/pkg-1/v1/download",
                     revisionAnswer(200, makeRevisionArchive(base, files), "application/x-gtar"));
        adaptor<zep::RevisionContentArchiveAdaptor>().deploy(context("v1", files));
        // The returned instance is put together from the same files, not read back from the
        // adaptor. A context holds only a pointer to it, so the test must keep it alive until its
        // deploy has returned.
        zep::InstalledPackageInstance installed;
        installed.environment = env;
        installed.manifest = manifestOf(files);
        return installed;
    }
};

const Files firstVersion = {{"a.txt", "alpha v1"}, {"old/o.txt", "old file"}, {"sub/b.txt", "bravo"}};
const Files secondVersion = {{"a.txt", "alpha v2, longer"}, {"new/c.bin", adaptorBigContent}, {"sub/b.txt", "bravo"}};

}  // namespace

// Three deploys share one harness: v1 into an empty folder, v2 over v1, and v3 into a second
// folder from local copies. The first two bring the request count to two, and the third must leave
// it there.
TEST(RevisionArchiveAdaptor, DeploysTheDownloadedArchiveAndReplacesAnInstance) {
    AdaptorHarness h;
    // A fresh install: one authorised download, every file as the fixture, the result handed over.
    std::vector<zep::RevisionContentAdaptor::ContentResult> deployed;
    auto first = h.context("v1", firstVersion);
    first.onDeployed = [&](zep::RevisionContentAdaptor::ContentResult r) { deployed.push_back(std::move(r)); };
    h.server.route("/cpp/zep/packages/pkg-1/v1/download",
                   revisionAnswer(200, makeRevisionArchive(h.base, firstVersion), "application/x-gtar"));
    // While it arrives the archive is the user's alone, in the user's private folder.
    std::set<fs::perms> archiveModes;
    h.onEvent = [&](const zep::Progress& p) {
        // An event at 0 reports no received bytes yet, so the archive need not be on disk. From
        // the first bytes on, the file must be there with its final permissions.
        if (p.step != "Download" || p.current == 0) return;
        for (const auto& entry : fs::directory_iterator(h.tempDir())) archiveModes.insert(entry.status().permissions());
        archiveModes.insert(fs::status(h.tempDir()).permissions());
    };
    const auto result = h.adaptor<zep::RevisionContentArchiveAdaptor>().deploy(first);
    h.onEvent = nullptr;
    // The set folds equal modes together. Two entries, 0600 for the archive and 0700 for the
    // folder, mean that no event saw a third mode, not even briefly. An empty set would show that
    // the hook never looked.
    EXPECT_EQ(archiveModes,
              (std::set<fs::perms>{fs::perms::owner_read | fs::perms::owner_write, fs::perms::owner_all}));
    EXPECT_EQ(bw::test::snapshot(h.app), treeOf(firstVersion));
    // A second check beside the snapshot: the deployed file and a freshly written copy must have
    // the same digest according to the system's tool, independent of the program's own hashing.
    const fs::path fixtures = bw::test::makeTempDir("fixtures");
    for (const auto& [rel, content] : firstVersion) {
        bw::test::writeFile(fixtures / rel, content);
        EXPECT_EQ(sha256sumOf(h.app / rel), sha256sumOf(fixtures / rel)) << rel;
    }
    ASSERT_EQ(deployed.size(), 1u);
    EXPECT_EQ(deployed[0].revisionId, "v1");
    // Compared as JSON, so files, folders, hashes and sizes are all covered by a single
    // comparison.
    EXPECT_EQ(json(deployed[0].manifest), json(manifestOf(firstVersion)));
    EXPECT_EQ(result.revisionId, "v1");
    auto requests = h.server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].header("accept"), "application/x-gtar, application/zip, application/octet-stream");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok-secret");
    EXPECT_TRUE(adaptorFolderEmpty(h.tempDir()));
    EXPECT_TRUE(adaptorFolderEmpty(h.base / "journals"));
    EXPECT_TRUE(h.serviceCalls().empty());  // direct mode
    // The archive's size is the total from the first event on; the last event reaches it.
    const auto downloads = h.eventsOf("Download");
    ASSERT_FALSE(downloads.empty());
    EXPECT_EQ(downloads.front().current, 0);
    EXPECT_GT(downloads.front().total, 0);
    EXPECT_EQ(downloads.back(), (zep::Progress{"Download", downloads.front().total, downloads.front().total}));

    // Replacing it: files of both versions are modified, those only in the old one removed, and the
    // user's own file stays.
    bw::test::writeFile(h.app / "mine.txt", "the user's own");
    zep::InstalledPackageInstance installed;
    installed.environment = h.env;
    installed.manifest = manifestOf(firstVersion);
    auto second = h.context("v2", secondVersion);
    // Only the address is stored, so installed has to live until the deploy below has returned.
    second.installedInstance = &installed;
    h.server.route("/cpp/zep/packages/pkg-1/v2/download",
                   revisionAnswer(200, makeRevisionArchive(h.base, secondVersion), "application/x-gtar"));
    h.adaptor<zep::RevisionContentArchiveAdaptor>().deploy(second);
    // treeOf(secondVersion) has neither "old/o.txt" nor "old", so the comparison also requires
    // that the folder emptied by the update is gone.
    auto expected = treeOf(secondVersion);
    expected["mine.txt"] = "f:the user's own";
    EXPECT_EQ(bw::test::snapshot(h.app), expected);
    EXPECT_TRUE(adaptorFolderEmpty(h.tempDir()));

    // Every file known locally: nothing is asked of the service.
    const fs::path known = bw::test::makeTempDir("known");
    auto third = h.context("v3", secondVersion);
    for (const auto& [rel, content] : secondVersion) {
        bw::test::writeFile(known / rel, content);
        // The key is the manifest's pattern and the value a file on this machine. With an entry
        // for each file of the revision, there is nothing left to download.
        third.knownFiles[zep::PatternSingular("${app}/" + rel)] = known / rel;
    }
    const fs::path app2 = h.base / "root" / "app2";
    fs::create_directories(app2);
    // A different, empty target: the files found there afterwards can't be left over from the v2
    // deploy. No v3 route is registered either, so a download attempt would have no archive to
    // find.
    third.environment.variables["app"].value = app2.string();
    const std::size_t before = h.server.requests().size();
    h.adaptor<zep::RevisionContentArchiveAdaptor>().deploy(third);
    EXPECT_EQ(h.server.requests().size(), before);
    EXPECT_EQ(bw::test::snapshot(app2), treeOf(secondVersion));
}

TEST(RevisionArchiveAdaptor, AFailedDeployLeavesTheTreeAndTheTempFolderAsTheyWere) {
    struct FailureCase {
        const char* name;
        HttpAnswer answer;
        // Also says whether onDeployed is expected to run at all: it is reached in the one case
        // where the download and its checks succeed.
        bool throwInCallback = false;
        // When empty, a failure is still required, but its wording is left open.
        std::string failure;
    };
    Files tampered = secondVersion;
    // Equal length means a size check can't catch this one. The failure has to come from comparing
    // the hash.
    tampered[0].second = "alpha v2, LONGER";  // same size, other bytes than the manifest says
    const fs::path work = bw::test::makeTempDir("archives");
    const std::string good = makeRevisionArchive(work, secondVersion);
    HttpAnswer truncated = revisionAnswer(200, good, "application/x-gtar");
    // The server closes the connection before the whole body has been sent, although the status is
    // 200.
    truncated.drop = true;
    const std::vector<FailureCase> cases = {
        {"onDeployed throws", revisionAnswer(200, good, "application/x-gtar"), true, "refused by the store"},
        {"404", revisionAnswer(404, "{}", "application/json"), false, "Unable to download revision content."},
        {"500", revisionAnswer(500, "oops", "text/plain"), false, "Unable to download revision content."},
        {"truncated", truncated, false, "Unable to download revision content."},
        {"bytes differ from the manifest",
         revisionAnswer(200, makeRevisionArchive(work, tampered), "application/x-gtar"), false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new harness for each case, so that routes, requests and leftovers of one failure can't
        // influence the next.
        AdaptorHarness h;
        auto installed = h.install(firstVersion);
        // Taken from "root" after the install, so the old version is the state that must come
        // back, and anything created beside the app folder counts as a difference.
        const auto before = bw::test::snapshot(h.base / "root");
        auto context = h.context("v2", secondVersion);
        context.installedInstance = &installed;
        bool called = false;
        context.onDeployed = [&](zep::RevisionContentAdaptor::ContentResult) {
            called = true;
            // The files are already deployed at this point. Throwing here shows that the caller's
            // refusal still undoes them, as happens when the store can't record the new revision.
            if (c.throwInCallback) throw std::runtime_error("refused by the store");
        };
        h.server.route("/cpp/zep/packages/pkg-1/v2/download", c.answer);
        const std::string failure =
            bw::test::failureOf([&] { h.adaptor<zep::RevisionContentArchiveAdaptor>().deploy(context); });
        if (!c.failure.empty())
            EXPECT_NE(failure.find(c.failure), std::string::npos) << failure;
        else
            EXPECT_FALSE(failure.empty());
        // In the download and hash cases the callback must not have run, or the caller would have
        // recorded a revision that was then rolled back.
        EXPECT_EQ(called, c.throwInCallback);
        EXPECT_EQ(bw::test::snapshot(h.base / "root"), before);
        EXPECT_TRUE(adaptorFolderEmpty(h.tempDir()));
        EXPECT_TRUE(adaptorFolderEmpty(h.base / "journals"));
    }
}

TEST(RevisionArchiveAdaptor, AManifestSizeThatDiffersFromTheFileIsRefusedAsAHashIs) {
    // The right bytes and hash, a size of 999 for a 3-byte file: refused before the transaction
    // commits, in this process and in the deployment service alike.
    const Files files = {{"a.txt", "abc"}, {"sub/b.txt", "bravo"}};
    for (const auto mode : {zep::DeploymentMode::direct, zep::DeploymentMode::service}) {
        SCOPED_TRACE(mode == zep::DeploymentMode::direct ? "direct" : "service");
        AdaptorHarness h;
        auto context = h.context("v1", files);
        // at() rather than [], so a key that doesn't match the manifest throws instead of quietly
        // adding another entry.
        context.manifest.files.at(zep::PatternSingular("${app}/a.txt")).size = 999;
        context.deploymentOptions.mode = mode;
        fs::path app = h.app;
        if (mode == zep::DeploymentMode::service) {
            // The service case works under the program files folder. The process id in the name
            // keeps test processes that run side by side out of each other's folder.
            app = fs::path(zep::programFilesFolder().string()) / "Maker" / ("Sized" + std::to_string(::getpid()));
            fs::create_directories(app);
            context.environment.variables["app"].value = app.string();
        }
        bool committed = false;
        context.onDeployed = [&](zep::RevisionContentAdaptor::ContentResult) { committed = true; };
        h.server.route("/cpp/zep/packages/pkg-1/v1/download",
                       revisionAnswer(200, makeRevisionArchive(h.base, files), "application/x-gtar"));
        const std::string failure =
            bw::test::failureOf([&] { h.adaptor<zep::RevisionContentArchiveAdaptor>().deploy(context); });
        // The message is checked in two pieces because the path between them differs with the mode
        // and the run.
        EXPECT_NE(failure.find("Deployed file size differs from the plan, "), std::string::npos) << failure;
        EXPECT_NE(failure.find("a.txt\": expected 999, got 3"), std::string::npos) << failure;
        EXPECT_FALSE(committed);
        EXPECT_TRUE(bw::test::snapshot(app).empty());
        EXPECT_TRUE(adaptorFolderEmpty(h.tempDir()));
        EXPECT_TRUE(adaptorFolderEmpty(h.base / "journals"));
        if (mode == zep::DeploymentMode::service) {
            // Shows that the refusal came by way of the service. Without this, the case would also
            // pass if the work had been done in this process.
            EXPECT_FALSE(h.serviceCalls().empty());
            fs::remove_all(app);
        }
    }
}

TEST(RevisionFileRefAdaptor, FetchesTheMissingFilesInPlanOrder) {
    AdaptorHarness h;
    auto installed = h.install(firstVersion);
    const Files revision = {{"a.txt", "alpha v2, longer"},
                            {"k.txt", "known locally"},
                            {"new/c.bin", adaptorBigContent},
                            {"sub/b.txt", "bravo, changed"}};
    auto context = h.context("v2", revision);
    context.installedInstance = &installed;
    const fs::path known = bw::test::makeTempDir("known") / "k.txt";
    bw::test::writeFile(known, "known locally");
    context.knownFiles[zep::PatternSingular("${app}/k.txt")] = known;
    // One answer per request, in the order of the plan: indexes 0, 2 and 3 of the revision. Index
    // 1 is k.txt, which must not be requested. If the order were different, a file would receive
    // another file's bytes and fail its hash.
    h.server.route("/cpp/zep/packages/pkg-1/v2/download-file",
                   std::vector<HttpAnswer>{revisionAnswer(200, revision[0].second, "application/octet-stream"),
                                           revisionAnswer(200, revision[2].second, "application/octet-stream"),
                                           revisionAnswer(200, revision[3].second, "application/octet-stream")});
    // What the download folder holds each time a download reports.
    std::vector<std::set<std::string>> seen;
    bool privateModes = true;
    h.onEvent = [&](const zep::Progress& p) {
        if (p.step != "Download" || p.current == 0) return;
        std::set<std::string> names;
        // The temporary folder holds a folder per run, and the downloads lie inside that, hence
        // the two nested loops.
        for (const auto& folder : fs::directory_iterator(h.tempDir())) {
            // Private to the user: the folders 0700, the downloads 0600.
            if (fs::status(folder.path()).permissions() != fs::perms::owner_all) privateModes = false;
            for (const auto& file : fs::directory_iterator(folder.path())) {
                names.insert(file.path().filename().string());
                if (fs::status(file.path()).permissions() != (fs::perms::owner_read | fs::perms::owner_write))
                    privateModes = false;
            }
        }
        if (fs::status(h.tempDir()).permissions() != fs::perms::owner_all) privateModes = false;
        // Many events arrive while one file downloads. Only a change in the set of names is
        // recorded, so the result doesn't depend on how the body was split into chunks.
        if (seen.empty() || seen.back() != names) seen.push_back(names);
    };
    // The install above has already made one request, so the new ones start at this index.
    const std::size_t before = h.server.requests().size();
    h.adaptor<zep::RevisionContentFileRefAdaptor>().deploy(context);

    EXPECT_EQ(bw::test::snapshot(h.app), treeOf(revision));
    const auto requests = h.server.requests();
    ASSERT_EQ(requests.size() - before, 3u);
    const std::vector<std::string> keys = {"${app}/a.txt", "${app}/new/c.bin", "${app}/sub/b.txt"};
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const auto& r = requests[before + i];
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.path, "/cpp/zep/packages/pkg-1/v2/download-file");
        EXPECT_EQ(r.header("X-ZEP-Filename"), keys[i]);
        EXPECT_EQ(r.header("accept"), "application/octet-stream, */*");
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        EXPECT_EQ(r.header("Authorization"), "Bearer tok-secret");
    }
    // The downloads are named by a running number, not by their own file names, and earlier ones
    // stay until the last has arrived. A set that shrank in between would mean a file was moved
    // out before everything was fetched.
    const std::vector<std::set<std::string>> expectedSeen = {{"0"}, {"0", "1"}, {"0", "1", "2"}};
    EXPECT_EQ(seen, expectedSeen);
    EXPECT_TRUE(privateModes);
    const auto downloads = h.eventsOf("Download");
    // Only what is fetched counts: 16 bytes for a.txt, the big content, and 14 for sub/b.txt. The
    // 13 bytes of k.txt are left out because that file is known locally.
    const std::int64_t total =
        static_cast<std::int64_t>(revision[0].second.size() + revision[2].second.size() + revision[3].second.size());
    ASSERT_GE(downloads.size(), 2u);
    EXPECT_EQ(downloads.back(), (zep::Progress{"Download", total, total}));
    // Searches the list instead of taking its front, because the first Download events belong to
    // the install of v1.
    EXPECT_TRUE(std::any_of(downloads.begin(), downloads.end(),
                            [&](const zep::Progress& p) { return p.current == 0 && p.total == total; }));
    EXPECT_TRUE(adaptorFolderEmpty(h.tempDir()));
}

TEST(RevisionFileRefAdaptor, ABadDownloadRollsBackAndLeavesNoFile) {
    const Files revision = {{"a.txt", "alpha v2, longer"}, {"new/c.bin", adaptorBigContent}, {"sub/b.txt", "bravo"}};
    // The first file arrives intact in each case, so the failure at the second happens with one
    // download already on disk that has to be cleaned up.
    HttpAnswer ok0 = revisionAnswer(200, revision[0].second, "application/octet-stream");
    HttpAnswer truncated = revisionAnswer(200, revision[1].second, "application/octet-stream");
    truncated.drop = true;
    struct FailureCase {
        const char* name;
        HttpAnswer second;
        bool throwInCallback = false;
        // The default holds for the cases where the second file is bad. The callback case replaces
        // it with the text it throws.
        std::string failure = "Unable to download revision file content.";
    };
    std::string flipped = revision[1].second;
    // Changes one bit and leaves the length alone, so that only the hash can tell. The two cases
    // about length differ from the manifest by one byte each, one longer and one shorter.
    flipped[1000] ^= 1;
    const std::vector<FailureCase> cases = {
        {"404", revisionAnswer(404, "{}", "application/json")},
        {"500", revisionAnswer(500, "no", "text/plain")},
        {"truncated", truncated},
        {"other bytes", revisionAnswer(200, flipped, "application/octet-stream")},
        {"longer than the manifest", revisionAnswer(200, revision[1].second + "x", "application/octet-stream")},
        {"shorter than the manifest", revisionAnswer(200, revision[1].second.substr(1), "application/octet-stream")},
        {"onDeployed throws", revisionAnswer(200, revision[1].second, "application/octet-stream"), true,
         "refused by the store"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AdaptorHarness h;
        auto installed = h.install(firstVersion);
        const auto before = bw::test::snapshot(h.base / "root");
        auto context = h.context("v2", revision);
        context.installedInstance = &installed;
        context.onDeployed = [&](zep::RevisionContentAdaptor::ContentResult) {
            if (c.throwInCallback) throw std::runtime_error("refused by the store");
        };
        h.server.route("/cpp/zep/packages/pkg-1/v2/download-file",
                       std::vector<HttpAnswer>{ok0, c.second,
                                               revisionAnswer(200, revision[2].second, "application/octet-stream")});
        const std::string failure =
            bw::test::failureOf([&] { h.adaptor<zep::RevisionContentFileRefAdaptor>().deploy(context); });
        EXPECT_NE(failure.find(c.failure), std::string::npos) << failure;
        // The old version must be back byte for byte, including old/o.txt, which the update would
        // have removed.
        EXPECT_EQ(bw::test::snapshot(h.base / "root"), before);
        EXPECT_TRUE(adaptorFolderEmpty(h.tempDir()));
        EXPECT_TRUE(adaptorFolderEmpty(h.base / "journals"));
    }
}

TEST(RevisionArchiveAdaptor, UploadCreatesTheRevisionAndSendsTheArchiveWithoutTheToken) {
    AdaptorHarness h;
    // Outside root/app, and named explicitly in found below. The upload reads the paths given
    // there, not the folder that "${app}" stands for in the environment.
    const fs::path sources = h.base / "src";
    const Files files = {{"a.txt", "alpha"}, {"sub/b.txt", adaptorBigContent}};
    zep::FileDiscoveryResult found;
    for (const auto& [rel, content] : files) {
        bw::test::writeFile(sources / rel, content);
        found.files[zep::PatternSingular("${app}/" + rel)] = {sources / rel, {}};
    }
    // The id is a number here and comes back as the text "12". The headers are there to be
    // interpreted: a Content-Type that must be replaced, and a list of mixed values that must
    // become a single header.
    const json reply = {{"resource_package_revision_id", 12},
                        {"upload_to",
                         {{"flow", "http-single"},
                          {"url", h.server.url("/upload/archive?sig=abc")},
                          {"method", "PUT"},
                          {"headers", {{"Content-Type", "text/plain"}, {"x-list", {"1", 2, 2.5}}}}}}};
    h.server.route("/cpp/zep/packages/pkg-1", revisionAnswer(200, reply.dump(), "application/json"));
    h.server.route("/upload/archive", revisionAnswer(200, "", "text/plain"));
    h.config->putString("application.version", "9.8.7");

    // The constraints are given with "host.id" first, but the request must carry them sorted by
    // name, "a" before "host.id", as the list of parts below expects.
    zep::RevisionContentAdaptor::UploadContext context{{"pkg-1", {{"host.id", "ps"}, {"a", "1"}}},
                                                       zep::DeploymentMode::auto_};
    int callbacks = 0;
    const auto result =
        h.adaptor<zep::RevisionContentArchiveAdaptor>().upload(context, h.env, found, nullptr, [&](zep::Manifest& m) {
            // Runs once, before the create request is sent. The folder it adds must therefore
            // appear both in the manifest the service receives and in the one returned.
            ++callbacks;
            m.directories[zep::PatternSingular("${app}/extra")] = {};
        });
    EXPECT_EQ(result.revisionId, "12");
    EXPECT_EQ(callbacks, 1);
    EXPECT_EQ(result.manifest.files.size(), 2u);

    const auto requests = h.server.requests();
    ASSERT_EQ(requests.size(), 2u);
    const auto& create = requests[0];
    EXPECT_EQ(create.method, "POST");
    EXPECT_EQ(create.path, "/cpp/zep/packages/pkg-1");
    EXPECT_EQ(create.header("accept"), "application/json");
    EXPECT_EQ(create.header("Authorization"), "Bearer tok-secret");
    const std::vector<std::string> names = {"manifest",
                                            "created_with[platform][os]",
                                            "created_with[platform][arch]",
                                            "created_with[platform][version]",
                                            "created_with[platform][locale]",
                                            "created_with[tool]",
                                            "created_with[hardware_uid]",
                                            "package[size]",
                                            "constraints[a][]",
                                            "constraints[host.id][]"};
    EXPECT_EQ(partNames(create), names);
    ASSERT_EQ(create.parts.size(), names.size());
    EXPECT_EQ(create.parts[0].fileName, "manifest.json");
    EXPECT_EQ(create.parts[0].contentType, "");
    EXPECT_EQ(json::parse(create.parts[0].bytes), json(result.manifest));
    // The line above compares the parsed values. This one requires the very same text, with no
    // difference in spacing or order of keys.
    EXPECT_EQ(create.parts[0].bytes, json(result.manifest).dump());
    EXPECT_TRUE(result.manifest.directories.count(zep::PatternSingular("${app}/extra")));  // the callback's change
    EXPECT_EQ(partNamed(create, "created_with[platform][os]")->bytes, "Linux");
    EXPECT_EQ(partNamed(create, "created_with[platform][arch]")->bytes,
              zep::architectureName(zep::currentArchitecture()));
    EXPECT_EQ(partNamed(create, "created_with[tool]")->bytes, "BM 9.8.7");
    EXPECT_FALSE(partNamed(create, "created_with[hardware_uid]")->bytes.empty());
    EXPECT_EQ(partNamed(create, "constraints[host.id][]")->bytes, "ps");

    const auto& put = requests[1];
    EXPECT_EQ(put.method, "PUT");
    EXPECT_EQ(put.path, "/upload/archive");
    // The token belongs to the package service. The upload target is an address from the service's
    // reply and must not receive the account's credentials.
    EXPECT_EQ(put.headerCount("Authorization"), 0u);
    // The reply asked for "text/plain". One header with the adaptor's own type must remain, not
    // two that contradict each other.
    EXPECT_EQ(put.headerCount("content-type"), 1u);
    EXPECT_EQ(put.header("content-type"), "application/octet-stream");
    EXPECT_EQ(put.header("accept"), "*/*");
    // List values are joined with commas. Whole numbers stay as they are and 2.5 is written with
    // six decimals, as std::to_string does.
    EXPECT_EQ(put.header("x-list"), "1,2,2.500000");
    EXPECT_EQ(put.header("Content-Length"), std::to_string(put.body.size()));
    // The size announced in the create request equals the bytes sent later, so the archive has to
    // be complete before the revision is created.
    EXPECT_EQ(partNamed(create, "package[size]")->bytes, std::to_string(put.body.size()));
    // Listing the received bytes with tar proves that the body is a readable tar.xz whose entries
    // still carry their patterns.
    const fs::path received = bw::test::makeTempDir("received") / "a.tar.xz";
    bw::test::writeFile(received, put.body);
    std::string listing;
    ASSERT_EQ(bw::test::runTool({"tar", "-tJf", received.string()}, &listing), 0);
    EXPECT_NE(listing.find("${app}/a.txt"), std::string::npos);
    EXPECT_NE(listing.find("${app}/sub/b.txt"), std::string::npos);

    EXPECT_TRUE(h.serviceCalls().empty());  // auto from sources elsewhere: the configuration's direct choice
    EXPECT_TRUE(adaptorFolderEmpty(h.tempDir()));
    const auto uploads = h.eventsOf("Upload");
    ASSERT_FALSE(uploads.empty());
    EXPECT_EQ(uploads.back().current, static_cast<std::int64_t>(put.body.size()));
}

TEST(RevisionArchiveAdaptor, UploadInAutoModeFromProgramFilesGoesThroughTheService) {
    AdaptorHarness h;
    // The harness sets the configuration to direct deployment, yet files below the program files
    // folder must go through the service in automatic mode. The location of the sources decides
    // here, not the setting.
    const fs::path sources = fs::path(zep::programFilesFolder().string()) / "Maker" / "Plugin";
    bw::test::writeFile(sources / "p.dll", "plugin bytes");
    zep::FileDiscoveryResult found;
    found.files[zep::PatternSingular("${app}/p.dll")] = {sources / "p.dll", {}};
    const json reply = {
        {"resource_package_revision_id", "r-5"},
        {"upload_to",
         {{"flow", "http-single"}, {"url", h.server.url("/up")}, {"method", "POST"}, {"headers", json::object()}}}};
    h.server.route("/cpp/zep/packages/pkg-1", revisionAnswer(200, reply.dump(), "application/json"));
    h.server.route("/up", revisionAnswer(200, "", "text/plain"));
    zep::RevisionContentAdaptor::UploadContext context{{"pkg-1", {}}, zep::DeploymentMode::auto_};
    EXPECT_EQ(h.adaptor<zep::RevisionContentArchiveAdaptor>().upload(context, h.env, found, nullptr, {}).revisionId,
              "r-5");
    const auto calls = h.serviceCalls();
    ASSERT_FALSE(calls.empty());
    // The first logged call is the one that builds the archive, which shows that the service did
    // the reading and not this process.
    EXPECT_EQ(calls[0], "ZEPCreate");
    EXPECT_EQ(h.server.requests().back().method, "POST");
}

// Calls createRemoteRevision directly, so the replies are only parsed and the upload target they
// name is not contacted.
TEST(RevisionAdaptorCreate, RepliesAreReadOrRefused) {
    AdaptorHarness h;
    const fs::path archive = h.base / "a.tar.xz";
    bw::test::writeFile(archive, "not empty");
    const json target = {
        {"flow", "http-single"}, {"url", "https://up.example/x"}, {"method", "PUT"}, {"headers", json::object()}};
    // Takes its object by value and returns it without the key, so the shared target stays
    // complete for the other cases.
    auto without = [](json j, const char* key) {
        j.erase(key);
        return j;
    };
    struct ArchiveCase {
        const char* name;
        json reply;
        std::string expected;  // the id, or "!" + failure
        // A missing headers object is not fatal: the revision is still created, and the message in
        // the log is the one sign of it.
        bool headerErrorLogged = false;
    };
    const std::vector<ArchiveCase> archiveCases = {
        {"integer id", {{"resource_package_revision_id", 12}, {"upload_to", target}}, "12"},
        {"fractional id", {{"resource_package_revision_id", 1.5}, {"upload_to", target}}, "!Unexpected Id format."},
        {"no headers", {{"resource_package_revision_id", "r"}, {"upload_to", without(target, "headers")}}, "r", true},
        {"unknown method",
         {{"resource_package_revision_id", "r"}, {"upload_to", revisionPatched(target, {{"method", "PATCH"}})}},
         "!Unknown network method value."},
        {"unknown flow",
         {{"resource_package_revision_id", "r"}, {"upload_to", revisionPatched(target, {{"flow", "x"}})}},
         "!Unknown UploadFlow."},
        {"no upload_to", {{"resource_package_revision_id", "r"}}, "!Error parsing package create body."},
        {"empty id",
         {{"resource_package_revision_id", ""}, {"upload_to", target}},
         "!Invalid package create response."},
        {"empty url",
         {{"resource_package_revision_id", "r"}, {"upload_to", revisionPatched(target, {{"url", ""}})}},
         "!Invalid package create response."},
    };
    // One adaptor serves all the cases. Registering the same path again replaces the answer, so
    // each case gets its own reply.
    auto adaptor = h.adaptor<zep::RevisionContentArchiveAdaptor>();
    for (const auto& c : archiveCases) {
        SCOPED_TRACE(c.name);
        // A new capture per case, so that a message logged by an earlier reply isn't counted for
        // this one.
        bw::test::LogCapture log;
        h.server.route("/cpp/zep/packages/pkg-1", revisionAnswer(200, c.reply.dump(), "application/json"));
        // The first character separates the kinds: "!Unknown UploadFlow." expects a failure with
        // the text after the mark, while "12" expects that id.
        if (c.expected[0] == '!') {
            EXPECT_EQ(bw::test::failureOf([&] {
                          adaptor.createRemoteRevision({"pkg-1", {}}, {}, archive);
                      }),
                      c.expected.substr(1));
            continue;
        }
        EXPECT_EQ(adaptor.createRemoteRevision({"pkg-1", {}}, {}, archive).id, c.expected);
        EXPECT_EQ(log.contains("[zep] Unable to get headers for http target. "), c.headerErrorLogged);
    }
    h.server.route("/cpp/zep/packages/pkg-1", revisionAnswer(200, "{not json", "application/json"));
    {
        bw::test::LogCapture log;
        EXPECT_EQ(bw::test::failureOf([&] {
                      adaptor.createRemoteRevision({"pkg-1", {}}, {}, archive);
                  }),
                  "Error parsing package create body.");
        EXPECT_TRUE(log.contains("[zep] Error parsing package create body. "));
    }

    // An empty archive is refused before anything is sent.
    const std::size_t sent = h.server.requests().size();
    const fs::path empty = h.base / "empty.tar.xz";
    bw::test::writeFile(empty, "");
    EXPECT_EQ(bw::test::failureOf([&] {
                  adaptor.createRemoteRevision({"pkg-1", {}}, {}, empty);
              }),
              "Created package must not be empty.");
    EXPECT_EQ(h.server.requests().size(), sent);

    auto fileRef = h.adaptor<zep::RevisionContentFileRefAdaptor>();
    const json counts = {{"resource_package_revision_id", 7}, {"batch_count", 2}, {"file_count", 3}, {"file_size", 99}};
    json withNullBatch = counts;
    withNullBatch["batch"] = nullptr;  // a merge patch would remove the key instead
    // A null batch is valid and reads as empty, while the counts next to it are still taken over.
    // A reply without the key, tried a few lines below, is a parse error.
    h.server.route("/cpp/zep/packages/pkg-1", revisionAnswer(200, withNullBatch.dump(), "application/json"));
    const auto nullBatch = fileRef.createRemoteRevision({"pkg-1", {}}, {});
    EXPECT_EQ(nullBatch.id, "7");
    EXPECT_TRUE(nullBatch.batch.empty());
    EXPECT_EQ(nullBatch.batchCount, 2);
    EXPECT_EQ(nullBatch.fileCount, 3);
    EXPECT_EQ(nullBatch.fileSize, 99u);
    // When files are sent one by one there is no archive, so the create request must not announce
    // an archive size.
    EXPECT_EQ(partNamed(h.server.requests().back(), "package[size]"), nullptr);
    h.server.route("/cpp/zep/packages/pkg-1", revisionAnswer(200, counts.dump(), "application/json"));
    EXPECT_EQ(bw::test::failureOf([&] {
                  fileRef.createRemoteRevision({"pkg-1", {}}, {});
              }),
              "Error parsing package create body.");
    // The reply names b before a, and the batch must come out sorted by key. The upload test
    // relies on that order for its requests.
    h.server.route(
        "/cpp/zep/packages/pkg-1",
        revisionAnswer(
            200, revisionPatched(counts, {{"batch", {{"files", {{"${app}/b", target}, {"${app}/a", target}}}}}}).dump(),
            "application/json"));
    const auto withBatch = fileRef.createRemoteRevision({"pkg-1", {}}, {});
    ASSERT_EQ(withBatch.batch.size(), 2u);
    EXPECT_EQ(withBatch.batch.begin()->first, "${app}/a");
}

TEST(RevisionFileRefAdaptor, UploadSendsEveryBatchTheServiceNames) {
    AdaptorHarness h;
    const fs::path sources = h.base / "src";
    const Files files = {{"a.txt", "alpha"}, {"b.txt", adaptorBigContent}, {"c.txt", "charlie"}};
    zep::FileDiscoveryResult found;
    std::uint64_t total = 0;
    for (const auto& [rel, content] : files) {
        bw::test::writeFile(sources / rel, content);
        found.files[zep::PatternSingular("${app}/" + rel)] = {sources / rel, {}};
        total += content.size();
    }
    // Builds an upload target on this harness's server. It needs the running server's address, so
    // it can't be a constant.
    auto dest = [&](const std::string& path, const char* method) {
        return json{
            {"flow", "http-single"}, {"url", h.server.url(path)}, {"method", method}, {"headers", json::object()}};
    };
    // Three batches are announced, but the first is already in this reply, so the adaptor has to
    // ask for numbers 1 and 2 only.
    const json create = {
        {"resource_package_revision_id", "r1"},
        {"batch_count", 3},
        {"file_count", 3},
        {"file_size", total},
        {"batch", {{"files", {{"${app}/b.txt", dest("/up/b", "PUT")}, {"${app}/a.txt", dest("/up/a", "PUT")}}}}}};
    h.server.route("/cpp/zep/packages/pkg-1", revisionAnswer(200, create.dump(), "application/json"));
    // An empty batch in the middle must not end the upload: batch 2 still has to be requested, and
    // c.txt is sent only after that.
    h.server.route("/cpp/zep/packages/pkg-1/r1/batch/1", revisionAnswer(200, R"({"batch":null})", "application/json"));
    h.server.route("/cpp/zep/packages/pkg-1/r1/batch/2",
                   revisionAnswer(200, json{{"batch", {{"files", {{"${app}/c.txt", dest("/up/c", "POST")}}}}}}.dump(),
                                  "application/json"));
    for (const char* p : {"/up/a", "/up/b", "/up/c"}) h.server.route(p, revisionAnswer(200, "", "text/plain"));

    zep::RevisionContentAdaptor::UploadContext context{{"pkg-1", {}}, zep::DeploymentMode::direct};
    const auto result = h.adaptor<zep::RevisionContentFileRefAdaptor>().upload(context, h.env, found, nullptr, {});
    EXPECT_EQ(result.revisionId, "r1");
    auto requests = h.server.requests();
    std::vector<std::string> seen;
    for (const auto& r : requests) seen.push_back(r.method + " " + r.path);
    // Fixes the whole sequence. Within a batch the files go in key order, a before b, and the next
    // batch is requested only after the files of the current one have been sent.
    const std::vector<std::string> expected = {
        "POST /cpp/zep/packages/pkg-1",           "PUT /up/a", "PUT /up/b", "GET /cpp/zep/packages/pkg-1/r1/batch/1",
        "GET /cpp/zep/packages/pkg-1/r1/batch/2", "POST /up/c"};
    EXPECT_EQ(seen, expected);
    ASSERT_EQ(requests.size(), expected.size());
    EXPECT_EQ(partNamed(requests[0], "package[size]"), nullptr);
    EXPECT_EQ(requests[1].body, "alpha");
    EXPECT_EQ(requests[2].body, adaptorBigContent);
    EXPECT_EQ(requests[5].body, "charlie");
    // Indexes 1, 2 and 5 are the uploads to the named targets, which must not carry the token.
    // Indexes 3 and 4 are questions to the package service, which need it.
    for (std::size_t i : {1u, 2u, 5u}) EXPECT_EQ(requests[i].headerCount("Authorization"), 0u);
    for (std::size_t i : {3u, 4u}) {
        EXPECT_EQ(requests[i].header("Authorization"), "Bearer tok-secret");
        EXPECT_EQ(requests[i].header("accept"), "application/json");
    }
    const auto uploads = h.eventsOf("Upload");
    ASSERT_FALSE(uploads.empty());
    // The last event reaches the sum of all file sizes, so progress runs across the batches and
    // doesn't start again with each.
    EXPECT_EQ(uploads.back(),
              (zep::Progress{"Upload", static_cast<std::int64_t>(total), static_cast<std::int64_t>(total)}));

    // A key the manifest lacks fails when its turn comes; the files before it were sent.
    AdaptorHarness h2;
    // found still names paths under the first harness's folder, so the same sources serve the
    // second upload although the server is a different one.
    for (const auto& [rel, content] : files) bw::test::writeFile(sources / rel, content);
    const json bad = {{"resource_package_revision_id", "r2"},
                      {"batch_count", 1},
                      {"file_count", 2},
                      {"file_size", total},
                      {"batch",
                       {{"files",
                         {{"${app}/a.txt", json{{"flow", "http-single"},
                                                {"url", h2.server.url("/up/a")},
                                                {"method", "PUT"},
                                                {"headers", json::object()}}},
                          {"${app}/zz.txt", json{{"flow", "http-single"},
                                                 {"url", h2.server.url("/up/z")},
                                                 {"method", "PUT"},
                                                 {"headers", json::object()}}}}}}}};
    h2.server.route("/cpp/zep/packages/pkg-1", revisionAnswer(200, bad.dump(), "application/json"));
    h2.server.route("/up/a", revisionAnswer(200, "", "text/plain"));
    // The keys are processed in order, so a.txt is sent before zz.txt is looked up and not found.
    // That leaves two requests, the create and one upload.
    EXPECT_EQ(bw::test::failureOf([&] {
                  h2.adaptor<zep::RevisionContentFileRefAdaptor>().upload(context, h2.env, found, nullptr, {});
              }),
              "Batch file key doesnt exist in manifest.");
    const auto sent = h2.server.requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].path, "/up/a");
}

TEST(RevisionAdaptorDownload, AFailedDownloadLeavesNoFileAtItsTarget) {
    const std::string content = "file content";
    zep::Manifest::FileEntry entry{{}, adaptorSha256(content), content.size()};
    // The big content makes it likely that part of the body is already on its way when the
    // connection is cut.
    HttpAnswer truncated = revisionAnswer(200, adaptorBigContent, "application/octet-stream");
    truncated.drop = true;
    struct DownloadCase {
        const char* name;
        HttpAnswer answer;
        std::string downloadTimeout = "3600";
    };
    const std::vector<DownloadCase> cases = {
        {"404", revisionAnswer(404, "{}", "application/json")},
        {"truncated", truncated},
        // Seconds that overflow once made milliseconds: refused, never wrapped.
        {"time-out out of range", revisionAnswer(200, content, "application/octet-stream"), "9223372036854775807"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AdaptorHarness h;
        // Set before the adaptors are made below. The answer in the time-out case is a good one,
        // so the time-out value is the only thing that can make it fail.
        h.config->putString("serverorigin.download-timeout-seconds", c.downloadTimeout);
        h.server.route("/cpp/zep/packages/pkg-1/v1/download", c.answer);
        h.server.route("/cpp/zep/packages/pkg-1/v1/download-file", c.answer);
        const fs::path folder = bw::test::makeTempDir("targets");
        // A target that exists is emptied first; after a failure nothing is left of it.
        bw::test::writeFile(folder / "archive", "stale");
        bw::test::writeFile(folder / "file", "stale");
        EXPECT_EQ(bw::test::failureOf([&] {
                      h.adaptor<zep::RevisionContentArchiveAdaptor>().downloadArchiveContent(
                          h.server.url("/cpp/zep/packages/pkg-1/v1/download"), folder / "archive");
                  }),
                  "Unable to download revision content.");
        // The caller owns this progress and passes it to the download, which counts received bytes
        // in it. The total is the size of the entry.
        zep::Progress progress{"Download", 0, static_cast<std::int64_t>(content.size())};
        EXPECT_EQ(bw::test::failureOf([&] {
                      h.adaptor<zep::RevisionContentFileRefAdaptor>().downloadContent(
                          h.server.url("/cpp/zep/packages/pkg-1/v1/download-file"),
                          zep::PatternSingular("${app}/f.txt"), folder / "file", entry, progress);
                  }),
                  "Unable to download revision file content.");
        EXPECT_FALSE(fs::exists(folder / "archive"));
        EXPECT_FALSE(fs::exists(folder / "file"));
    }
}

// Files of this process may not grow past `bytes` while it lives: a write beyond fails with EFBIG
// (the signal that would end the process is ignored meanwhile), as a full disk fails one.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        // Reads the old limits first, because the destructor puts back exactly these.
        if (::getrlimit(RLIMIT_FSIZE, &previous_) != 0) throw std::runtime_error("getrlimit");
        // Must come before the limit is lowered: by default SIGXFSZ ends the process at the first
        // write beyond the limit, and the test wants that write to return an error instead.
        previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        // Only the soft limit is lowered. The hard limit stays, because an ordinary process may
        // raise its soft limit again up to the hard one but can't raise the hard one.
        const rlimit limited{bytes, previous_.rlim_max};
        if (::setrlimit(RLIMIT_FSIZE, &limited) != 0) throw std::runtime_error("setrlimit");
    }
    // Undoes the steps in reverse. The limit is lifted first, so there is no moment in which the
    // old signal handling meets the low limit.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, previousHandler_);
    }
    // Not copyable: a copy's destructor would lift the limit while the original is still meant to
    // hold it.
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit previous_{};
    void (*previousHandler_)(int) = SIG_DFL;
};

// Returns the described text of the exception, including the "Cause" and "Details" lines that
// follow the main message. Without an exception it returns a text that matches none of the
// expected beginnings, so the check fails readably.
std::string failureTextOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return bw::bm::utils::describeException(e);
    }
    return "no failure";
}

TEST(RevisionAdaptorDownload, AFailedDownloadSaysWhyAfterItsOwnText) {
    // Three ways to fail after a status of 200: the connection is cut, it stays open without
    // sending, or 1 MiB arrives and can't be stored.
    HttpAnswer cut = revisionAnswer(200, "", "application/octet-stream");
    cut.drop = true;
    HttpAnswer stalled = revisionAnswer(200, "", "application/octet-stream");
    stalled.hold = true;
    HttpAnswer large = revisionAnswer(200, "", "application/octet-stream");
    large.generatedBytes = 1 << 20;
    struct CauseCase {
        const char* name;
        HttpAnswer answer;
        std::string cause;  // follows the download's own text
        bool diskFull = false;
    };
    const std::vector<CauseCase> cases = {
        {"the server closes mid-body", cut,
         "\nCause: The server closed the connection before the whole answer arrived (transfer closed with "},
        {"the server stops sending", stalled, "\nCause: The transfer stalled: no data was received or sent for 1 s."},
        {"the disk is full", large, "\nDetails: Cannot write ", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AdaptorHarness h;
        // One second lets the stalled case end quickly, and it is also the figure the expected
        // message quotes.
        h.config->putString("network.stall-timeout-seconds", "1");
        h.server.route("/cpp/zep/packages/pkg-1/v1/download", c.answer);
        h.server.route("/cpp/zep/packages/pkg-1/v1/download-file", c.answer);
        const Files files = {{"a.txt", "alpha"}};
        // The entry is as long as the generated body, 1048576 bytes, so the check for bodies
        // longer than their entry doesn't step in and the write error is what stops the download.
        const zep::Manifest::FileEntry entry{{}, adaptorSha256(std::string(1 << 20, 'x')), 1 << 20};
        zep::Progress progress{"Download", 0, static_cast<std::int64_t>(entry.size)};
        const fs::path target = bw::test::makeTempDir("targets") / "file";
        std::string archiveText, fileText;
        {
            // Held in an optional so that only the disk case has a limit. The enclosing block ends
            // before the checks, so whatever the test writes afterwards is no longer limited.
            std::optional<FileSizeLimit> limit;
            // 64 KiB is well below the 1 MiB body, so the write fails partway through. The limit
            // applies to each file this process writes, not just the download.
            if (c.diskFull) limit.emplace(64 * 1024);
            archiveText =
                failureTextOf([&] { h.adaptor<zep::RevisionContentArchiveAdaptor>().deploy(h.context("v1", files)); });
            fileText = failureTextOf([&] {
                h.adaptor<zep::RevisionContentFileRefAdaptor>().downloadContent(
                    h.server.url("/cpp/zep/packages/pkg-1/v1/download-file"), zep::PatternSingular("${app}/a.txt"),
                    target, entry, progress);
            });
        }
        // rfind with position 0 can match only at the very start, so a result of 0 means that the
        // text begins with the adaptor's own message, directly followed by the cause.
        EXPECT_EQ(archiveText.rfind("Unable to download revision content." + c.cause, 0), 0u) << archiveText;
        EXPECT_EQ(fileText.rfind("Unable to download revision file content." + c.cause, 0), 0u) << fileText;
        if (c.diskFull) {
            EXPECT_NE(archiveText.find(": File too large"), std::string::npos) << archiveText;
            // The target of the single file was chosen by the test, so its full path can be
            // expected. The adaptor picks the archive's place itself, so only the end of that
            // message is checked.
            EXPECT_NE(fileText.find(target.string() + ": File too large"), std::string::npos) << fileText;
        }
        EXPECT_TRUE(adaptorFolderEmpty(h.tempDir()));
        EXPECT_FALSE(fs::exists(target));
        EXPECT_TRUE(bw::test::snapshot(h.app).empty());
    }
}

TEST(RevisionAdaptorCreate, CountsOutsideTheirTypeAreParseErrors) {
    AdaptorHarness h;
    struct CountCase {
        const char* name;
        json patch;
        std::string failure;  // empty: read
    };
    // The boundary is the type each field is read into. 5000000000 exceeds a signed 32-bit count
    // (at most 2147483647), 1e30 exceeds 64 bits, and -1 doesn't fit an unsigned size. 99.0 is
    // accepted because it is a whole number, however it is written.
    const std::vector<CountCase> cases = {
        {"whole numbers", json::object(), ""},
        {"a size written with a fraction", {{"file_size", 99.0}}, ""},
        {"a size past 64 bits", {{"file_size", 1e30}}, "Error parsing package create body."},
        {"a negative size", {{"file_size", -1}}, "Error parsing package create body."},
        {"a batch count past 32 bits", {{"batch_count", 5000000000LL}}, "Error parsing package create body."},
        {"a fractional batch count past 32 bits", {{"batch_count", 1e12}}, "Error parsing package create body."},
        {"a file count past 32 bits", {{"file_count", -1e10}}, "Error parsing package create body."},
    };
    auto adaptor = h.adaptor<zep::RevisionContentFileRefAdaptor>();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json reply = {{"resource_package_revision_id", "r"}, {"batch_count", 1}, {"file_count", 2}, {"file_size", 99}};
        reply.merge_patch(c.patch);
        // Assigned directly, after the patch, so that every reply has the batch key and the number
        // under test is the only thing that can be wrong.
        reply["batch"] = nullptr;
        h.server.route("/cpp/zep/packages/pkg-1", revisionAnswer(200, reply.dump(), "application/json"));
        if (!c.failure.empty()) {
            EXPECT_EQ(bw::test::failureOf([&] { adaptor.createRemoteRevision({"pkg-1", {}}, {}); }), c.failure);
            continue;
        }
        const auto created = adaptor.createRemoteRevision({"pkg-1", {}}, {});
        EXPECT_EQ(created.fileSize, 99u);
        EXPECT_EQ(created.batchCount, 1);
        EXPECT_EQ(created.fileCount, 2);
    }
}

TEST(RevisionAdaptorDownload, ABodyLongerThanItsEntryIsStoppedAtOnce) {
    AdaptorHarness h;
    // Far more bytes than the entry names: the download stops on the first chunk past the size,
    // so neither the file nor the progress ever goes beyond it.
    HttpAnswer endless;
    // 64 MiB against an entry of 10 bytes, so a download that checked the size only at the end
    // would show up clearly in the highest progress value.
    endless.generatedBytes = 64ull << 20;
    endless.contentType = "application/octet-stream";
    h.server.route("/cpp/zep/packages/pkg-1/v1/download-file", endless);
    const zep::Manifest::FileEntry entry{{}, adaptorSha256("0123456789"), 10};
    std::int64_t highest = 0;
    // Keeps the maximum over all events. The last value alone would miss a count that overshot and
    // was then corrected.
    h.onEvent = [&](const zep::Progress& p) { highest = std::max(highest, p.current); };
    const fs::path target = bw::test::makeTempDir("targets") / "file";
    zep::Progress progress{"Download", 0, 10};
    EXPECT_EQ(bw::test::failureOf([&] {
                  h.adaptor<zep::RevisionContentFileRefAdaptor>().downloadContent(
                      h.server.url("/cpp/zep/packages/pkg-1/v1/download-file"), zep::PatternSingular("${app}/f"),
                      target, entry, progress);
              }),
              "Unable to download revision file content.");
    EXPECT_LE(highest, 10);
    // The caller's own progress object is bounded as well, not just the values that were sent out
    // as events.
    EXPECT_LE(progress.current, 10);
    EXPECT_FALSE(fs::exists(target));
}

namespace {

// An update whose plan fills the pipe: the installed instance listed many files under a deep
// folder of long names, all gone from the disk since (each still a removal in the plan, its
// destination named twice, which the service finds absent at once), and the new revision brings a
// few files known locally.
struct LongUpdate {
    fs::path app;
    // 18 levels of 164 bytes: 150 letters, 4 ASCII characters that JSON escapes, 9 bytes for the
    // three wider characters, and the slash. That makes 2952 bytes per path, so a small number of
    // files gives a large plan.
    std::string tail;  // the folders between the root and the old files
    fs::path known = bw::test::makeTempDir("known");
    Files revision = {{"a.txt", "alpha"}, {"sub/b.txt", "bravo"}};

    explicit LongUpdate(fs::path root) : app(std::move(root)) {
        // Names with what JSON escapes (quotes, back-slashes, control characters) and with
        // characters of two, three and four bytes: what the pipe carries is what was measured.
        for (int level = 0; level < 18; ++level)
            tail +=
                std::string(150, static_cast<char>('a' + level)) + "\"\\\x01\t\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80/";
        for (const auto& [rel, content] : revision) bw::test::writeFile(known / rel, content);
    }
    // The five-digit number keeps all the paths equally long, so each further file adds the same
    // amount to the plan. fittingOldFiles depends on this. The doubled braces in the format yield
    // a literal "${app}".
    zep::InstalledPackageInstance installed(std::size_t count) const {
        zep::InstalledPackageInstance instance;
        instance.environment.variables["app"].value = app.string();
        for (std::size_t i = 0; i < count; ++i)
            instance.manifest.files[zep::PatternSingular(fmt::format("${{app}}/{}f{:05}", tail, i))] = {
                {}, adaptorSha256("gone"), 4};
        return instance;
    }
    // `installed` must outlive the context.
    zep::RevisionContentAdaptor::DeployContext context(const zep::InstalledPackageInstance& instance) const {
        zep::RevisionContentAdaptor::DeployContext c;
        c.packageId = "pkg-1";
        c.revisionId = "v2";
        c.manifest = manifestOf(revision);
        c.environment.variables["app"].value = app.string();
        c.deploymentOptions.mode = zep::DeploymentMode::service;
        c.installedInstance = &instance;
        // Each file of the new revision is known locally, so unless a test adds another one, a
        // deploy with this context downloads nothing.
        for (const auto& [rel, content] : revision) c.knownFiles[zep::PatternSingular("${app}/" + rel)] = known / rel;
        return c;
    }
    // The bytes of the plan's text as the adaptor builds it.
    std::uint64_t planBytes(std::size_t count) const {
        // Kept in a variable because the context stores only its address. A temporary would be
        // gone before the plan is built.
        const auto instance = installed(count);
        const auto c = context(instance);
        zep::DeploymentPlan plan;
        // Removals go in before the new files, and conflicts are checked before the plan is
        // written out. The size is useful only while these steps match the adaptor's, so a change
        // there has to be repeated here.
        plan.addRemovals(instance.environment, instance.manifest);
        plan.addFileReferences(c.environment, c.manifest, c.knownFiles);
        plan.checkConflicts();
        return bw::bm::deployment2::writeExecuteArguments(plan).size();
    }
};

// The pipe's limit lowered to 1 MiB while it lives, so that a plan at the limit installs in
// moments; that the real limit's text crosses the pipe is the object interface's own test.
struct LoweredPipeLimit {
    // The limit is global to the process, so this object has to exist before fittingOldFiles reads
    // the limit and must outlive the deploy.
    LoweredPipeLimit() { bw::bm::deployment2::setExecuteArgumentsLimitForTests(1024 * 1024); }
    ~LoweredPipeLimit() { bw::bm::deployment2::setExecuteArgumentsLimitForTests(0); }
    LoweredPipeLimit(const LoweredPipeLimit&) = delete;
    LoweredPipeLimit& operator=(const LoweredPipeLimit&) = delete;
};

// The update whose plan is the largest the pipe carries: the number of old files, from the plan's
// growth per file.
std::size_t fittingOldFiles(const LongUpdate& update) {
    // Measures the plan with one and with two old files; the difference is the growth per file. If
    // one file took 7000 bytes and each further one 6000, a limit of 1048576 would allow 1 +
    // 1041576 / 6000 = 174 files: 1045000 bytes fit, and one more file makes 1051000. The division
    // rounds down, so the result stays within the limit. The plan for one file must itself fit,
    // since the subtraction is unsigned.
    const std::uint64_t one = update.planBytes(1);
    const std::uint64_t perFile = update.planBytes(2) - one;
    return 1 + static_cast<std::size_t>((bw::bm::deployment2::executeArgumentsLimit() - one) / perFile);
}

fs::path longUpdateRoot() {
    // Below the program files folder, where the service deploys in these tests, with the process
    // id to keep parallel runs apart.
    return fs::path(zep::programFilesFolder().string()) / "Maker" / ("Long" + std::to_string(::getpid()));
}

}  // namespace

// Tries the same oversized update through both adaptors. The plan must be measured before the
// first download, because fetching files for an install that can't happen would be wasted work.
TEST(RevisionFileRefAdaptor, AFileListThePipeCannotCarryIsRefusedInWordsBeforeAnyWork) {
    const LoweredPipeLimit limit;
    const LongUpdate update(longUpdateRoot());
    // The new revision also brings a file that is not known locally: it would be fetched (alone,
    // or with the revision's archive) before the plan reached the service.
    const Files fetched = {{"c.txt", "charlie"}};
    Files whole = update.revision;
    whole.insert(whole.end(), fetched.begin(), fetched.end());
    const struct {
        const char* name;
        std::function<void(AdaptorHarness&, zep::RevisionContentAdaptor::DeployContext&&)> deploy;
    } cases[] = {
        {"files one by one",
         [&](AdaptorHarness& h, zep::RevisionContentAdaptor::DeployContext&& c) {
             // The route exists although it must stay unused. If the check came too late, the
             // download would succeed and show up in the list of requests.
             h.server.route("/cpp/zep/packages/pkg-1/v2/download-file",
                            revisionAnswer(200, fetched[0].second, "application/octet-stream"));
             h.adaptor<zep::RevisionContentFileRefAdaptor>().deploy(std::move(c));
         }},
        {"an archive",
         [&](AdaptorHarness& h, zep::RevisionContentAdaptor::DeployContext&& c) {
             h.server.route("/cpp/zep/packages/pkg-1/v2/download",
                            revisionAnswer(200, makeRevisionArchive(h.base, whole), "application/x-gtar"));
             h.adaptor<zep::RevisionContentArchiveAdaptor>().deploy(std::move(c));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AdaptorHarness h;
        fs::create_directories(update.app);
        bool deployed = false;
        // One file more than fits. The count is worked out without c.txt, which the manifest below
        // adds, so the real plan is larger still.
        const auto instance = update.installed(fittingOldFiles(update) + 1);
        auto context = update.context(instance);
        // Replaces the manifest with one that also lists c.txt. The known files are not extended,
        // which is what makes c.txt a file to download.
        context.manifest = manifestOf(whole);
        context.onDeployed = [&](zep::RevisionContentAdaptor::ContentResult) { deployed = true; };
        const std::string failure = bw::test::failureOf([&] { c.deploy(h, std::move(context)); });
        EXPECT_NE(
            failure.find("This revision's file list is too large to install (1.1 MB after encoding; at most 1.0 MB)."),
            std::string::npos)
            << failure;
        // Without the check in advance, the oversized text would fail at the pipe and could look
        // like a service that can't be reached.
        EXPECT_EQ(failure.find("Unable to connect"), std::string::npos) << failure;
        EXPECT_FALSE(deployed);
        // No service call, no request, no file, no journal: the refusal must come before any of
        // the steps that would need undoing.
        EXPECT_TRUE(h.serviceCalls().empty());
        EXPECT_TRUE(h.server.requests().empty());
        EXPECT_TRUE(bw::test::snapshot(update.app).empty());
        EXPECT_TRUE(adaptorFolderEmpty(h.tempDir()));
        EXPECT_TRUE(adaptorFolderEmpty(h.base / "journals"));
        EXPECT_TRUE(adaptorFolderEmpty(h.config->getPath("zep.root_dir") / zep::serviceTransactionsFolder));
        // Both cases use the same folder, so it is removed here for the next one to start from an
        // empty folder.
        fs::remove_all(update.app);
    }
}

TEST(RevisionFileRefAdaptor, AFileListJustUnderThePipesLimitReachesTheServiceAndInstalls) {
    const LoweredPipeLimit limit;
    const LongUpdate update(longUpdateRoot());
    AdaptorHarness h;
    fs::create_directories(update.app);
    bool deployed = false;
    // The largest count that fits, so together with the test above this pins the limit from both
    // sides: this many files install, and one more is refused.
    const auto instance = update.installed(fittingOldFiles(update));
    auto context = update.context(instance);
    context.onDeployed = [&](zep::RevisionContentAdaptor::ContentResult) { deployed = true; };
    h.adaptor<zep::RevisionContentFileRefAdaptor>().deploy(std::move(context));
    EXPECT_TRUE(deployed);
    const auto calls = h.serviceCalls();
    // Proves that the plan crossed the pipe and was carried out by the service. The onDeployed
    // flag alone wouldn't say where the work was done.
    EXPECT_NE(std::find(calls.begin(), calls.end(), "ZEPExecute"), calls.end());
    // The old files were never on disk, so their removals must pass without an error and leave
    // exactly the two files of the new revision.
    EXPECT_EQ(bw::test::snapshot(update.app), treeOf(update.revision));
    EXPECT_TRUE(h.server.requests().empty());
    EXPECT_TRUE(adaptorFolderEmpty(h.base / "journals"));
    fs::remove_all(update.app);
}
