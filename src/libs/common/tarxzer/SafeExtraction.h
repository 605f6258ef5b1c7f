#pragma once
// The check that every writer of archive entries to disk goes through: entry names and link
// targets must stay inside the target folder. Archives come from outside (downloads, uploads), so
// an absolute name, a ".." element or a link that points out of the folder is refused instead of
// being written somewhere else.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace bw::bm::tarxzer {

class ArchiveReader;

class UnsafeEntryError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The relative path inside the target folder that the entry `name` stands for ("." elements and
// empty elements dropped; a backslash counts as a separator, as archives from other systems use
// it). Throws UnsafeEntryError for an empty or absolute name, a drive prefix, a ".." element or a
// NUL byte. Returns "." for the folder itself.
std::filesystem::path checkedEntryPath(std::string_view name);

// Checks a symbolic link entry: `target` must be relative and, resolved from the folder that holds
// `name`, stay inside the target folder. A ".." may only lead the target ("../../x"): after a
// descending element it could climb out through another link. Throws UnsafeEntryError.
void checkSymlinkTarget(std::string_view name, std::string_view target);

// The place on disk for entry `name` below `targetFolder` (checkedEntryPath joined to it).
std::filesystem::path safeEntryPath(const std::filesystem::path& targetFolder, std::string_view name);

// Extracts every entry of `reader` into `targetFolder` (created when missing). Names and link
// targets go through the checks above; files, folders and links are created without following any
// link already on disk, so nothing is written outside the folder. Device and other special
// entries are refused. Files and folders get the stored permission bits without set-id bits and
// without write access for group and others, and their modification times; a folder's are applied
// after its content is written. Holes of sparse entries stay holes where the file system allows.
void extractArchive(ArchiveReader& reader, const std::filesystem::path& targetFolder);
void extractArchive(const std::filesystem::path& archivePath, const std::filesystem::path& targetFolder);

}  // namespace bw::bm::tarxzer
