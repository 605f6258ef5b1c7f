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
#include "support/TestSupport.h"

namespace bw::bm::updatetest {

// The running version is 4.2.6; every service origin is `origin`.
inline std::shared_ptr<Configuration> configFor(const std::string& origin) {
    auto config = Configuration::createDefault();
    config->putString("application.version", "4.2.6");
    for (const char* key : {"serverorigin.default", "serverorigin.clientupdate", "serverorigin.productupdate"})
        config->putString(key, origin);
    Network::setup(*config, [] { return std::optional<Account>(); });
    return config;
}

// `program` followed by a version block whose "ProductVersion" is `version` (none when empty).
inline std::string installerBytes(const std::string& program, const std::string& version) {
    if (version.empty()) return program;
    sysinfo::VersionBlock block;
    block.set("ProductName", "Brindle Manager");
    block.set("ProductVersion", version);
    return program + block.encode();
}

// A script that writes `marker` and exits.
inline std::string markerScript(const std::filesystem::path& marker) {
    return "#!/bin/sh\necho installed > '" + marker.string() + "'\nexit 0\n";
}

// Every entry of a folder (names only), in order.
inline std::map<std::string, std::string> folderContent(const std::filesystem::path& folder) {
    std::map<std::string, std::string> entries;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec))
        entries[e.path().filename().string()] = e.is_regular_file() ? bw::test::readFile(e.path()) : "<other>";
    return entries;
}

}  // namespace bw::bm::updatetest
