#pragma once
// The real deployment service for the deployment tests: the service program registered in the
// test's sandbox as the user's local server, started on demand by the first proxy; what its
// sessions did is read back from the deployment log it writes into the log group folder.
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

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

}  // namespace bw::test
