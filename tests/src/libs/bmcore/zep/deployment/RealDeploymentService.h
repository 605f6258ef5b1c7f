#pragma once
// The real deployment service for the deployment tests: the service program registered in the
// test's sandbox as the user's local server, started on demand by the first proxy; what its
// sessions did is read back from the deployment log it writes into the log group folder.
#include <sched.h>
#include <sys/mount.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bmcore/config/Configuration.h"
#include "deployment2/Interfaces.h"
#include "platform/KnownFolders.h"
#include "platform/Registry.h"
#include "platform/com/Guid.h"

namespace bw::test {

// `program` as the user's local server of the deployment service.
inline void registerDeploymentService(const std::filesystem::path& program) {
    namespace bp = bw::platform;
    const std::string key = "Software\\Classes\\CLSID\\" +
                            bp::com::toString(bw::bm::deployment2::CLSID_BWDeploymentService2) + "\\LocalServer32";
    bp::HKEY k = nullptr;
    if (bp::regCreateKeyEx(bp::HKEY_CURRENT_USER, key.c_str(), bp::KEY_ALL_ACCESS, &k) != 0)
        throw std::runtime_error("cannot register the deployment service");
    bp::regSetValue(k, "", bp::RegValue::multi({program.string()}));
    bp::regCloseKey(k);
}

#ifdef BM_DEPLOYMENT_PROGRAM
inline void registerRealDeploymentService() { registerDeploymentService(BM_DEPLOYMENT_PROGRAM); }
#endif

// The service deploys into Program Files only.
inline std::filesystem::path realServiceDeployBase(const std::string& name) {
    const auto base = bw::platform::knownFolderPath(bw::platform::KnownFolder::ProgramFiles) / name;
    std::filesystem::create_directories(base);
    return base;
}

// The bundle calls the service logged for the log group, in order: "ZEPCreate", "ZEPExecute",
// "ZEP Commit:<id>", "ZEP Rollback:<id>".
inline std::vector<std::string> realServiceBundleCalls(const std::filesystem::path& logGroup) {
    std::ifstream in(logGroup / "Deployment" / "000.bwlog", std::ios::binary);
    std::vector<std::string> calls;
    for (std::string line; std::getline(in, line);) {
        // "... ||uid N||  <message>  [bm] ('<function>', <file>:<line>)"
        const auto start = line.find("||  ");
        const auto end = line.find("  [bm] ('");
        if (start == std::string::npos || end == std::string::npos || end < start) continue;
        const std::string message = line.substr(start + 4, end - start - 4);
        if (message == "ZEPCreate" || message == "ZEPExecute" || message.rfind("ZEP Commit:", 0) == 0 ||
            message.rfind("ZEP Rollback:", 0) == 0)
            calls.push_back(message);
    }
    return calls;
}

// Mounts an 8 MB file system over `folder` (made when missing) in a mount namespace of this
// process's own, so that the programs it starts see it too; false when none can be mounted here.
inline bool smallDiskOver(const std::filesystem::path& folder, const char* mode = "0755") {
    std::filesystem::create_directories(folder);
    const std::string options = std::string("size=8m,mode=") + mode;
    return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount("bmtest", folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

// The small file system over the service's journals; their folder, or nothing when no file
// system can be mounted here.
inline std::optional<std::filesystem::path> smallServiceJournalDisk() {
    auto defaults = bw::bm::Configuration::createDefault();
    const std::filesystem::path journals = defaults->getPath("deployment.prefix") / "service_transactions";
    if (!smallDiskOver(journals)) return std::nullopt;
    return journals;
}

// Takes every byte the file system under `folder` has left, in files named "filler-N".
inline void fillDisk(const std::filesystem::path& folder) {
    static int files = 0;
    std::FILE* out = std::fopen((folder / ("filler-" + std::to_string(++files))).c_str(), "ab");
    if (!out) return;
    std::setvbuf(out, nullptr, _IONBF, 0);
    const std::vector<char> block(64 * 1024, 'x');
    for (const std::size_t size : {block.size(), std::size_t{4096}, std::size_t{1}})
        while (std::fwrite(block.data(), 1, size, out) == size) {}
    std::fclose(out);
}

// Removes the files fillDisk made under `folder`.
inline void freeDisk(const std::filesystem::path& folder) {
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().filename().string().rfind("filler-", 0) == 0) std::filesystem::remove(entry.path());
}

}  // namespace bw::test
