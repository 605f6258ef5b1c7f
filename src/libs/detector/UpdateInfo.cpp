#include "detector/UpdateInfo.h"

#include <boost/filesystem/path.hpp>
#include <exception>
#include <string>

#include "bmcore/logging/Log.h"
#include "bmcore/sysinfo/VersionBlock.h"

namespace bw::bm::detector {

namespace {

// The longest property the package's version may have, in characters, plus one.
constexpr std::size_t propertyBuffer = 2048;

}  // namespace

std::optional<BW::Deft::Data::Version> UpdatePackageVersion(const std::filesystem::path& package) {
    const std::string shown = package.string();
    std::optional<sysinfo::VersionBlock> block;
    try {
        block = sysinfo::readAppendedVersionBlock(boost::filesystem::path(package.native()));
    } catch (const std::exception&) {
        block.reset();
    }
    if (!block) {
        LOG(error) << "Failed to open update package " << shown;
        return std::nullopt;
    }

    const std::optional<std::string> text = block->get("ProductVersion");
    if (!text || text->empty() || text->size() >= propertyBuffer) {
        LOG(error) << "Failed to retrieve version property of " << shown;
        return std::nullopt;
    }

    std::optional<BW::Deft::Data::Version> version;
    std::string failure = "not a version of one to four numbers";
    try {
        version = BW::Deft::Data::Version::fromString(*text);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!version) {
        LOG(error) << "Malformed version property of the update package " << shown << "; error: " << failure;
        return std::nullopt;
    }
    return version;
}

}  // namespace bw::bm::detector
