#include "bmcore/transactional/FileRoots.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/BeneathRoot.h"

namespace bw::bm::transactional {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void rootsFail(const char* what, const fs::path& path, int err) {
    throw fs::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

[[noreturn]] void rootsFailResolving(const fs::path& path, int err) {
    if (err == ELOOP) rootsFail("The path is reached through a symbolic link", path, err);
    if (err == EINVAL) rootsFail("The path holds a NUL, an empty, \".\" or \"..\" element", path, err);
    rootsFail("Cannot reach the folder of a journalled path", path, err);
}

std::string rootsText(const fs::path& folder) {
    std::string text = folder.lexically_normal().native();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

// The text below `root`, or false when the path does not lie strictly below it.
bool rootsBelow(const std::string& root, const std::string& path, std::string& rest) {
    if (root == "/") {
        if (path.size() < 2 || path[0] != '/') return false;
        rest = path.substr(1);
        return true;
    }
    if (path.size() <= root.size() + 1 || path.compare(0, root.size(), root) != 0 || path[root.size()] != '/')
        return false;
    rest = path.substr(root.size() + 1);
    return true;
}

}  // namespace

std::shared_ptr<const FileRoots> FileRoots::anywhere() {
    static const std::shared_ptr<const FileRoots> everywhere(new FileRoots());
    return everywhere;
}

std::shared_ptr<const FileRoots> FileRoots::beneath(std::vector<fs::path> folders) {
    std::shared_ptr<FileRoots> roots(new FileRoots());
    for (const fs::path& folder : folders) {
        if (!folder.is_absolute())
            throw std::invalid_argument("An allowed folder must be absolute: " + folder.string());
        roots->folders_.emplace_back(rootsText(folder));
    }
    if (roots->folders_.empty()) throw std::invalid_argument("A confined journal needs at least one folder.");
    return roots;
}

bool FileRoots::covers(const fs::path& path) const {
    if (!confined()) return true;
    std::string rest;
    for (const fs::path& folder : folders_)
        if (rootsBelow(folder.native(), path.native(), rest)) return true;
    return false;
}

FileRoots::Entry FileRoots::locate(const fs::path& path) const {
    Entry entry;
    if (!confined()) {
        // As the user's own lookups: the folder by its text, the entry itself through it.
        std::string text = path.native();
        while (text.size() > 1 && text.back() == '/') text.pop_back();
        const fs::path trimmed(text);
        entry.name = trimmed.filename().native();
        if (text.find('\0') != std::string::npos || entry.name.empty() || entry.name == "." || entry.name == "..")
            rootsFail("The path names no entry of a folder", path, EINVAL);
        const fs::path parent = trimmed.has_parent_path() ? trimmed.parent_path() : fs::path(".");
        entry.folder.reset(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!entry.folder) rootsFail("Cannot reach the folder of a journalled path", path, errno);
        return entry;
    }
    // The deepest folder that holds the path: its own folder may lie inside another allowed one.
    const fs::path* best = nullptr;
    std::string rest, candidate;
    for (const fs::path& folder : folders_) {
        if (rootsBelow(folder.native(), path.native(), candidate) &&
            (!best || folder.native().size() > best->native().size())) {
            best = &folder;
            rest = candidate;
        }
    }
    if (!best) rootsFail("The path lies outside the folders this transaction may change", path, EACCES);
    platform::BeneathRoot root;
    if (const int err = platform::BeneathRoot::open(*best, root))
        rootsFail("Cannot open an allowed folder", *best, err);
    if (const int err = root.openParent(rest, entry.folder, entry.name)) rootsFailResolving(path, err);
    return entry;
}

utils::UniqueFd FileRoots::openRoot(const fs::path& path) const {
    if (!confined()) return {};
    const std::string text = rootsText(path);
    for (const fs::path& folder : folders_) {
        if (folder.native() != text) continue;
        utils::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd) rootsFail("Cannot open an allowed folder", folder, errno);
        return fd;
    }
    return {};
}

utils::UniqueFd FileRoots::openFolder(const fs::path& path) const {
    if (utils::UniqueFd root = openRoot(path)) return root;
    const Entry entry = locate(path);
    // Anywhere, a folder that is a link of the user's own is opened as the user's lookups open it.
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (confined() ? O_NOFOLLOW : 0);
    utils::UniqueFd folder(::openat(entry.folder.get(), entry.name.c_str(), flags));
    if (!folder) {
        const int err = errno;
        if (confined() && err == ENOTDIR) {
            struct stat st {};
            if (::fstatat(entry.folder.get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
                rootsFailResolving(path, ELOOP);
        }
        rootsFail("Cannot open a journalled folder", path, err);
    }
    return folder;
}

}  // namespace bw::bm::transactional
