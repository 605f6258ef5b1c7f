#pragma once
// A store run by a test host whose coordinator has the real deployment actor (direct deployments)
// and the store's row actor; the package service is a loopback stand-in that serves revisions the
// test makes from folders of its own, as a tar.xz archive or file by file.
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "TestApplicationHost.h"
#include "bmcore/config/Configuration.h"
#include "bmcore/network/Account.h"
#include "bmcore/network/Network.h"
#include "bmcore/transactional/Coordinator.h"
#include "bmcore/zep/deployment/BundleDeployment.h"
#include "bmcore/zep/deployment/DeploymentActor.h"
#include "bmcore/zep/store/PackageStore.h"
#include "bmcore/zep/store/StoreRowActor.h"
#include "support/HttpTestServer.h"
#include "support/TestSupport.h"
#include "support/TreeSnapshot.h"

namespace bw::test {

namespace opsfs = std::filesystem;

inline HttpAnswer httpAnswer(int status, std::string body, std::string contentType) {
    HttpAnswer answer;
    answer.status = status;
    answer.body = std::move(body);
    answer.contentType = std::move(contentType);
    return answer;
}

// Relative path to content.
using RevisionFiles = std::map<std::string, std::string>;

// The files of a few hundred names: nested folders, an empty file, non-ASCII names, a "$" in a name.
inline RevisionFiles manyRevisionFiles(const std::string& flavour, int count = 240) {
    RevisionFiles files;
    for (int i = 0; i < count; ++i) {
        const std::string folder = "d" + std::to_string(i % 7) + "/sub" + std::to_string(i % 3);
        files[folder + "/f" + std::to_string(i) + ".txt"] = flavour + " file " + std::to_string(i * 7919);
    }
    files["empty.bin"] = "";
    files["grün/naïve façade.txt"] = flavour + " accents";
    files["price$tag.txt"] = flavour + " dollar";
    files["deep/a/b/c/d/leaf.dat"] = std::string(70000, 'x') + flavour;
    return files;
}

struct TestRevision {
    std::string id;
    bm::zep::RevisionFormat format = bm::zep::RevisionFormat::archive;
    RevisionFiles files;
    bm::zep::Manifest manifest;
    std::string archive;  // the tar.xz bytes
    // Destination-path order of the files, as the file-by-file download asks for them.
    std::vector<std::string> contentsInPlanOrder;
    std::string packageId = "pkg";
};

// Every row of installed_packages as (id, revision id), read straight from the file.
inline std::vector<std::pair<std::int64_t, std::string>> installedRows(const opsfs::path& database) {
    sqlite3* handle = nullptr;
    if (sqlite3_open_v2(database.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(handle);
        throw std::runtime_error("cannot open " + database.string());
    }
    std::vector<std::pair<std::int64_t, std::string>> rows;
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(handle, "SELECT id, package_revision_id FROM installed_packages ORDER BY id", -1, &statement,
                       nullptr);
    while (sqlite3_step(statement) == SQLITE_ROW)
        rows.emplace_back(sqlite3_column_int64(statement, 0),
                          reinterpret_cast<const char*>(sqlite3_column_text(statement, 1)));
    sqlite3_finalize(statement);
    sqlite3_close(handle);
    return rows;
}

inline void executeSql(const opsfs::path& database, const std::string& sql) {
    sqlite3* handle = nullptr;
    sqlite3_open(database.c_str(), &handle);
    char* error = nullptr;
    const int rc = sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &error);
    const std::string text = error ? error : "";
    sqlite3_free(error);
    sqlite3_close(handle);
    if (rc != SQLITE_OK) throw std::runtime_error(text);
}

// Every entry below `root` with its type, permission bits and bytes.
inline std::map<std::string, std::string> treeWithModes(const opsfs::path& root) {
    std::map<std::string, std::string> tree;
    for (const auto& [name, value] : snapshot(root)) {
        const auto perms = opsfs::symlink_status(root / name).permissions();
        tree[name] = std::to_string(static_cast<unsigned>(perms)) + " " + value;
    }
    return tree;
}

// Row undo records not yet finished.
inline int pendingUndoRows(const opsfs::path& database) {
    sqlite3* handle = nullptr;
    sqlite3_open_v2(database.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* statement = nullptr;
    int count = -1;
    if (sqlite3_prepare_v2(handle, "SELECT COUNT(*) FROM pending_row_undo", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW)
        count = sqlite3_column_int(statement, 0);
    sqlite3_finalize(statement);
    sqlite3_close(handle);
    return count;
}

// What the hooks, callbacks and listener saw, in order.
struct OperationTrace {
    std::mutex lock;
    std::vector<std::string> lines;
    void add(std::string line) {
        std::lock_guard guard(lock);
        lines.push_back(std::move(line));
    }
    std::vector<std::string> taken() {
        std::lock_guard guard(lock);
        return lines;
    }
};

class OperationsHarness {
public:
    // `origin`: the package service of another process (a crash test's parent); default this one's.
    explicit OperationsHarness(opsfs::path base = makeTempDir("ops"), std::string origin = "")
            : origin_(std::move(origin)),
              base_(std::move(base)),
              hostDir_(base_ / "host"),
              configuration_(makeConfiguration(base_)),
              server_(origin_.empty() ? std::make_unique<HttpTestServer>() : nullptr),
              host_(base_ / "journals",
                    {{"H1", {{"host_dir", hostDir_.string()}}}, {"H2", {{"host_dir", (base_ / "host2").string()}}}}) {
        opsfs::create_directories(hostDir_);
        bm::Network::setup(*configuration_, [] { return std::optional<bm::Account>(); });
        openStore();
    }

    ~OperationsHarness() { closeStore(); }

    // Drops the store and opens a new one on the same files.
    void reopenStore() {
        closeStore();
        openStore();
    }

    bm::zep::PackageStore& store() { return *store_; }
    TestApplicationHost& host() { return host_; }
    bm::Configuration& configuration() { return *configuration_; }
    HttpTestServer& server() {
        if (!server_) throw std::logic_error("this harness uses another process's package service");
        return *server_;
    }
    const opsfs::path& hostDir() const { return hostDir_; }
    const opsfs::path& base() const { return base_; }
    opsfs::path database() const { return base_ / "root" / "zep.sqlite"; }
    opsfs::path tempDir() const { return base_ / "temp"; }

    // Journals of transactions, of direct deployments, and files in zep.temp_dir.
    std::vector<opsfs::path> leftovers() const {
        std::vector<opsfs::path> found;
        for (const auto& folder : {base_ / "journals", base_ / "root" / "direct_transactions", tempDir()}) {
            if (!opsfs::exists(folder)) continue;
            for (const auto& entry : opsfs::recursive_directory_iterator(folder))
                if (entry.path().filename() != ".zep-temp-folder")
                    found.push_back(entry.path());  // the store's own mark
        }
        return found;
    }

    // The same as one text, for a readable failure.
    std::string leftoversText() const {
        std::string text;
        for (const auto& path : leftovers()) text += path.string() + "\n";
        return text;
    }

    // A revision of `files` as the package service would hold it; its routes are served at once.
    TestRevision publish(const std::string& id, RevisionFiles files,
                         bm::zep::RevisionFormat format = bm::zep::RevisionFormat::archive,
                         const std::string& packageId = "pkg") {
        namespace zep = bm::zep;
        TestRevision revision{id, format, std::move(files), {}, {}, {}, packageId};
        const auto source = makeTempDir("source-" + id);
        for (const auto& [name, content] : revision.files) {
            opsfs::create_directories((source / name).parent_path());
            writeFile(source / name, content);
        }
        zep::InstallationEnvironment sourceEnvironment;
        sourceEnvironment.variables["host_dir"] = {source.string(), false};
        const zep::PatternValue all("${host_dir}/${expr:**}");
        const auto patterns = zep::makePatternMap({{all, {all}}});
        zep::DiscoveryOptions options;
        options.compatibility = zep::OSCompatibility::windows | zep::OSCompatibility::osx;
        options.skipOwnerLookup = true;
        const auto found = store_->discoverFiles(*patterns, sourceEnvironment, options);
        {
            const zep::Emitter quiet(std::make_shared<zep::EventSource>("A:publish", "Make"),
                                     [](const zep::Event<zep::Progress>&) { return true; });
            zep::DirectBundleDeployment deployment(*configuration_, 900000 + publishCount_++, quiet);
            revision.manifest = deployment.createManifest(sourceEnvironment, found.files);
            deployment.rollback();
        }
        revision.manifest.templ.paths.insert(all);

        // The archive holds each file under its pattern's text, as the service stores it.
        const auto staging = makeTempDir("staging-" + id);
        std::vector<std::pair<opsfs::path, std::string>> byDestination;
        for (const auto& [pattern, entry] : found.files) {
            const auto content = readFile(entry.value);
            opsfs::create_directories((staging / pattern.text()).parent_path());
            writeFile(staging / pattern.text(), content);
            byDestination.emplace_back(hostDir_ / opsfs::relative(entry.value, source), content);
        }
        std::sort(byDestination.begin(), byDestination.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        for (auto& [path, content] : byDestination) revision.contentsInPlanOrder.push_back(content);
        const auto archive = staging / "content.tar.xz";
        if (runTool({"tar", "-cJf", archive.string(), "-C", staging.string(), "${host_dir}"}) != 0)
            throw std::runtime_error("tar failed");
        revision.archive = readFile(archive);
        serve(revision);
        return revision;
    }

    // The service's description of the revision, under its id and as the latest.
    static std::string revisionReply(const TestRevision& revision, const std::string& format = "") {
        nlohmann::json manifest = revision.manifest;
        nlohmann::json reply = {
            {"data",
             {{"id", revision.id},
              {"revision_format",
               format.empty()
                   ? std::string(revision.format == bm::zep::RevisionFormat::archive ? "archive" : "file-reference")
                   : format},
              {"updated_at", "2026-12-01T10:00:00Z"}}},
            {"manifest", manifest}};
        return reply.dump();
    }

    void serve(const TestRevision& revision) {
        const std::string base = "/cpp/zep/packages/" + revision.packageId + "/";
        HttpAnswer description = httpAnswer(200, revisionReply(revision), "application/json");
        server().route(base + revision.id, description);
        server().route(base + "latest", description);
        server().route(base + revision.id + "/download",
                       bw::test::httpAnswer(200, revision.archive, "application/octet-stream"));
        std::vector<HttpAnswer> files;
        for (const auto& content : revision.contentsInPlanOrder)
            files.push_back(bw::test::httpAnswer(200, content, "application/octet-stream"));
        if (!files.empty()) server().route(base + revision.id + "/download-file", files);
    }

    // The expected host tree of a revision's files.
    static Tree treeOf(const RevisionFiles& files) {
        Tree tree;
        for (const auto& [name, content] : files) {
            opsfs::path path(name);
            tree[name] = "f:" + content;
            for (auto parent = path.parent_path(); !parent.empty(); parent = parent.parent_path())
                tree[parent.string()] = "d";
        }
        return tree;
    }

    static bm::zep::Install installRequest(const std::string& revision = "r1", const std::string& packageId = "pkg") {
        bm::zep::Install request;
        request.package_id = packageId;
        request.package_revision_id = revision;
        request.requirements = {{"host.id", "H1"}};
        request.deployment_options.mode = bm::zep::DeploymentMode::direct;
        return request;
    }

    static bm::zep::Listener quietListener() {
        return [](const bm::zep::Event<bm::zep::Progress>&) { return true; };
    }

private:
    static std::shared_ptr<bm::Configuration> makeConfiguration(const opsfs::path& base) {
        auto configuration = bm::Configuration::createDefault();
        configuration->putPath("zep.root_dir", base / "root");
        configuration->putPath("zep.temp_dir", base / "temp");
        configuration->putString("zep.use-direct-deployment", "true");
        return configuration;
    }

    void openStore() {
        configuration_->putString("serverorigin.zep", server_ ? server_->url() : origin_);
        store_ = std::make_unique<bm::zep::PackageStore>(*configuration_, host_.host());
        store_->initialise();
        rows_ = std::make_shared<bm::zep::StoreRowActor>(database(), store_.get());
        host_.coordinator().setActorLoaders(
            {{bm::zep::deploymentActorName, bm::transactional::ActorLoader([this] {
                  return std::make_shared<bm::zep::DeploymentActor>(*configuration_, base_ / "logs");
              })},
             {bm::zep::storeRowActorName, bm::transactional::ActorLoader([this] { return rows_; })}});
    }

    void closeStore() {
        host_.waitIdle();
        if (rows_) rows_->attach(nullptr);
        store_.reset();
    }

    std::string origin_;
    opsfs::path base_;
    opsfs::path hostDir_;
    std::shared_ptr<bm::Configuration> configuration_;
    // None when another process serves: a crash test's children only reach their parent's.
    std::unique_ptr<HttpTestServer> server_;
    TestApplicationHost host_;
    std::unique_ptr<bm::zep::PackageStore> store_;
    std::shared_ptr<bm::zep::StoreRowActor> rows_;
    std::uint64_t publishCount_ = 0;
};

// The package service's route that creates a revision of the harness's package.
inline const std::string kCreateRoute = "/cpp/zep/packages/pkg";

// A file name as pattern text: "$" is written "$$".
inline std::string patternText(const std::string& name) {
    std::string text;
    for (const char c : name) text += c == '$' ? std::string("$$") : std::string(1, c);
    return text;
}

// The service's answer to the create request of `revision` for `files` under ${host_dir}, and
// an accepting answer to every upload it names.
inline void serveCreate(OperationsHarness& h, bm::zep::RevisionFormat format, const std::string& revision,
                        const RevisionFiles& files) {
    using nlohmann::json;
    auto target = [&](const std::string& path) {
        return json{
            {"flow", "http-single"}, {"url", h.server().url(path)}, {"method", "PUT"}, {"headers", json::object()}};
    };
    json reply = {{"resource_package_revision_id", revision}};
    if (format == bm::zep::RevisionFormat::archive) {
        reply["upload_to"] = target("/upload/" + revision);
        h.server().route("/upload/" + revision, httpAnswer(200, "", "text/plain"));
    } else {
        json batch = json::object();
        std::uint64_t total = 0;
        int index = 0;
        for (const auto& [name, content] : files) {
            const std::string path = "/up/" + revision + "/" + std::to_string(index++);
            batch["${host_dir}/" + patternText(name)] = target(path);
            h.server().route(path, httpAnswer(200, "", "text/plain"));
            total += content.size();
        }
        reply["batch_count"] = 1;
        reply["file_count"] = files.size();
        reply["file_size"] = total;
        reply["batch"] = {{"files", batch}};
    }
    h.server().route(kCreateRoute, httpAnswer(200, reply.dump(), "application/json"));
}

// What a new start finds: a new coordinator finishes the journals, then a new store opens.
inline void recoverAsANewStart(OperationsHarness& h) {
    namespace zep = bm::zep;
    namespace tx = bm::transactional;
    auto configuration = bm::Configuration::createDefault();
    configuration->putPath("zep.root_dir", h.base() / "root");
    configuration->putPath("zep.temp_dir", h.base() / "temp");
    tx::Coordinator coordinator(
        h.base() / "journals", {{zep::deploymentActorName, tx::ActorLoader([&] {
                                     return std::make_shared<zep::DeploymentActor>(*configuration, h.base() / "logs");
                                 })},
                                {zep::storeRowActorName,
                                 tx::ActorLoader([&] { return std::make_shared<zep::StoreRowActor>(h.database()); })}});
    coordinator.rollbackPending();  // each pending transaction is finished as it goes
    h.reopenStore();
}

}  // namespace bw::test
