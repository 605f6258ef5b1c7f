#include "install/MandatoryFolders.h"

#include "bmcore/logging/Log.h"
#include "common/UniqueFd.h"
#include "common/Utf8.h"
#include "install/InstallException.h"
#include "platform/FsIdentity.h"
#include "platform/KnownFolders.h"
#include "winsupport/SecurityDescriptor.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/property_tree/ptree.hpp>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace bw::bm::install {

const char* const kFullAccessSddl = "O:BAG:BAD:AI(A;OICI;GA;;;SY)(A;OICI;GA;;;LA)(A;OICI;GA;;;BA)(A;OICI;GA;;;AU)";
const char* const kReadAccessSddl = "O:BAG:BAD:AI(A;OICI;GA;;;SY)(A;OICI;GA;;;LA)(A;OICI;GA;;;BA)(A;OICI;GR;;;AU)";

namespace {

namespace fs = std::filesystem;
using utils::UniqueFd;

struct MandatoryFolderKey {
    const char* key;
    FolderAccess access;
};

constexpr MandatoryFolderKey kMandatoryFolderKeys[] = {
    {"application.company-folder", FolderAccess::Full},
    {"application.base-folder", FolderAccess::Full},
    {"application.coordinator-journal-folder", FolderAccess::Full},
    {"downloader.prefix", FolderAccess::Full},
    {"downloader.cache", FolderAccess::Full},
    {"application.settings-folder", FolderAccess::Full},
    {"deployment.prefix", FolderAccess::Read},
    {"deployment.database-path", FolderAccess::Read},
    {"deployment.transactions-path", FolderAccess::Read},
};

[[noreturn]] void failMandatoryFolder(const fs::path& path) {
    throw install_exception("Failed to create directory at %1%", path.string());
}

fs::path configuredFolder(const boost::property_tree::ptree& configuration, const std::string& key) {
    return utils::utf8ToWide(configuration.get<std::string>(key));
}

// The elements of an absolute, normal path; anything else cannot name a folder of the set-up.
std::vector<std::string> mandatoryFolderElements(const fs::path& path) {
    if (!path.is_absolute()) failMandatoryFolder(path);
    std::vector<std::string> elements;
    for (const fs::path& part : path.relative_path()) {
        const std::string name = part.string();
        if (name.empty()) continue;
        if (name == "." || name == "..") failMandatoryFolder(path);
        elements.push_back(name);
    }
    return elements;
}

// Opens (making it first when missing) the folder `name` below `parent`, never through a link.
UniqueFd openOrMakeFolderAt(int parent, const std::string& name, mode_t mode) {
    if (::mkdirat(parent, name.c_str(), mode) != 0 && errno != EEXIST) return UniqueFd();
    return UniqueFd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The user's folder: made with the user's rights (the parents too, 0700), or an existing folder of
// the user set to 0700.
void makeCallerFolder(const fs::path& path, const FolderCaller& caller) {
    const auto elements = mandatoryFolderElements(path);
    if (elements.empty()) failMandatoryFolder(path);
    // Passing through needs no right to list: the user's own home may be 0711 or less.
    UniqueFd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (std::size_t i = 0; i + 1 < elements.size(); ++i) {
        // Above the folder itself the user's own rights decide; a link there gives nothing more.
        if (::mkdirat(dir.get(), elements[i].c_str(), 0700) != 0 && errno != EEXIST) failMandatoryFolder(path);
        UniqueFd next(::openat(dir.get(), elements[i].c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!next) failMandatoryFolder(path);
        dir = std::move(next);
    }
    const std::string& name = elements.back();
    if (::mkdirat(dir.get(), name.c_str(), 0700) != 0 && errno != EEXIST) failMandatoryFolder(path);
    // O_PATH: a folder of the user's that the user cannot list (0000, 0300) is corrected too.
    const UniqueFd folder(::openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!folder || ::fstat(folder.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != caller.uid)
        failMandatoryFolder(path);
    // fchmod refuses an O_PATH descriptor; its own entry in /proc names exactly the folder opened.
    const std::string opened = "/proc/self/fd/" + std::to_string(folder.get());
    if (::chmod(opened.c_str(), 0700) != 0) failMandatoryFolder(path);
}

// The service's folder: every element below the system root a root folder that others cannot
// write, made 0755 when missing; the folder itself is set to root's and 0755.
void makeServiceFolder(const fs::path& path) {
    const auto elements = mandatoryFolderElements(path);
    const auto rootElements = mandatoryFolderElements(bw::platform::systemRoot());
    if (elements.size() <= rootElements.size() ||
        !std::equal(rootElements.begin(), rootElements.end(), elements.begin()))
        failMandatoryFolder(path);
    UniqueFd dir(::open(bw::platform::systemRoot().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) failMandatoryFolder(path);
    const uid_t self = ::geteuid();
    for (std::size_t i = rootElements.size(); i < elements.size(); ++i) {
        UniqueFd next = openOrMakeFolderAt(dir.get(), elements[i], 0755);
        struct stat st {};
        if (!next || ::fstat(next.get(), &st) != 0) failMandatoryFolder(path);
        if (i + 1 < elements.size() && (st.st_uid != self || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0))
            failMandatoryFolder(path);
        dir = std::move(next);
    }
    if ((::geteuid() == 0 && ::fchown(dir.get(), 0, 0) != 0) || ::fchmod(dir.get(), 0755) != 0)
        failMandatoryFolder(path);
}

// Removes what is at `name` below `parent` without following a link; false when something stays.
bool removeEntryAt(int parent, const std::string& name) {
    struct stat st {};
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode)) return ::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT;
    const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    DIR* listing = ::fdopendir(fd);
    if (!listing) {
        ::close(fd);
        return false;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string entryName = entry->d_name;
        if (entryName != "." && entryName != "..") names.push_back(entryName);
    }
    bool ok = true;
    for (const std::string& entryName : names) ok = removeEntryAt(::dirfd(listing), entryName) && ok;
    ::closedir(listing);
    return ok && (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT);
}

// Removes the tree at `path`, a link there as a link. The folders above it are the user's to name.
bool removeTreeNoFollow(fs::path path) {
    // "…/folder/" names the folder itself.
    while (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
    if (!path.is_absolute() || !path.has_filename()) return false;
    const UniqueFd parent(::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!parent) return errno == ENOENT;
    return removeEntryAt(parent.get(), path.filename().string());
}

// Whether anything is at the path; the file system's error when that cannot be known.
bool somethingAt(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return true;
    if (errno == ENOENT || errno == ENOTDIR) return false;
    throw std::system_error(errno, std::generic_category(), path.string());
}

}  // namespace

void removeFoldersMarkedForDeletion(const boost::property_tree::ptree& configuration, const FolderCaller& caller) {
    const fs::path company = configuredFolder(configuration, "application.company-folder");
    const fs::path marker = configuredFolder(configuration, "application.base-folder") / "marked_for_deletion";
    const auto local = configuration.get_optional<std::string>("application.local-app-folder");
    bw::platform::ScopedFsIdentity asCaller(caller.uid, caller.gid);
    if (!somethingAt(marker)) return;
    LOG(info) << "[install] Removing the application folders marked for deletion";
    if (somethingAt(company) && !removeTreeNoFollow(company))
        throw std::runtime_error("Unable to remove system-wide company folder.");
    if (!local) return;
    const fs::path localFolder = utils::utf8ToWide(*local);
    if (somethingAt(localFolder) && !removeTreeNoFollow(localFolder))
        throw std::runtime_error("Unable to remove user-local application folder.");
}

void createSecuredDirectory(const boost::property_tree::ptree& configuration, const std::string& key,
                            const BW::Winsupport::SecurityDescriptor& descriptor, FolderAccess access,
                            const FolderCaller& caller) {
    const fs::path path = configuredFolder(configuration, key);
    if (!descriptor.absolute()) throw std::runtime_error("Failed to create an absolute security descriptor");
    if (access == FolderAccess::Full) {
        bw::platform::ScopedFsIdentity asCaller(caller.uid, caller.gid);
        makeCallerFolder(path, caller);
    } else {
        makeServiceFolder(path);
    }
}

void setupServiceFolders(const boost::property_tree::ptree& configuration) {
    const auto readAccess =
        BW::Winsupport::makeAbsoluteSecurityDescriptor(BW::Winsupport::SecurityDescriptor(kReadAccessSddl));
    for (const auto& folder : kMandatoryFolderKeys)
        if (folder.access == FolderAccess::Read)
            createSecuredDirectory(configuration, folder.key, readAccess, folder.access, FolderCaller{0, 0});
}

void setupMandatoryFolders(const boost::property_tree::ptree& configuration, uid_t uid, gid_t gid,
                           bool serviceFolders) {
    const auto readAccess =
        BW::Winsupport::makeAbsoluteSecurityDescriptor(BW::Winsupport::SecurityDescriptor(kReadAccessSddl));
    const auto fullAccess =
        BW::Winsupport::makeAbsoluteSecurityDescriptor(BW::Winsupport::SecurityDescriptor(kFullAccessSddl));
    const FolderCaller caller{uid, gid};
    removeFoldersMarkedForDeletion(configuration, caller);
    for (const auto& folder : kMandatoryFolderKeys) {
        if (folder.access == FolderAccess::Read && !serviceFolders) continue;
        createSecuredDirectory(configuration, folder.key, folder.access == FolderAccess::Full ? fullAccess : readAccess,
                               folder.access, caller);
    }
}

}  // namespace bw::bm::install
