/*
 * Parses, prints and compares the format stamp of a manifest. Reading a stamp does not judge it:
 * the caller asks isManifestFormatAccepted afterwards, so a refused format is still at hand for
 * the error it throws.
 */
#include "bmcore/zep/model/ManifestFormat.h"

#include <stdexcept>

#include <boost/lexical_cast.hpp>
#include <nlohmann/json.hpp>

namespace bw::bm::zep {

const ManifestFormat supportedManifestFormat{"json.standard", {1, 1, 0}};

std::string versionText(const ManifestFormat::Version& version) {
    return std::to_string(version.major) + "." + std::to_string(version.minor) + "." + std::to_string(version.patch);
}

ManifestFormat::Version parseManifestVersion(const std::string& text) {
    const auto firstDot = text.find('.');
    if (firstDot == std::string::npos) throw std::runtime_error("Invalid version format.");
    const auto secondDot = text.find('.', firstDot + 1);
    if (secondDot == std::string::npos) throw std::runtime_error("Invalid version format.");

    // lexical_cast refuses empty parts, stray characters and values beyond 32 bits; a third dot
    // stays inside the patch part and is refused there.
    ManifestFormat::Version version;
    version.major = boost::lexical_cast<std::uint32_t>(text.substr(0, firstDot));
    // The length leaves out both dots: in "1.10.0" they are at 1 and 4, which gives 2 characters,
    // "10".
    version.minor = boost::lexical_cast<std::uint32_t>(text.substr(firstDot + 1, secondDot - firstDot - 1));
    version.patch = boost::lexical_cast<std::uint32_t>(text.substr(secondDot + 1));
    return version;
}

bool isManifestFormatAccepted(const ManifestFormat& format) {
    // Versions compare by major, then minor, then patch: 1.0.9 is accepted, 1.1.1 and 2.0.0 are
    // not.
    return format.name == supportedManifestFormat.name && format.version <= supportedManifestFormat.version;
}

bool upgradeManifestFormat(ManifestFormat& format) {
    // A format of another name is left as it was.
    if (format.name != supportedManifestFormat.name) return false;
    format = supportedManifestFormat;
    return true;
}

void from_json(const nlohmann::json& j, ManifestFormat& format) {
    format.name = j.at("name").get<std::string>();
    // The version is stored as one text, so a JSON number here throws the library's type error.
    format.version = parseManifestVersion(j.at("version").get<std::string>());
}

void to_json(nlohmann::json& j, const ManifestFormat& format) {
    j = nlohmann::json::object();
    j["name"] = format.name;
    j["version"] = versionText(format.version);
}

}  // namespace bw::bm::zep
