/*
 * Turns one listing entry into JSON through the to_json hook that nlohmann::json finds by
 * argument-dependent lookup.
 */
#include "jcpp/tray/FSListing.h"

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace bw::bm::js_fs {

void to_json(nlohmann::json& j, const FSListing& entry) {
    std::string type;
    if (entry.type == std::filesystem::file_type::regular) {
        type = "file";
    } else if (entry.type == std::filesystem::file_type::directory) {
        type = "directory";
    }
    // Built apart and moved in last, so a throwing conversion leaves j untouched.
    nlohmann::json object = nlohmann::json::object();
    object["path"] = entry.path.string();
    object["size"] = static_cast<std::uint64_t>(entry.size);
    object["type"] = std::move(type);
    j = std::move(object);
}

}  // namespace bw::bm::js_fs
