#pragma once
// The JSON forms the store's results and events are sent to the page in. Each writer replaces
// its output with a new object; objects list their keys in byte order once serialised. Texts are
// written as they are held: text that is not UTF-8 is refused when the reply is serialised.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "bmcore/zep/store/Operation.h"
#include "bmcore/zep/store/PackageStatus.h"
#include "bmcore/zep/store/PackageStore.h"
#include "bmcore/zep/store/Requests.h"

namespace bw::bm::zep {

// {"async_id", "trigger"}, with "instance_id" and "resource_package_id" only when set.
void to_json(nlohmann::json& j, const EventSource& source);
// {"current", "step", "total"}, the counts as integers.
void to_json(nlohmann::json& j, const Progress& progress);
// A progress event: {"source": the source's form or null without one, "type": "Progress",
// "value": the progress form}.
void to_json(nlohmann::json& j, const Event<Progress>& event);
// {"files", "id", "resource_package_id", "resource_package_revision_id", "variables"}; each file
// under its path: {"changes": the change words, "name": the manifest's pattern}.
void to_json(nlohmann::json& j, const PackageStatus& status);
// Only the manifest's template is written; "remote_meta" only when the instance holds one;
// "left_files" (the first 100 paths), "left_files_count" (all of them) and "left_files_place"
// (leftFilesPlaceText of all) only when a removal kept files.
void to_json(nlohmann::json& j, const InstalledPackageInstance& instance);
// "paths" is null when the instance holds none; of two equal pattern texts the first is kept.
void to_json(nlohmann::json& j, const DetachedPackageInstance& instance);
void to_json(nlohmann::json& j, const RemotePackageInstance& instance);
// Make's and Push's result: the form of the alternative held (std::bad_variant_access for none).
void to_json(nlohmann::json& j, const std::variant<InstalledPackageInstance, RemotePackageInstance>& result);
// The running operations, in order.
void to_json(nlohmann::json& j, const std::vector<EventSource>& sources);
// The installed instances as [[id, instance], ...] in ascending id order.
void to_json(nlohmann::json& j, const std::map<std::int64_t, InstalledPackageInstance>& instances);

// Where a plug-in lies, in words short enough for a box however many folders it has: the folder its
// folders share (the host's plug-ins folder when one of the shared folder's own or parents' names
// says so), then the first few of the plug-in's entries right under it and how many more. "the
// folder "/h/Plug-ins" (there: "Big", "Help" and 2 more)"; "the folder "/h/Plug-ins"" when the
// plug-in's files lie in it alone; empty for no folders.
std::string pluginPlaceText(const std::vector<std::filesystem::path>& folders);

// Where files lie, in the same short words: the folder they share, then the first few entries right
// under it and how many more. "the folder "/h/Plug-ins/Big" (there: "a.txt" and "sub")"; empty
// for no files.
std::string leftFilesPlaceText(const std::vector<std::filesystem::path>& files);

// What the person can do about a plug-in marked damaged, in words for its card and the box at start.
std::string damagedPluginAdvice(const DamagedPlugin& plugin);
// The installed instances as above, each marked one with "damaged": {"instance_id", "folders", "place"
// (pluginPlaceText of the folders),
// "revisions" (the recorded revision ids, before first), "reason", "advice"}, so that its card
// shows the damage and offers the mending.
nlohmann::json installedListJson(const std::map<std::int64_t, InstalledPackageInstance>& instances,
                                 const std::vector<DamagedPlugin>& damaged);

// The words of the change flags set, in the order the page lists them: "added", "removed",
// "modified_content", "modified_permission", "directory_to_file", "file_to_directory".
nlohmann::json changeWords(ContentChangeFlags flags);

}  // namespace bw::bm::zep
