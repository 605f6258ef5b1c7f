#pragma once
// Checks on the paths that manifests and install records name: identifiers that name record
// files, and destinations that must stay inside Program Files.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace bw::bm::install {

// A plain file name: 1 to 255 of letters, digits, '.', '_', '-', '{', '}', and not "." or "..".
bool isPlainFileName(std::string_view name);
// Fails with an install_exception naming the identifier when it is not a plain file name. Both the
// manifest's InstanceId and the product instance identifier of an uninstall go through here.
void checkInstanceId(const std::string& id);

// A path text split at '/' and '\'. One trailing separator is dropped; an empty inner element, a
// "." or ".." element or a NUL fails with "Malformed path: %1%".
struct CheckedPath {
    bool absolute = false;  // began with a separator
    std::vector<std::string> elements;
};
CheckedPath checkPathText(std::string_view text);

// The elements joined with '/', with a leading '/' when absolute.
std::string joinCheckedPath(const CheckedPath& path);

// True when `path` (absolute, already checked) is Program Files itself or lies below it, element by
// element and without touching the file system.
bool isInsideProgramFiles(const std::filesystem::path& path);

}  // namespace bw::bm::install
