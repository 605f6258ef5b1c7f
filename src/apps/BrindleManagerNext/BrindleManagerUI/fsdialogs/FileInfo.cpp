/*
 * Turns a FileInfo into the JSON object the page receives; a type that is neither regular file nor
 * directory, such as a socket, becomes "".
 */
#include "BrindleManagerNext/BrindleManagerUI/fsdialogs/FileInfo.h"

#include <nlohmann/json.hpp>

namespace bw::bm::fsdialogs {

void to_json(nlohmann::json& json, const FileInfo& info) {
    const char* type = "";
    if (info.type == std::filesystem::file_type::regular) type = "file";
    if (info.type == std::filesystem::file_type::directory) type = "directory";
    json = nlohmann::json{{"path", info.path.string()}, {"type", type}};
}

}  // namespace bw::bm::fsdialogs
