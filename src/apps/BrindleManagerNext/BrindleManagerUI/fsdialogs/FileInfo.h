#pragma once
// One chosen (or dragged) file-system item as the page receives it.
#include <filesystem>

#include <nlohmann/json_fwd.hpp>

namespace bw::bm::fsdialogs {

// Written as {"path": ..., "type": "file" | "directory" | ""}.
struct FileInfo {
    std::filesystem::path path;
    std::filesystem::file_type type = std::filesystem::file_type::unknown;
};
void to_json(nlohmann::json& json, const FileInfo& info);

}  // namespace bw::bm::fsdialogs
