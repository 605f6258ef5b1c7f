/*
 * Turns a journalled path into an open folder descriptor and the name of an entry in it, so that
 * later work starts from the descriptor instead of walking the path again. Confined roots accept
 * paths strictly below the allowed folders or inside parking folders, and report links on the way
 * as errors; the unconfined instance looks paths up as the system does. A parking folder is
 * checked for owner and mode when it is opened by name, and its descriptor is then kept in held_,
 * which locate and openRoot consult first. heldMutex_ guards that map, while the folder lists are
 * filled before the object is shared as const.
 */
#include "bmcore/transactional/FileRoots.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

[[noreturn]] void rootsFailAllowed(const fs::path& folder, int err) {
    if (err == ELOOP) rootsFail("The allowed folder is reached through a symbolic link", folder, err);
    rootsFail("Cannot open an allowed folder", folder, err);
}

// The form in which roots and keys of held_ are compared. lexically_normal keeps a trailing slash,
// so "/a/b/" is cut to "/a/b"; the size test leaves "/" as it is.
std::string rootsText(const fs::path& folder) {
    std::string text = folder.lexically_normal().native();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

// The text below `root`, or false when the path does not lie strictly below it.
bool rootsBelow(const std::string& root, const std::string& path, std::string& rest) {
    // "/" already ends in the separator that the general case expects after the root, so it is
    // handled apart: "/x" gives "x".
    if (root == "/") {
        if (path.size() < 2 || path[0] != '/') return false;
        rest = path.substr(1);
        return true;
    }
    // The separator must follow the root directly, so "/a/bc" does not lie below "/a/b". The
    // length test refuses the root itself, also as "/a/b/"; "/a/b/c" leaves "c".
    if (path.size() <= root.size() + 1 || path.compare(0, root.size(), root) != 0 || path[root.size()] != '/')
        return false;
    rest = path.substr(root.size() + 1);
    return true;
}

bool rootsIsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// A copy of `fd` that the caller owns, close-on-exec.
utils::UniqueFd rootsDup(const utils::UniqueFd& fd, const fs::path& folder) {
    // The copy refers to the same open folder, so it shares its read position with `fd`; closing
    // it leaves `fd` open.
    utils::UniqueFd copy(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!copy) rootsFail("Cannot open a parking folder", folder, errno);
    return copy;
}

}  // namespace

// Accepts ".bwtemp" alone, or followed by "-" and 16 lower-case hex digits, 24 characters in all.
// Upper-case digits are refused.
bool FileRoots::isParkingName(const std::string& name) {
    static const std::string prefix = ".bwtemp";
    if (name == prefix) return true;
    if (name.size() != prefix.size() + 17 || name.compare(0, prefix.size(), prefix) != 0 || name[prefix.size()] != '-')
        return false;
    for (std::size_t i = prefix.size() + 1; i < name.size(); ++i)
        if (!rootsIsHex(name[i])) return false;
    return true;
}

// Returns 0 and fills `out`, or returns an errno value and leaves `out` alone. The folder is
// opened first and the checks are made on the descriptor, so what was checked is what the caller
// gets even if the name is changed meanwhile.
int FileRoots::openParkingFolder(int volume, const std::string& name, bool make, utils::UniqueFd& out) {
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    utils::UniqueFd folder(::openat(volume, name.c_str(), flags));
    if (!folder && errno == ENOENT && make) {
        // EEXIST means that someone else made the name since the first attempt; it is opened and
        // checked like one that was there before.
        if (::mkdirat(volume, name.c_str(), 0700) != 0 && errno != EEXIST) return errno;
        // Whatever stands at the name now (another user's, on a volume others may write) is
        // checked below like any other.
        folder.reset(::openat(volume, name.c_str(), flags));
    }
    if (!folder) {
        const int err = errno;
        struct stat st {};
        // With O_DIRECTORY a link at the name can fail with ENOTDIR, as a plain file does. Looking
        // at the entry itself tells them apart, so that openChecked can name the link. The error
        // was saved before, because fstatat may change errno.
        if ((err == ENOTDIR || err == ELOOP) && ::fstatat(volume, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode))
            return ELOOP;
        return err;
    }
    struct stat st {};
    if (::fstat(folder.get(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    // The codes returned here and below are signals that openChecked turns into its messages:
    // EPERM for another owner, EACCES for a folder that group or others may write. Mode 0755
    // passes, 0775 does not.
    if (st.st_uid != ::geteuid()) return EPERM;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return EACCES;
    out = std::move(folder);
    return 0;
}

// Takes over `fd` and replaces a descriptor held under the same text. Threads still using the
// earlier one keep it alive through their shared pointer. Nothing is checked here, so the caller
// answers for the folder.
void FileRoots::hold(const fs::path& folder, utils::UniqueFd fd) const {
    const std::lock_guard lock(heldMutex_);
    held_[rootsText(folder)] = std::make_shared<const utils::UniqueFd>(std::move(fd));
}

// Opens a parking folder that must already exist, checks it and keeps it. `base` is the allowed
// folder it lies in, or empty for one outside that walk. `holdsEntry` says that the caller is
// after something inside: a missing folder of a random name is then ESTALE, which cannot be
// mistaken for the ENOENT of an absent entry. The mutex is not held during the file system calls.
FileRoots::HeldFd FileRoots::openChecked(const std::string& folder, const std::string& base, bool holdsEntry) const {
    {
        const std::lock_guard lock(heldMutex_);
        if (const auto it = held_.find(folder); it != held_.end()) return it->second;
    }
    const fs::path path(folder);
    utils::UniqueFd parent;
    std::string below;
    if (!base.empty() && rootsBelow(base, path.parent_path().native(), below)) {
        // Inside an allowed folder: reached from it without a link.
        platform::BeneathRoot root;
        std::string lead;
        if (const int err = openAllowed(base, root, lead)) rootsFailAllowed(base, err);
        // For base "/data" and folder "/data/m/.bwtemp", `below` is "m"; `lead` holds the way from
        // the opened root to the base.
        if (const int err = root.openFolder(lead + below, parent)) rootsFailResolving(path, err);
    } else {
        // The root of a volume is a folder of the system's; below it nothing is followed.
        parent.reset(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!parent) rootsFail("Cannot open the root of a volume", path.parent_path(), errno);
    }
    utils::UniqueFd fd;
    if (const int err = openParkingFolder(parent.get(), path.filename().native(), false, fd)) {
        if (err == ELOOP) rootsFail("The parking folder is a symbolic link; it is not used", path, err);
        if (err == EPERM) rootsFail("The parking folder belongs to another user; it is not used", path, err);
        if (err == EACCES) rootsFail("The parking folder can be written by other users; it is not used", path, err);
        // Root never removes a folder of a random name it parked in: gone from its name, another user
        // moved it, and what waits in it must not be taken as absent.
        if (holdsEntry && (err == ENOENT || err == ENOTDIR) && path.filename() != ".bwtemp")
            rootsFail("The parking folder was moved away or replaced; what waits in it is not given up", path, ESTALE);
        rootsFail("Cannot open a parking folder", path, err);
    }
    const std::lock_guard lock(heldMutex_);
    // Another thread may have opened it meanwhile: the first one held stays.
    auto [it, added] = held_.emplace(folder, nullptr);
    // When another thread was first, `added` is false and this thread's own descriptor is closed
    // on return.
    if (added) it->second = std::make_shared<const utils::UniqueFd>(std::move(fd));
    return it->second;
}

// Finds the parking or held folder that contains `path`, opening it if needed, and gives its text
// in `folder` and the remainder in `rest`. Null means that the path lies in none and must be
// resolved by the caller in another way; a folder that is found but fails its checks throws
// instead.
FileRoots::HeldFd FileRoots::heldFor(const std::string& path, std::string& folder, std::string& rest) const {
    {
        const std::lock_guard lock(heldMutex_);
        const std::pair<const std::string, HeldFd>* best = nullptr;
        std::string candidate;
        for (const auto& entry : held_) {
            // The longest match wins: with "/v/.bwtemp" and "/v/.bwtemp/x" held, "/v/.bwtemp/x/f"
            // uses the second and leaves "f". `best` points into the map, so the descriptor is
            // copied out before the lock ends.
            if (rootsBelow(entry.first, path, candidate) && (!best || entry.first.size() > best->first.size())) {
                best = &entry;
                rest = candidate;
            }
        }
        if (best) {
            folder = best->first;
            return best->second;
        }
    }
    for (const fs::path& checked : checked_) {
        if (rootsBelow(checked.native(), path, rest)) {
            folder = checked.native();
            return openChecked(folder, {}, true);
        }
    }
    for (const fs::path& volume : parkingVolumes_) {
        std::string below;
        if (!rootsBelow(volume.native(), path, below)) continue;
        const std::size_t slash = below.find('/');
        // With volume "/v", the path "/v/.bwtemp/a/b" gives folder "/v/.bwtemp" and rest "a/b".
        // Without a slash the path names the parking folder itself, which is not an entry in one.
        if (slash == std::string::npos || !isParkingName(below.substr(0, slash))) continue;
        folder = (volume / below.substr(0, slash)).native();
        rest = below.substr(slash + 1);
        return openChecked(folder, {}, true);
    }
    // A parking folder of a volume mounted inside an allowed folder.
    for (const fs::path& allowed : folders_) {
        std::string below;
        if (!rootsBelow(allowed.native(), path, below)) continue;
        // Tests each element that has something after it, outermost first. For "m/.bwtemp/f" below
        // "/data", the second element matches, giving folder "/data/m/.bwtemp" and rest "f".
        for (std::size_t start = 0, slash = below.find('/'); slash != std::string::npos;
             start = slash + 1, slash = below.find('/', start)) {
            if (!isParkingName(below.substr(start, slash - start))) continue;
            folder = allowed.native() + (allowed.native() == "/" ? "" : "/") + below.substr(0, slash);
            rest = below.substr(slash + 1);
            return openChecked(folder, allowed.native(), true);
        }
    }
    return nullptr;
}

// Opens the point from which paths in `folder` are walked. For a folder listed as link-free the
// walk starts at "/", so that the folder's own elements are part of it: "/data/x" gives lead
// "data/x/". Otherwise the folder itself is the start and `lead` is empty. Callers must put `lead`
// before the relative path.
int FileRoots::openAllowed(const std::string& folder, platform::BeneathRoot& root, std::string& lead) const {
    if (!linkFree(folder)) {
        lead.clear();
        return platform::BeneathRoot::open(folder, root);
    }
    lead = folder == "/" ? std::string() : folder.substr(1) + "/";
    return platform::BeneathRoot::open("/", root);
}

bool FileRoots::linkFree(const fs::path& folder) const {
    return std::find(linkFree_.begin(), linkFree_.end(), fs::path(rootsText(folder))) != linkFree_.end();
}

// One instance serves the whole process, so a descriptor given to its hold() is found by everyone
// who uses it.
std::shared_ptr<const FileRoots> FileRoots::anywhere() {
    static const std::shared_ptr<const FileRoots> everywhere(new FileRoots());
    return everywhere;
}

// Builds confined roots from absolute paths and throws std::invalid_argument for a list that
// breaks the rules. The allowed folders come first because each link-free folder must be found
// among them, compared in the same normal form.
std::shared_ptr<const FileRoots> FileRoots::beneath(std::vector<fs::path> folders, std::vector<fs::path> parkingVolumes,
                                                    const std::vector<fs::path>& linkFree) {
    std::shared_ptr<FileRoots> roots(new FileRoots());
    for (const fs::path& folder : folders) {
        if (!folder.is_absolute())
            throw std::invalid_argument("An allowed folder must be absolute: " + folder.string());
        fs::path text(rootsText(folder));
        // A parking folder at a volume's root is never reached by its name after it was checked.
        if (text.has_parent_path() && text != text.root_path() && isParkingName(text.filename().native()))
            roots->checked_.push_back(text);
        // An allowed folder with a parking name is listed here as well as in checked_: covers()
        // finds it here, while the lookups that open it try checked_ first.
        roots->folders_.push_back(std::move(text));
    }
    for (const fs::path& volume : parkingVolumes) {
        if (!volume.is_absolute()) throw std::invalid_argument("A volume's root must be absolute: " + volume.string());
        roots->parkingVolumes_.emplace_back(rootsText(volume));
    }
    if (!roots->confined()) throw std::invalid_argument("A confined journal needs at least one folder.");
    for (const fs::path& folder : linkFree) {
        fs::path text(rootsText(folder));
        if (std::find(roots->folders_.begin(), roots->folders_.end(), text) == roots->folders_.end())
            throw std::invalid_argument("A folder reached without a link must be an allowed one: " + folder.string());
        roots->linkFree_.push_back(std::move(text));
    }
    return roots;
}

// Compares text and opens nothing, so true does not promise that locate() succeeds. An allowed
// folder is not covered by itself, since a match lies strictly below it.
bool FileRoots::covers(const fs::path& path) const {
    if (!confined()) return true;
    std::string rest;
    for (const fs::path& folder : folders_)
        if (rootsBelow(folder.native(), path.native(), rest)) return true;
    for (const fs::path& volume : parkingVolumes_) {
        if (rootsBelow(volume.native(), path.native(), rest) && rest.find('/') != std::string::npos &&
            isParkingName(rest.substr(0, rest.find('/'))))
            return true;
    }
    const std::lock_guard lock(heldMutex_);
    for (const auto& entry : held_)
        if (rootsBelow(entry.first, path.native(), rest)) return true;
    return false;
}

// Gives the open folder and the last element of the path. The entry itself is not opened, so it
// may be absent or a link; dealing with that is up to the caller.
FileRoots::Entry FileRoots::locate(const fs::path& path) const {
    Entry entry;
    std::string heldFolder, below;
    if (const HeldFd held = heldFor(path.native(), heldFolder, below)) {
        std::vector<std::string> elements;
        if (const int err = platform::BeneathRoot::split(below, elements)) rootsFailResolving(path, err);
        if (elements.empty()) rootsFailResolving(path, EINVAL);
        // For a remainder "a/b/f" the name is "f" and the folder is reached through "a" and "b",
        // starting at the held descriptor and not at the parking folder's name.
        entry.name = std::move(elements.back());
        elements.pop_back();
        if (const int err = platform::openFolderBeneath(held->get(), elements, entry.folder))
            rootsFailResolving(path, err);
        return entry;
    }
    if (!confined()) {
        // As the user's own lookups: the folder by its text, the entry itself through it.
        std::string text = path.native();
        while (text.size() > 1 && text.back() == '/') text.pop_back();
        const fs::path trimmed(text);
        entry.name = trimmed.filename().native();
        // A NUL would end the text early in the system call, which would then act on another path.
        // "." and ".." name a folder itself or its parent, not an entry.
        if (text.find('\0') != std::string::npos || entry.name.empty() || entry.name == "." || entry.name == "..")
            rootsFail("The path names no entry of a folder", path, EINVAL);
        const fs::path parent = trimmed.has_parent_path() ? trimmed.parent_path() : fs::path(".");
        // O_PATH needs no read permission on the folder and is enough as the starting point of
        // calls such as openat. A bare name "f" is looked up in the current folder.
        entry.folder.reset(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!entry.folder) rootsFail("Cannot reach the folder of a journalled path", path, errno);
        return entry;
    }
    // The deepest folder that holds the path: its own folder may lie inside another allowed one.
    const fs::path* best = nullptr;
    // With "/a" and "/a/b" allowed, "/a/b/c" is walked from "/a/b" and `rest` is "c", whatever the
    // order of the list.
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
    std::string lead;
    if (const int err = openAllowed(best->native(), root, lead)) rootsFailAllowed(*best, err);
    if (const int err = root.openParent(lead + rest, entry.folder, entry.name)) rootsFailResolving(path, err);
    return entry;
}

// Answers for a path that is itself a held, parking or allowed folder, which locate() cannot
// resolve from that same folder. The caller owns the descriptor it gets. An empty one means that
// the path is none of these and is no error.
utils::UniqueFd FileRoots::openRoot(const fs::path& path) const {
    const std::string text = rootsText(path);
    {
        const std::lock_guard lock(heldMutex_);
        if (const auto it = held_.find(text); it != held_.end()) return rootsDup(*it->second, path);
    }
    if (!confined()) return {};
    for (const fs::path& checked : checked_)
        if (checked.native() == text) return rootsDup(*openChecked(text, {}), path);
    const fs::path named(text);
    for (const fs::path& volume : parkingVolumes_)
        if (named.parent_path() == volume && isParkingName(named.filename().native()))
            return rootsDup(*openChecked(text, {}), path);
    for (const fs::path& folder : folders_) {
        if (folder.native() != text) continue;
        platform::BeneathRoot root;
        std::string lead;
        utils::UniqueFd at;
        if (const int err = openAllowed(folder.native(), root, lead)) rootsFailAllowed(folder, err);
        if (!lead.empty()) {
            // The trailing slash goes, so "data/x/" is opened as "data/x".
            lead.pop_back();
            if (const int err = root.openFolder(lead, at)) rootsFailAllowed(folder, err);
        }
        // Opening "." from the descriptor gives the caller one of its own for reading, without
        // looking the folder's name up again.
        utils::UniqueFd fd(::openat(lead.empty() ? root.fd() : at.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd) rootsFail("Cannot open an allowed folder", folder, errno);
        return fd;
    }
    return {};
}

utils::UniqueFd FileRoots::openFolder(const fs::path& path) const {
    // Roots come first: locate() needs a path strictly below an allowed folder and would refuse
    // the folder itself.
    if (utils::UniqueFd root = openRoot(path)) return root;
    const Entry entry = locate(path);
    // Anywhere, a folder that is a link of the user's own is opened as the user's lookups open it.
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (confined() ? O_NOFOLLOW : 0);
    utils::UniqueFd folder(::openat(entry.folder.get(), entry.name.c_str(), flags));
    if (!folder) {
        const int err = errno;
        // As in openParkingFolder, ENOTDIR may stand for a link or for a plain file; a link gets
        // the message about symbolic links.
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
