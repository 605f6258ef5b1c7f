#pragma once
// One entry of a file-system listing, as the page receives it.
#include <cstdint>
#include <filesystem>

#include <nlohmann/json_fwd.hpp>

namespace bw::bm::js_fs {

struct FSListing {
    std::filesystem::path path;
    std::filesystem::file_type type = std::filesystem::file_type::none;
    std::uintmax_t size = 0;
};

// {"path", "size", "type"}: "file" for a regular file, "directory" for a directory, "" otherwise.
void to_json(nlohmann::json& j, const FSListing& entry);

}  // namespace bw::bm::js_fs
