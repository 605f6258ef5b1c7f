#pragma once
// The version of an update package of this program, as the client updater needs it before it
// offers or runs a downloaded package.
#include <filesystem>
#include <optional>

#include "common/Version.h"

namespace bw::bm::detector {

// The "ProductVersion" of the version block appended to the package (covered by its signature;
// a block beside the file does not count), or none when it cannot be read. Every failure is logged
// as an error; never throws.
std::optional<BW::Deft::Data::Version> UpdatePackageVersion(const std::filesystem::path& package);

}  // namespace bw::bm::detector
