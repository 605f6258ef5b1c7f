/*
 * Creates folder chains from the top down and sets modes on entries that are not links, reporting
 * failure by throwing.
 */
#include "bmcore/logging/files/FolderUtils.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace bw::bm::loggingutils::detail {

namespace fs = std::filesystem;

void createFolders(const fs::path& folder) {
    if (folder.empty()) return;
    std::error_code ec;
    if (fs::is_directory(folder, ec)) return;
    const fs::path parent = folder.parent_path();
    // The root is its own parent, so the comparison ends the recursion there; a relative path ends
    // it with an empty parent.
    if (!parent.empty() && parent != folder) createFolders(parent);
    // EEXIST is no failure here, since another process may create the folder after the test above;
    // the next check rejects whatever is not a folder.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        throw fs::filesystem_error("Unable to create folder", folder, std::error_code(errno, std::generic_category()));
    if (!fs::is_directory(folder))
        throw fs::filesystem_error("Unable to create folder", folder, std::make_error_code(std::errc::not_a_directory));
}

void applyPermissions(const fs::path& p, fs::perms bits) {
    constexpr fs::perms foreignWrite = fs::perms::group_write | fs::perms::others_write;
    const fs::file_status st = fs::symlink_status(p);
    if (fs::is_symlink(st))
        throw fs::filesystem_error("Refusing to change a link", p,
                                   std::make_error_code(std::errc::too_many_symbolic_link_levels));
    // With group and other write removed, 0777 becomes 0755, while 0700 stays as it is.
    const fs::perms wanted = bits & fs::perms::mask & ~foreignWrite;
    if (wanted != st.permissions()) fs::permissions(p, wanted, fs::perm_options::replace);
}

}  // namespace bw::bm::loggingutils::detail
