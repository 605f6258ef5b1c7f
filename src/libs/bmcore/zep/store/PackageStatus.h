#pragma once
// How an installed instance's files on disk differ from what was installed.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "bmcore/zep/model/Manifest.h"
#include "bmcore/zep/model/PatternValue.h"

namespace bw::bm::zep {

struct PackageFileStatus {
    PatternSingular pattern;
    ContentChangeFlags changes = 0;  // 0: unchanged

    friend bool operator==(const PackageFileStatus&, const PackageFileStatus&) = default;
};

struct PackageStatus {
    std::int64_t id = 0;
    std::string resource_package_id;
    std::string resource_package_revision_id;
    std::map<std::string, std::string> variables;
    std::map<std::filesystem::path, PackageFileStatus> files;
};

}  // namespace bw::bm::zep
