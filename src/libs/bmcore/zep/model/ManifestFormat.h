#pragma once
// The format stamp of a package manifest: a name and a three-part version.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace bw::bm::zep {

struct ManifestFormat {
    struct Version {
        std::uint32_t major = 0;
        std::uint32_t minor = 0;
        std::uint32_t patch = 0;

        friend auto operator<=>(const Version&, const Version&) = default;
    };

    std::string name;
    Version version;

    friend bool operator==(const ManifestFormat&, const ManifestFormat&) = default;
};

// The one format this program reads and writes: "json.standard" 1.1.0.
extern const ManifestFormat supportedManifestFormat;

// "major.minor.patch", the form written into manifests and exception details.
std::string versionText(const ManifestFormat::Version& version);

// Splits a version text at its first two dots and converts each part as an unsigned 32-bit
// decimal; throws std::runtime_error "Invalid version format." or boost::bad_lexical_cast.
ManifestFormat::Version parseManifestVersion(const std::string& text);

// True when a document of this format may be read: the supported name and a version not above it.
bool isManifestFormatAccepted(const ManifestFormat& format);

// Brings a format of the supported name up to the supported version; false for other names.
bool upgradeManifestFormat(ManifestFormat& format);

void from_json(const nlohmann::json& j, ManifestFormat& format);
void to_json(nlohmann::json& j, const ManifestFormat& format);

}  // namespace bw::bm::zep
