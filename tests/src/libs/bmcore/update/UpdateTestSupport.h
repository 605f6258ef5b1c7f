#pragma once
// What the update tests share: the sandbox's configuration pointed at a loopback server, and
// installers made by the test (a program followed by its version block).
#include <boost/filesystem/path.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "bmcore/config/Configuration.h"
#include "bmcore/network/Network.h"
#include "bmcore/sysinfo/VersionBlock.h"
#include "bmcore/transactional/Coordinator.h"
#include "bmcore/update/TransactionalDownloader.h"
#include "support/HttpTestServer.h"
#include "support/TestKey.h"
#include "support/TestSupport.h"

namespace bw::bm::updatetest {

// The running version is 4.2.6; every service origin is `origin`.
// `fresh`: the folders of an earlier case in this sandbox are removed first (a child process
// shares its parent's and keeps them).
inline std::shared_ptr<Configuration> configFor(const std::string& origin, bool fresh = true) {
    auto config = Configuration::createDefault();
    if (fresh) std::filesystem::remove_all(config->getPath("application.base-folder"));
    config->putString("application.version", "4.2.6");
    for (const char* key : {"serverorigin.default", "serverorigin.clientupdate", "serverorigin.productupdate"})
        config->putString(key, origin);
    Network::setup(*config, [] { return std::optional<Account>(); });
    return config;
}

inline test::HttpAnswer answerOf(int status, std::string body, std::string contentType = "text/plain") {
    test::HttpAnswer answer;
    answer.status = status;
    answer.body = std::move(body);
    answer.contentType = std::move(contentType);
    return answer;
}

// Headers, part of the body, then the connection closes.
inline test::HttpAnswer droppedAnswer() {
    test::HttpAnswer answer;
    answer.drop = true;
    return answer;
}

// `program` followed by a version block whose "ProductVersion" is `version` (none when empty).
inline std::string installerBytes(const std::string& program, const std::string& version) {
    if (version.empty()) return program;
    sysinfo::VersionBlock block;
    block.set("ProductName", "Brindle Manager");
    block.set("ProductVersion", version);
    return program + block.encode();
}

// A script that writes `marker` and exits. The marker appears with its content (written aside,
// then renamed), so a test that waits for the file never reads it half written.
inline std::string markerScript(const std::filesystem::path& marker) {
    const std::string part = "'" + marker.string() + ".part'";
    const std::string target = "'" + marker.string() + "'";
    return "#!/bin/sh\necho installed > " + part + " && mv " + part + " " + target + "\nexit 0\n";
}

// Every entry of a folder (names only), in order.
inline std::map<std::string, std::string> folderContent(const std::filesystem::path& folder) {
    std::map<std::string, std::string> entries;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec))
        entries[e.path().filename().string()] = e.is_regular_file() ? bw::test::readFile(e.path()) : "<other>";
    return entries;
}

// The coordinator the core application would have: journals in the configured folder, a new
// downloader for each transaction that asks for "package_downloader".
inline std::unique_ptr<transactional::Coordinator> coordinatorFor(const Configuration& config) {
    transactional::ActorLoaderList loaders;
    loaders.emplace_back("package_downloader", transactional::ActorLoader([&config] {
                             return std::make_shared<TransactionalDownloader>(config);
                         }));
    return std::make_unique<transactional::Coordinator>(config.getPath("application.coordinator-journal-folder"),
                                                        loaders);
}

// The client-update service: "/bm/version" answers `version` as a JSON string, "/bm/download"
// the installer of that version with its signature in `signatureHeader`.
inline std::string serveUpdate(test::HttpTestServer& server, const std::string& version, const std::string& program,
                               const std::string& signatureHeader = "Signature") {
    const std::string body = installerBytes(program, version);
    server.route("/bm/version", answerOf(200, "\"" + version + "\"", "application/json"));
    test::HttpAnswer download = answerOf(200, body, "application/octet-stream");
    if (!signatureHeader.empty()) download.headers.emplace_back(signatureHeader, test::testKey().signatureText(body));
    server.route("/bm/download", download);
    return body;
}

}  // namespace bw::bm::updatetest
