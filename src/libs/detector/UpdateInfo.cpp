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

// Length of UTF-8 text in UTF-16 code units: the limit counts characters, not bytes.
std::size_t utf16Length(const std::string& text) {
    std::size_t units = 0;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte & 0xC0) != 0x80) ++units;  // a lead byte or a single one
        if (byte >= 0xF0) ++units;           // four bytes: a surrogate pair
    }
    return units;
}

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
        LOG(error) << "[detector] Failed to open update package " << shown;
        return std::nullopt;
    }

    const std::optional<std::string> text = block->get("ProductVersion");
    if (!text || text->empty() || utf16Length(*text) >= propertyBuffer) {
        LOG(error) << "[detector] Failed to retrieve version property of " << shown;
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
        LOG(error) << "[detector] Malformed version property of the update package " << shown << "; error: " << failure;
        return std::nullopt;
    }
    return version;
}

}  // namespace bw::bm::detector
