#pragma once
// The content of one package revision: what it installs where, the template its installation
// environment is built from, and the hooks it asks for.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "bmcore/zep/model/ManifestFormat.h"
#include "bmcore/zep/model/ManifestHooks.h"
#include "bmcore/zep/model/PackageTypes.h"
#include "bmcore/zep/model/PatternValue.h"
#include "bmcore/zep/model/VariableSource.h"

namespace bw::bm::zep {

class Manifest {
public:
    using HookEntry = ManifestHookEntry;
    using Hooks = ManifestHookLists;

    struct Template {
        VariableSources variables;
        std::set<PatternValue, PatternLess> paths;
    };

    struct FileEntry {
        FilePermissions permissions;
        std::string hash;
        std::uint64_t size = 0;

        friend bool operator==(const FileEntry&, const FileEntry&) = default;
    };

    ManifestFormat format = supportedManifestFormat;
    Template templ;
    Hooks hooks;
    std::map<PatternSingular, FileEntry, PatternLess> files;
    std::map<PatternSingular, FilePermissions, PatternLess> directories;
};

// Reads a manifest document. The format is checked before anything else is read; a refused
// format, a path listed twice or an unknown entry type throws PackageFormatException carrying the
// document's format. Missing members and wrong types throw the JSON library's errors.
void from_json(const nlohmann::json& j, Manifest& manifest);
// Writes all four members ("contents", "format", "hooks", "template"); objects list their members
// in byte order of their names.
void to_json(nlohmann::json& j, const Manifest& manifest);
void to_json(nlohmann::json& j, const Manifest::Template& templ);
// The "hooks" member: an object from hook point to an array of hook names or an object from hook
// name to its arguments (strings). Any other value names no hooks; the JSON library's errors for
// names and arguments that are not strings.
Manifest::Hooks readHooks(const nlohmann::json& j);

// How one path differs between two manifests; a path may carry several flags.
enum class ContentChange : std::uint8_t {
    added = 1,
    removed = 2,
    modified_content = 4,
    modified_permission = 8,
    file_to_directory = 16,
    directory_to_file = 32,
};
using ContentChangeFlags = std::uint8_t;
using ContentChanges = std::map<PatternSingular, ContentChangeFlags, PatternLess>;

constexpr bool hasContentChange(ContentChangeFlags flags, ContentChange change) noexcept {
    return (flags & static_cast<ContentChangeFlags>(change)) != 0;
}

// "added", "removed", "modified_content", "modified_permission", "file_to_directory", "directory_to_file".
std::string_view contentChangeName(ContentChange change);
// The names of every flag set, in flag order.
std::vector<std::string_view> contentChangeNames(ContentChangeFlags flags);

// Every path whose entry differs from `first` to `second`, matched by path text.
ContentChanges diffManifests(const Manifest& first, const Manifest& second);

}  // namespace bw::bm::zep
