#pragma once
// The requests the store's operations take, and for each the trigger name, the subject its async
// id is made from and the identity field its event source carries. Requests are not checked here:
// the operation checks them when it runs.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>  // remote_meta is held by value

#include "bmcore/zep/model/InstallOverrides.h"
#include "bmcore/zep/model/ManifestHooks.h"
#include "bmcore/zep/model/PackageTypes.h"
#include "bmcore/zep/model/VariableSource.h"
#include "bmcore/zep/store/Operation.h"

namespace bw::bm::zep {

enum class FileStrategy : std::uint8_t { None = 0, Copy = 1, Move = 2 };
enum class InstallPreference : std::uint32_t { Never = 0, IfNoConflicts = 1, Always = 2 };
enum class RevisionFormat : std::uint32_t { archive = 0, fileReference = 1 };

// "None", "Copy", "Move"; other texts throw std::runtime_error "Unknown file strategy.".
FileStrategy fileStrategyFromText(std::string_view text);
std::string_view fileStrategyText(FileStrategy strategy);
// "Never", "IfNoConflicts", "Always"; other texts throw std::runtime_error "Unknown install preference.".
InstallPreference installPreferenceFromText(std::string_view text);
std::string_view installPreferenceText(InstallPreference preference);
// "archive", "file-reference"; other texts throw std::logic_error "Unknown RevisionFormat.".
RevisionFormat revisionFormatFromText(std::string_view text);
std::string_view revisionFormatText(RevisionFormat format);

struct CreateOptions {
    FileStrategy strategy = FileStrategy::None;
    InstallPreference install_preference = InstallPreference::Always;
    bool ignore_file_ownership = false;
    RevisionFormat revision_format = RevisionFormat::archive;
};

// Destination pattern text to the source pattern texts packaged under it.
using PathPatterns = std::map<std::string, std::set<std::string>>;

struct Make {
    static constexpr std::string_view trigger = "Make";
    std::string package_id;
    std::map<std::string, std::string> requirements;
    Constraints constraints;
    VariableSources variables;
    PathPatterns paths;
    CreateOptions create_options;
    InstallOptions install_options;
    DeploymentModificationOptions deployment_options;
    ManifestHookLists hooks;
    nlohmann::json remote_meta;
};

// Absent members fall back to the installed instance's; `variables` and `paths` come together.
struct Push {
    static constexpr std::string_view trigger = "Push";
    std::int64_t instance_id = 0;
    Constraints constraints;
    std::optional<VariableSources> variables;
    std::optional<PathPatterns> paths;
    CreateOptions create_options;
    std::optional<DeploymentModificationOptions> deployment_options;
    std::optional<ManifestHookLists> hooks;
};

struct Fetch {
    static constexpr std::string_view trigger = "Fetch";
    std::string package_id;
    std::optional<std::string> package_revision_id;  // absent: the latest that fits
    std::map<std::string, std::string> requirements;
    InstallOptions install_options;
    InstallOverrides install_overrides;
    DeploymentModificationOptions deployment_options;
};

struct Preview {
    static constexpr std::string_view trigger = "Preview";
    std::string package_id;
    std::optional<std::string> package_revision_id;
    std::map<std::string, std::string> requirements;
    std::optional<InstallOptions> install_options;  // absent: resolve the variables only
    InstallOverrides install_overrides;
};

struct Install {
    static constexpr std::string_view trigger = "Install";
    std::string package_id;
    std::optional<std::string> package_revision_id;
    std::map<std::string, std::string> requirements;
    InstallOptions install_options;
    DeploymentModificationOptions deployment_options;
    nlohmann::json remote_meta;
};

struct Pull {
    static constexpr std::string_view trigger = "Pull";
    std::int64_t instance_id = 0;
    std::optional<std::string> package_revision_id;
    std::optional<DeploymentModificationOptions> deployment_options;
    // The host the page shows the plug-in with; used only for a record whose own cannot be read.
    std::map<std::string, std::string> requirements;
};

struct Remove {
    static constexpr std::string_view trigger = "Remove";
    std::int64_t instance_id = 0;
    bool keep_files = false;  // forget the instance, leave its files
    std::optional<DeploymentModificationOptions> deployment_options;
    // The host the page shows the plug-in with; used only for a record whose own cannot be read.
    std::map<std::string, std::string> requirements;
};

// A new revision that stayed on the package service only.
struct RemotePackageInstance {
    std::string package_id;
    std::string package_revision_id;

    friend bool operator==(const RemotePackageInstance&, const RemotePackageInstance&) = default;
};

// The CRC-32 that ends a request's async id: the package id (then the revision id, when given) or
// the instance id's 8 little-endian bytes (then, for Pull, the revision id).
std::uint32_t asyncIdChecksum(const Make& request);
std::uint32_t asyncIdChecksum(const Push& request);
std::uint32_t asyncIdChecksum(const Fetch& request);
std::uint32_t asyncIdChecksum(const Preview& request);
std::uint32_t asyncIdChecksum(const Install& request);
std::uint32_t asyncIdChecksum(const Pull& request);
std::uint32_t asyncIdChecksum(const Remove& request);

// Sets the identity field the request provides: resource_package_id or instance_id.
void describeSource(EventSource& source, const Make& request);
void describeSource(EventSource& source, const Push& request);
void describeSource(EventSource& source, const Fetch& request);
void describeSource(EventSource& source, const Preview& request);
void describeSource(EventSource& source, const Install& request);
void describeSource(EventSource& source, const Pull& request);
void describeSource(EventSource& source, const Remove& request);

}  // namespace bw::bm::zep
