/*
 * Reads and writes package manifests and compares two of them path by path. Reading goes from the
 * format stamp to the contents, the template and the optional hooks, and fills one map for files
 * and another for directories. A path read from JSON sits in at most one of the two maps, and both
 * the writer and the comparison build on that. The comparison yields bit flags per path, which the
 * name functions turn into text.
 */
#include "bmcore/zep/model/Manifest.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "bmcore/zep/model/JsonShape.h"
#include "bmcore/zep/model/PackageExceptions.h"

namespace bw::bm::zep {

namespace {

using nlohmann::json;

constexpr std::string_view directoryType = "directory";
constexpr std::string_view fileType = "file";

// A byte count: whole numbers as they are, a floating value truncated. A negative, non-finite or
// too large value is refused rather than wrapped into a bogus size.
std::uint64_t readSize(const json& j) {
    // Tested first because the library also counts unsigned values as integers: 2^63 fits here but
    // would not survive the signed branch below.
    if (j.is_number_unsigned()) return j.get<std::uint64_t>();
    if (j.is_number_integer()) {
        const auto value = j.get<std::int64_t>();
        // A negative value falls out of the branch to the range error at the end.
        if (value >= 0) return static_cast<std::uint64_t>(value);
    } else if (j.is_number_float()) {
        const double value = j.get<double>();
        // 2^64 is exactly representable; everything below it truncates into 64 bits.
        constexpr double limit = 18446744073709551616.0;
        // The range is checked before the cast, since converting an out-of-range double to an
        // integer is undefined. 1024.9 gives 1024, while -0.5 is refused although it would
        // truncate to 0.
        if (std::isfinite(value) && value >= 0.0 && value < limit) return static_cast<std::uint64_t>(value);
    } else {
        throwJsonTypeError(j, "number");
    }
    throw json::type_error::create(302, "type must be number within the unsigned 64-bit range, but is " + j.dump(), &j);
}

}  // namespace

// Both accepted forms end up as the same list: names from an array get empty arguments, names from
// an object bring their own.
Manifest::Hooks readHooks(const json& j) {
    Manifest::Hooks hooks;
    if (!j.is_object()) return hooks;  // any other form names no hooks
    for (const auto& [point, value] : j.items()) {
        std::vector<Manifest::HookEntry> entries;
        if (value.is_array()) {
            for (const auto& name : value) entries.push_back({name.get<std::string>(), {}});
        } else if (value.is_object()) {
            for (const auto& [name, args] : value.items())
                entries.push_back({name, args.get<std::map<std::string, std::string>>()});
        }
        // A point with no entries is left out, so an empty array, an empty object and a value of
        // another kind read the same.
        if (!entries.empty()) hooks.emplace(point, std::move(entries));
    }
    return hooks;
}

// Adds to the maps it is given and does not clear them, so pass a fresh manifest: a path left from
// an earlier read would be refused as a duplicate. An exception can leave the manifest partly
// filled.
void from_json(const json& j, Manifest& manifest) {
    // The format decides whether the rest can be understood at all, so it is read and checked
    // before any other member is looked at.
    const ManifestFormat format = j.at("format").get<ManifestFormat>();
    if (!isManifestFormatAccepted(format)) throw PackageFormatException("Unsupported ZEP manifest format.", format);
    manifest.format = format;

    const json& contents = requireJsonObject(j.at("contents"));
    for (const auto& [path, entry] : contents.items()) {
        const auto type = entry.at("type").get<std::string>();
        if (type == directoryType) {
            auto permissions = entry.at("permissions").get<FilePermissions>();
            PatternSingular key(path);
            // The key is looked up in both maps, so a path can't be a directory and a file at
            // once.
            if (manifest.files.count(key) != 0 || manifest.directories.count(key) != 0)
                throw PackageFormatException("Malformed directory entry: " + path, format);
            manifest.directories.emplace(std::move(key), std::move(permissions));
        } else if (type == fileType) {
            Manifest::FileEntry file;
            file.permissions = entry.at("permissions").get<FilePermissions>();
            file.hash = entry.at("hash").get<std::string>();
            file.size = readSize(entry.at("size"));
            PatternSingular key(path);
            if (manifest.files.count(key) != 0 || manifest.directories.count(key) != 0)
                throw PackageFormatException("Malformed file entry: " + path, format);
            manifest.files.emplace(std::move(key), std::move(file));
        } else {
            throw PackageFormatException("Unknown manifest content type: " + type, format);
        }
    }

    // Unlike the hooks, the template and both its members are required; at() throws when one is
    // absent.
    const json& templ = j.at("template");
    readVariableSources(templ.at("variables"), manifest.templ.variables);
    const json& paths = templ.at("paths");
    if (!paths.is_array()) throwJsonTypeError(paths, "array");
    for (const auto& path : paths) manifest.templ.paths.insert(path.get<PatternValue>());

    if (const auto hooks = j.find("hooks"); hooks != j.end()) manifest.hooks = readHooks(*hooks);
}

void to_json(json& j, const Manifest::Template& templ) {
    // Created as an object, and the paths below as an array, so that empty ones are written as {}
    // and [] and not as null, which the reader would refuse for the paths.
    auto variables = json::object();
    for (const auto& [name, source] : templ.variables) variables[name] = source;
    auto paths = json::array();
    for (const auto& path : templ.paths) paths.push_back(path);
    j = json::object();
    j["variables"] = std::move(variables);
    j["paths"] = std::move(paths);
}

void to_json(json& j, const Manifest& manifest) {
    auto contents = json::object();
    // Directories and files share one JSON object, told apart on reading by their "type". emplace
    // would keep the first entry if a path were in both maps.
    for (const auto& [path, permissions] : manifest.directories)
        contents.emplace(path.text(), json{{"type", directoryType}, {"permissions", permissions}});
    for (const auto& [path, file] : manifest.files) {
        contents.emplace(
            path.text(),
            json{{"type", fileType}, {"permissions", file.permissions}, {"hash", file.hash}, {"size", file.size}});
    }

    // Hooks are written in the object form even when they were read from an array, so a list "b",
    // "a", "b" comes out with one "a" and one "b", ordered by name.
    auto hooks = json::object();
    for (const auto& [point, entries] : manifest.hooks) {
        if (entries.empty()) continue;
        auto byName = json::object();
        for (const auto& entry : entries) byName[entry.name] = entry.args;  // the later of two equal names wins
        hooks[point] = std::move(byName);
    }

    j = json::object();
    j["contents"] = std::move(contents);
    j["format"] = manifest.format;
    j["template"] = manifest.templ;
    j["hooks"] = std::move(hooks);
}

std::string_view contentChangeName(ContentChange change) {
    switch (change) {
        case ContentChange::added: return "added";
        case ContentChange::removed: return "removed";
        case ContentChange::modified_content: return "modified_content";
        case ContentChange::modified_permission: return "modified_permission";
        case ContentChange::file_to_directory: return "file_to_directory";
        case ContentChange::directory_to_file: return "directory_to_file";
    }
    // Reached for a value that is not exactly one flag, such as two flags combined.
    return {};
}

std::vector<std::string_view> contentChangeNames(ContentChangeFlags flags) {
    std::vector<std::string_view> names;
    // Tries the bits 1 to 32 one at a time, so flags of 12 give "modified_content" and then
    // "modified_permission"; the two higher bits are ignored. The test for 0 would end the loop if
    // the bound grew to 128, where the shift leaves nothing in 8 bits.
    for (ContentChangeFlags bit = 1; bit != 0 && bit <= 32; bit = static_cast<ContentChangeFlags>(bit << 1)) {
        if ((flags & bit) != 0) names.push_back(contentChangeName(static_cast<ContentChange>(bit)));
    }
    return names;
}

// Goes through the second manifest first to find added, changed and converted paths, then through
// the first for paths that are gone. Unchanged paths get no entry, so an empty result means no
// difference in files or directories.
ContentChanges diffManifests(const Manifest& first, const Manifest& second) {
    constexpr auto added = static_cast<ContentChangeFlags>(ContentChange::added);
    constexpr auto removed = static_cast<ContentChangeFlags>(ContentChange::removed);
    constexpr auto content = static_cast<ContentChangeFlags>(ContentChange::modified_content);
    constexpr auto permission = static_cast<ContentChangeFlags>(ContentChange::modified_permission);
    constexpr auto toDirectory = static_cast<ContentChangeFlags>(ContentChange::file_to_directory);
    constexpr auto toFile = static_cast<ContentChangeFlags>(ContentChange::directory_to_file);

    ContentChanges changes;
    for (const auto& [path, permissions] : second.directories) {
        if (const auto dir = first.directories.find(path); dir != first.directories.end()) {
            // operator[] creates a missing entry as 0, so it is called only once a difference is
            // known.
            if (!(dir->second == permissions)) changes[path] |= permission;
        } else if (const auto file = first.files.find(path); file != first.files.end()) {
            // A file turned directory gives 16, or 24 when the permissions differ too.
            changes[path] = static_cast<ContentChangeFlags>(toDirectory |
                                                            (file->second.permissions == permissions ? 0 : permission));
        } else {
            changes[path] |= added;
        }
    }
    for (const auto& [path, entry] : second.files) {
        if (const auto file = first.files.find(path); file != first.files.end()) {
            ContentChangeFlags flags = 0;
            if (!(file->second.permissions == entry.permissions)) flags |= permission;
            // Either a new size or a new hash is enough to count as changed content.
            if (file->second.size != entry.size || file->second.hash != entry.hash) flags |= content;
            if (flags != 0) changes[path] |= flags;
        } else if (const auto dir = first.directories.find(path); dir != first.directories.end()) {
            // A directory turned file also counts as changed content, unlike the opposite case:
            // 36, or 44 with different permissions.
            changes[path] =
                static_cast<ContentChangeFlags>(toFile | content | (dir->second == entry.permissions ? 0 : permission));
        } else {
            changes[path] |= added;
        }
    }
    for (const auto& [path, permissions] : first.directories) {
        // A directory turned file is missing from second.directories too, but already has its
        // flags; the second test keeps them from being overwritten with "removed".
        if (second.directories.count(path) == 0 && changes.count(path) == 0) changes[path] = removed;
    }
    for (const auto& [path, entry] : first.files) {
        // The same guard for a file that became a directory.
        if (second.files.count(path) == 0 && changes.count(path) == 0) changes[path] = removed;
    }
    return changes;
}

}  // namespace bw::bm::zep
