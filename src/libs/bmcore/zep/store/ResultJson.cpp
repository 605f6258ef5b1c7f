/*
 * Turns the store's events, statuses and package instances into JSON values, and words for people
 * where a plug-in lies and how to mend it. The writers build a local value and move it over the
 * output last, so an exception on the way leaves the output as it was. nlohmann finds these
 * overloads by argument-dependent lookup: that is how a progress event takes in its progress and
 * source, and how the installed list starts from the map's form. Place texts take one path: paths
 * are normalised, reduced to a shared folder, and the entries right under it are sorted, cut to a
 * few and quoted.
 */
#include "bmcore/zep/store/ResultJson.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bmcore/zep/model/Manifest.h"
#include "bmcore/zep/model/PackageTypes.h"
#include "common/QuotedPath.h"
#include "common/Utf8.h"

namespace bw::bm::zep {

namespace {

using nlohmann::json;

// Shared by the installed and detached forms, so both wrap the template in the same one-key
// object; the rest of the manifest, such as its files, stays out of the reply.
json manifestTemplateObject(const Manifest& manifest) {
    json object = json::object();
    object["template"] = manifest.templ;
    return object;
}

}  // namespace

// Tests the flags against a fixed list, so the words follow that list whichever bits are set:
// modified_content together with added gives "added" first, then "modified_content".
nlohmann::json changeWords(ContentChangeFlags flags) {
    // Directory-to-file is listed before file-to-directory, against the flag order.
    static constexpr std::array<ContentChange, 6> order{ContentChange::added,
                                                        ContentChange::removed,
                                                        ContentChange::modified_content,
                                                        ContentChange::modified_permission,
                                                        ContentChange::directory_to_file,
                                                        ContentChange::file_to_directory};
    // Starts as an array, since a default json is null: a file without changes gives [].
    json words = json::array();
    for (const ContentChange change : order) {
        if (hasContentChange(flags, change)) words.push_back(std::string(contentChangeName(change)));
    }
    return words;
}

void to_json(nlohmann::json& j, const EventSource& source) {
    json object = json::object();
    object["async_id"] = source.async_id;
    if (source.instance_id) object["instance_id"] = *source.instance_id;
    if (source.resource_package_id) object["resource_package_id"] = *source.resource_package_id;
    object["trigger"] = source.trigger;
    j = std::move(object);
}

void to_json(nlohmann::json& j, const Progress& progress) {
    json object = json::object();
    object["step"] = progress.step;
    object["current"] = progress.current;
    object["total"] = progress.total;
    j = std::move(object);
}

void to_json(nlohmann::json& j, const Event<Progress>& event) {
    json object = json::object();
    object["value"] = event.value;
    object["type"] = "Progress";
    // Both arms are made json values so that the conditional has one type; the source is read only
    // when there is one.
    object["source"] = event.source ? json(*event.source) : json(nullptr);
    j = std::move(object);
}

void to_json(nlohmann::json& j, const PackageStatus& status) {
    json files = json::object();
    for (const auto& [path, file] : status.files) {
        json entry = json::object();
        entry["changes"] = changeWords(file.changes);
        entry["name"] = file.pattern.text();
        // emplace does not overwrite: if two paths gave the same text, the first entry would stay.
        files.emplace(path.string(), std::move(entry));
    }
    json object = json::object();
    object["id"] = status.id;
    object["resource_package_id"] = status.resource_package_id;
    object["resource_package_revision_id"] = status.resource_package_revision_id;
    object["variables"] = status.variables;
    object["files"] = std::move(files);
    j = std::move(object);
}

void to_json(nlohmann::json& j, const InstalledPackageInstance& instance) {
    json object = json::object();
    object["id"] = instance.id;
    // The members package_id and package_revision_id go out under the resource_ keys, so the
    // installed, detached, remote and status forms share these key names.
    object["resource_package_id"] = instance.package_id;
    object["resource_package_revision_id"] = instance.package_revision_id;
    object["requirements"] = instance.requirements;
    object["manifest"] = manifestTemplateObject(instance.manifest);
    object["install_options"] = instance.install_options;
    object["deployment_options"] = instance.deployment_options;
    if (instance.remote_meta) object["remote_meta"] = *instance.remote_meta;
    if (!instance.left_files.empty()) {
        // The answer must fit one message however many files the person kept: the first paths and
        // the count; the place text still covers them all.
        constexpr std::size_t kLeftFilesNamed = 100;
        json left = json::array();
        // Both bounds are needed: 3 kept files give 3 paths, while 250 give the first 100 and a
        // count of 250, from which a reader can tell that the list was cut.
        for (std::size_t i = 0; i < instance.left_files.size() && i < kLeftFilesNamed; ++i)
            left.push_back(recordText(instance.left_files[i].string()));  // A path need not be valid UTF-8.
        object["left_files"] = std::move(left);
        object["left_files_count"] = instance.left_files.size();
        object["left_files_place"] = leftFilesPlaceText(instance.left_files);
    }
    j = std::move(object);
}

void to_json(nlohmann::json& j, const DetachedPackageInstance& instance) {
    json paths;  // null until the first path
    for (const auto& [pattern, path] : instance.paths) {
        if (paths.is_null()) paths = json::object();
        paths.emplace(pattern.text(), path.string());  // keeps an earlier equal key
    }
    json object = json::object();
    object["resource_package_id"] = instance.resource_package_id;
    object["resource_package_revision_id"] = instance.resource_package_revision_id;
    object["manifest"] = manifestTemplateObject(instance.manifest);
    object["paths"] = std::move(paths);
    j = std::move(object);
}

void to_json(nlohmann::json& j, const RemotePackageInstance& instance) {
    json object = json::object();
    object["resource_package_id"] = instance.package_id;
    object["resource_package_revision_id"] = instance.package_revision_id;
    j = std::move(object);
}

// Nothing in the output names the alternative held: an installed result can be told by its "id"
// and "manifest" keys, which the remote form lacks.
void to_json(nlohmann::json& j, const std::variant<InstalledPackageInstance, RemotePackageInstance>& result) {
    if (const auto* installed = std::get_if<InstalledPackageInstance>(&result)) {
        to_json(j, *installed);
    } else {
        to_json(j, std::get<RemotePackageInstance>(result));
    }
}

void to_json(nlohmann::json& j, const std::vector<EventSource>& sources) {
    // With no sources this stays an empty array, not null.
    json array = json::array();
    for (const auto& source : sources) {
        json element;
        to_json(element, source);
        array.push_back(std::move(element));
    }
    j = std::move(array);
}

// JSON object keys must be text, so the integer ids travel in pairs instead. installedListJson
// reads position 0 as the id and position 1 as the instance, so the layout of a pair has to change
// in both places together.
void to_json(nlohmann::json& j, const std::map<std::int64_t, InstalledPackageInstance>& instances) {
    json array = json::array();
    for (const auto& [id, instance] : instances) {
        json element;
        to_json(element, instance);
        array.push_back(json::array({id, std::move(element)}));
    }
    j = std::move(array);
}

namespace {

// A name of the plug-in's own, quoted for a message: stray bytes and control characters (a line
// break would start a line of its own in the box) are written as \xHH, so the words stay one line
// of valid UTF-8 whatever the plug-in named its files.
std::string placeName(const std::filesystem::path& path) {
    static const char hex[] = "0123456789ABCDEF";
    // Bytes that are not valid UTF-8 are dealt with first, which leaves the loop only control
    // characters to look for.
    const std::string text = utils::escapedInvalidUtf8(path.native());
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // The control characters U+0080 to U+009F take two bytes in UTF-8, C2 and then 80 to 9F.
        // The length test keeps the look at the next byte inside the text.
        const bool c1 = byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        // Other bytes of 0x80 and up belong to longer characters and pass unchanged, so accented
        // letters stay readable.
        if (byte >= 0x20 && byte != 0x7F && !c1) {
            out.push_back(text[i]);
            continue;
        }
        // One byte for a plain control character, two for the C2 pair: a line feed becomes \x0A,
        // U+0085 becomes \xC2\x85.
        for (std::size_t n = 0; n < (c1 ? 2u : 1u); ++n) {
            const auto b = static_cast<unsigned char>(text[i + n]);
            out += "\\x";
            out.push_back(hex[b >> 4]);
            out.push_back(hex[b & 0x0f]);
        }
        // The pair's second byte is already written. Without this step the loop would meet it
        // alone, take it for part of a longer character and copy it raw, which is no longer valid
        // UTF-8.
        if (c1) ++i;
    }
    return utils::quotedPath(out);
}

// The folder the paths share, element by element.
std::filesystem::path sharedFolder(const std::vector<std::filesystem::path>& paths) {
    namespace fs = std::filesystem;
    // Needs at least one path, as front() of an empty vector is undefined; both callers return
    // early when they have no folders.
    fs::path shared = paths.front();
    for (const fs::path& path : paths) {
        fs::path common;
        // Compares whole elements, not characters: /a/bc and /a/bd share /a, not /a/b. Each pass
        // can only shorten the shared part, and an absolute path beside a relative one leaves it
        // empty.
        for (auto a = shared.begin(), b = path.begin(); a != shared.end() && b != path.end() && *a == *b; ++a, ++b)
            common /= *a;
        shared = common;
    }
    return shared;
}

// "the folder "<shared>" (there: "a", "b" and N more)": the first few names right under `shared`
// of the paths inside it.
std::string folderWithEntriesText(const std::filesystem::path& shared,
                                  const std::vector<std::filesystem::path>& paths) {
    namespace fs = std::filesystem;
    // A set: a folder may hold many thousands of them.
    std::set<std::string> names;
    for (const fs::path& path : paths) {
        // Works on the path text alone, without touching the disk: /h/P/Big/sub seen from /h/P
        // gives Big/sub, whose first element, Big, becomes the entry.
        const fs::path inside = path.lexically_relative(shared);
        // Passes over a path that has no relative form, the shared folder itself and paths that
        // lead out of it.
        if (inside.empty() || inside == "." || *inside.begin() == "..") continue;
        if (const std::string entry = inside.begin()->string(); !entry.empty()) names.insert(entry);
    }
    const std::vector<std::string> entries(names.begin(), names.end());
    std::string text = "the folder " + placeName(shared.empty() ? fs::path("/") : shared);
    if (entries.empty()) return text;
    // A few show where to look; the box must stay readable for a plug-in of thousands of files.
    constexpr std::size_t kEntriesShown = 3;
    // One entry over the limit is still shown, so the text never ends in "and 1 more": four
    // entries are all named, five give three names and "and 2 more".
    const std::size_t shown = entries.size() <= kEntriesShown + 1 ? entries.size() : kEntriesShown;
    text += " (there: ";
    // " and " joins only the very last entry; in a cut list the names are parted by commas and the
    // "and" comes with the count below.
    for (std::size_t i = 0; i < shown; ++i)
        text += (i == 0 ? "" : i + 1 == entries.size() ? " and " : ", ") + placeName(entries[i]);
    if (shown < entries.size()) text += " and " + std::to_string(entries.size() - shown) + " more";
    return text + ")";
}

}  // namespace

std::string pluginPlaceText(const std::vector<std::filesystem::path>& folders) {
    namespace fs = std::filesystem;
    if (folders.empty()) return {};
    std::vector<fs::path> normal;
    for (const fs::path& folder : folders) normal.push_back(folder.lexically_normal());
    fs::path shared = normal.front();
    // A trailing slash survives normalisation as an empty last element, so "/h/Plug-ins/" would
    // have no file name to match below. Only the first path needs this, because the shared folder
    // is built from it and can only shrink.
    if (!shared.has_filename() && shared.has_parent_path()) shared = shared.parent_path();
    normal.front() = shared;
    shared = sharedFolder(normal);
    // The host's plug-ins folder holds each plug-in's own entries: named from there, a plug-in
    // in a folder of its own is named by that folder.
    const auto isPluginsFolder = [](const fs::path& path) {
        std::string lower = path.filename().string();
        // Case is ignored, so "Plug-Ins" and "PLUGINS" match too. The lambda takes unsigned char
        // because std::tolower is undefined for negative values.
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return lower == "plug-ins" || lower == "plug-ins.localized" || lower == "plugins";
    };
    // Climbs from the shared folder itself, so the nearest match wins: /h/Plug-ins/Big alone is
    // told as "/h/Plug-ins" with the entry "Big". The root is its own parent, so without the
    // has_relative_path test a path with no match would loop forever; here it just keeps the
    // shared folder.
    for (fs::path up = shared; up.has_relative_path(); up = up.parent_path()) {
        if (isPluginsFolder(up)) {
            shared = up;
            break;
        }
    }
    return folderWithEntriesText(shared, normal);
}

// Shares the folders that hold the files, not the files themselves: a single file would otherwise
// count as its own folder and no entry would be named. The entries still come from the files, so
// /h/Big/a.txt and /h/Big/sub/b.txt give /h/Big with "a.txt" and "sub".
std::string leftFilesPlaceText(const std::vector<std::filesystem::path>& files) {
    namespace fs = std::filesystem;
    std::vector<fs::path> normal;
    std::vector<fs::path> folders;
    for (const fs::path& file : files) {
        normal.push_back(file.lexically_normal());
        // A bare file name has no folder to add; when no file has one, the text is empty.
        if (normal.back().has_parent_path()) folders.push_back(normal.back().parent_path());
    }
    if (folders.empty()) return {};
    return folderWithEntriesText(sharedFolder(folders), normal);
}

// The order of the tests matters: record_only decides first, whatever revisions are recorded, then
// the case with neither revision, and the last text serves when at least one of the two is there.
std::string damagedPluginAdvice(const DamagedPlugin& plugin) {
    if (plugin.record_only)
        return "Install the revision you pick over it, or remove it: where the record cannot say where its files "
               "lie, they are looked for where its revision puts them under the host its card is shown with, and "
               "only files holding the plug-in's own bytes are removed. If they cannot be found, it stays as it is "
               "and you are told.";
    if (!plugin.before && !plugin.after)
        return "Which files the interrupted change wrote is not recorded, so they cannot be told apart from other "
               "files there. Install the revision you pick over it, or remove it: either takes only the files of its "
               "installed revision. Then look through its folder and delete any other files of the plug-in by hand.";
    return "Install the revision you pick over it to mend it: every file of that revision is written and the files "
           "of the other recorded revision that it does not name are removed; nothing else in the folder is "
           "touched. Removing it takes the files of both recorded revisions.";
}

nlohmann::json installedListJson(const std::map<std::int64_t, InstalledPackageInstance>& instances,
                                 const std::vector<DamagedPlugin>& damaged) {
    // The map writer above gives [id, instance] pairs, and the marks are added to them in place.
    // Each id read back comes from `instances`, so the at(id) below finds its row; a damaged
    // plug-in whose id is not in the map adds nothing.
    json list = instances;
    for (json& entry : list) {
        const std::int64_t id = entry.at(0).get<std::int64_t>();
        for (const DamagedPlugin& plugin : damaged) {
            if (plugin.instance_id != id) continue;
            json folders = json::array();
            // A folder name need not be valid UTF-8; the answer must be.
            for (const auto& folder : plugin.folders) folders.push_back(recordText(folder.string()));
            // The revisions whose files are recorded as its own: any of them mends it. The row's own
            // too, the one known of a mark that records none.
            json revisions = json::array();
            const auto& row = instances.at(id);
            // Before, after, then the row, passing over an id already listed: before "r1", after
            // "r2" and row "r1" give "r1", "r2". With neither recorded, the row's revision stands
            // alone.
            for (const InstalledPackageInstance* record :
                 {plugin.before ? &*plugin.before : nullptr, plugin.after ? &*plugin.after : nullptr, &row}) {
                if (record != nullptr &&
                    std::find(revisions.begin(), revisions.end(), record->package_revision_id) == revisions.end())
                    revisions.push_back(recordText(record->package_revision_id));
            }
            // nlohmann reads a list of pairs that each start with text as an object. The whole
            // value is assigned, so a second mark for the same id replaces the first. "place" is
            // worded from plugin.folders, as the json list of them has been moved away by then.
            entry.at(1)["damaged"] = {{"instance_id", id},
                                      {"folders", std::move(folders)},
                                      {"place", pluginPlaceText(plugin.folders)},
                                      {"revisions", std::move(revisions)},
                                      {"reason", recordText(plugin.reason)},
                                      {"record_only", plugin.record_only},
                                      {"advice", damagedPluginAdvice(plugin)}};
        }
    }
    return list;
}

}  // namespace bw::bm::zep
