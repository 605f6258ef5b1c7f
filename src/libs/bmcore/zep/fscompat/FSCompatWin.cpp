/*
 * Creates files and folders with a chosen owner, and changes the owner or mode of existing ones,
 * through POSIX descriptors. Both creators split the path, open the parent folder once and work
 * relative to that descriptor, so a parent renamed midway cannot spread the steps over two
 * folders. The uid is settled before anything is created, so an unusable SID leaves nothing to
 * clean up. Owner changes go through changer_, which reports an errno value; the callers undo
 * their own work first and then throw it as a filesystem_error.
 */
#include "bmcore/zep/fscompat/FSCompatWin.h"
#include "common/UniqueFd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/exception.hpp>

#include <cerrno>
#include <random>
#include <utility>

#include "platform/Sid.h"

namespace bw::bm::zep {
namespace fs = boost::filesystem;

namespace {

// Applied to each mode before it reaches the system: 04755 becomes 0755.
constexpr std::uint32_t kPermissionBits = 0777;

[[noreturn]] void fail(const char* what, int code) {
    throw fs::filesystem_error(what, boost::system::error_code(code, boost::system::system_category()));
}

[[noreturn]] void fail(const char* what, int code, const fs::path& path) {
    throw fs::filesystem_error(what, path, boost::system::error_code(code, boost::system::system_category()));
}

using Fd = bw::bm::utils::UniqueFd;

class RealOwnerChanger final : public FSCompatWin::OwnerChanger {
public:
    // AT_EMPTY_PATH acts on the descriptor itself, also on an O_PATH one.
    int changeOwner(int fd, uid_t uid) override {
        // A group of -1 leaves the group unchanged. The error is returned, not thrown, so that the
        // caller can remove its half-made entry first.
        return ::fchownat(fd, "", uid, static_cast<gid_t>(-1), AT_EMPTY_PATH) == 0 ? 0 : errno;
    }
};

// The folder and last element of a path; "a/b/" names "b" in "a".
struct Split {
    fs::path parent;
    std::string name;
};

// The loop drops trailing "." elements, which is how a trailing slash can show up in a Boost path:
// "a/b/" has the filename "." and the parent "a/b", which then splits into "a" and "b". A bare "f"
// gets the parent ".", because an empty path cannot be opened.
Split split(const fs::path& path) {
    fs::path p = path;
    while (p.has_filename() && p.filename() == "." && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
    Split s{p.parent_path(), p.filename().string()};
    // A path made, not assigned from a literal: GCC 12 sees a false overlap (-Wrestrict) inside
    // std::string::assign otherwise.
    if (s.parent.empty()) s.parent = fs::path(".");
    return s;
}

// Refuses names that cannot stand for a new entry in the parent; split yields them for paths such
// as "", "..", and "/".
bool usableName(const std::string& name) { return !name.empty() && name != "." && name != ".." && name != "/"; }

// A link to a folder is accepted here; only the last path element is guarded against links.
// O_DIRECTORY makes anything but a folder fail.
Fd openFolder(const fs::path& folder) { return Fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }

// A descriptor on the object itself, refusing a symbolic link in the last element.
Fd openNoFollow(const fs::path& path, int& err) {
    // O_PATH needs no read permission on the object. Together with O_NOFOLLOW it opens a link
    // itself instead of failing, so the type check below is what turns a link away.
    Fd fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        err = errno;
        return fd;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        err = errno;
        return Fd();
    }
    if (S_ISLNK(st.st_mode)) {
        err = ELOOP;
        return Fd();
    }
    return fd;
}

// chmod through the descriptor's /proc entry: fchmod refuses O_PATH descriptors, and this never
// follows a link because the descriptor is the object itself.
int chmodFd(int fd, std::uint32_t mode) {
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    return ::chmod(proc.c_str(), static_cast<mode_t>(mode & kPermissionBits)) == 0 ? 0 : errno;
}

// The result has at most 1 + 200 + 7 + 12 = 220 bytes; "a.txt" gives ".a.txt.bmnew-" and twelve
// hex digits. The generator is per thread because it must not be shared without a lock.
std::string tempNameFor(const std::string& name) {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    static const char digits[] = "0123456789abcdef";
    std::string suffix;
    auto value = random();
    for (int i = 0; i < 12; ++i, value >>= 4) suffix.push_back(digits[value & 0xF]);
    // Only the start of a long name, so that the temporary name fits wherever the name does.
    std::string temp = ".";
    temp.append(name, 0, 200);
    temp += ".bmnew-";
    temp += suffix;
    return temp;
}

}  // namespace

FSCompatWin::FSCompatWin(const std::string& userSid) : FSCompatWin(userSid, std::make_shared<RealOwnerChanger>()) {}

// Setting a foreign owner needs no privilege to be switched on here: root may, others may not.
FSCompatWin::FSCompatWin(const std::string& userSid, std::shared_ptr<OwnerChanger> changer)
        : user_sid(userSid), changer_(std::move(changer)) {}

// With a parentFd, inherit reads the owner from the very folder the entry will be made in; with -1
// it looks the parent up by path. The other owners ignore parentFd.
uid_t FSCompatWin::uidFor(FileOwner owner, const fs::path& path, int parentFd) const {
    switch (owner) {
        case FileOwner::inherit: {
            struct stat st {};
            int rc = parentFd >= 0 ? ::fstat(parentFd, &st) : ::stat(split(path).parent.c_str(), &st);
            if (rc != 0) fail("Unable to determine file owner.", errno);
            return st.st_uid;
        }
        case FileOwner::root: return 0;
        case FileOwner::user: {
            if (user_sid.empty()) fail("Target user SID is empty.", EINVAL, path);
            auto sid = bw::platform::Sid::parse(user_sid);
            if (!sid) fail("Failed to convert string SID to SID for User.", EINVAL, path);
            auto uid = sid->uid();
            // A SID can parse well and still stand for no uid, which is why this is checked apart
            // from the parse.
            if (!uid) fail("Unable to set file owner, target owner SID is invalid.", EINVAL, path);
            return *uid;
        }
    }
    // Reached only with a value outside the enumeration, since every case above returns or throws.
    fail("Unable get sid, unknown owner type.", 0);
}

FileOwner FSCompatWin::getFileOwner(const fs::path& path) {
    struct stat st {};
    if (::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        fail("Unable to determine file owner.", errno);
    // A link is judged by its own owner, not its target's. Any uid but 0 counts as user, even when
    // it is not the uid of user_sid.
    return st.st_uid == 0 ? FileOwner::root : FileOwner::user;
}

std::string FSCompatWin::getFileOwnerSid(const fs::path& path) {
    struct stat st {};
    if (::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        fail("Unable to determine file owner.", errno);
    return st.st_uid == 0 ? bw::platform::wellknown::Administrators.toString()
                          : bw::platform::Sid::forUser(st.st_uid).toString();
}

void FSCompatWin::setFileOwner(const fs::path& path, FileOwner owner) {
    // Resolved before the object is opened; inherit takes the owner of the folder that holds the
    // path.
    const uid_t uid = uidFor(owner, path, -1);
    int err = 0;
    Fd fd = openNoFollow(path, err);
    if (!fd) fail("Unable to set file owner.", err, path);
    if (int rc = changer_->changeOwner(fd.get(), uid); rc != 0) fail("Unable to set file owner.", rc, path);
}

std::ofstream FSCompatWin::createFile(const fs::path& path, FileOwner owner) {
    return createFile(path, owner, std::nullopt);
}

std::ofstream FSCompatWin::createFile(const fs::path& path, FileOwner owner, std::optional<std::uint32_t> mode) {
    const Split where = split(path);
    if (!usableName(where.name)) fail("Unable to create file.", EINVAL);
    Fd dir = openFolder(where.parent);
    if (!dir) fail("Unable to create file.", errno);
    const uid_t uid = uidFor(owner, path, dir.get());

    std::string temp;
    Fd file;
    for (int attempt = 0; attempt < 16 && !file; ++attempt) {
        temp = tempNameFor(where.name);
        // O_EXCL fails on any existing entry, even a dangling link, so the file is new. The umask
        // cuts 0666: with 022 and no mode given, the file ends up 0644.
        file = Fd(::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        // Only a name clash is worth another random name; any other error would recur, so it ends
        // the loop and is reported below.
        if (!file && errno != EEXIST) break;
    }
    if (!file) fail("Unable to create file.", errno);

    auto discard = [&] { ::unlinkat(dir.get(), temp.c_str(), 0); };
    // The stream is opened on the very file made here, even if its name is replaced later, and
    // before the owner and mode are applied: a read-only mode must not leave the caller unable
    // to write what it is creating.
    std::ofstream stream;
    // A failed open sets failbit, not badbit, so it does not throw here.
    stream.exceptions(std::ios::badbit);
    stream.open("/proc/self/fd/" + std::to_string(file.get()), std::ios::binary | std::ios::out | std::ios::trunc);
    if (int rc = changer_->changeOwner(file.get(), uid); rc != 0) {
        discard();
        fail("Unable to set file owner.", rc, path);
    }
    if (mode && ::fchmod(file.get(), static_cast<mode_t>(*mode & kPermissionBits)) != 0) {
        // Saved first, because the unlink in discard may overwrite errno.
        const int err = errno;
        discard();
        fail("Unable to set file permissions.", err, path);
    }
    // A rename within one folder replaces the target in one step. The file is still empty now; the
    // stream stays bound to the file, not its name, so later writes land in the target.
    if (::renameat(dir.get(), temp.c_str(), dir.get(), where.name.c_str()) != 0) {
        const int err = errno;
        discard();
        fail("Unable to create file.", err);
    }
    return stream;
}

void FSCompatWin::createDirectory(const fs::path& path, FileOwner owner) { createDirectory(path, owner, std::nullopt); }

void FSCompatWin::createDirectory(const fs::path& path, FileOwner owner, std::optional<std::uint32_t> mode) {
    const Split where = split(path);
    // Names like "/" and "." mean folders that already exist, hence the same error that mkdir
    // gives for those.
    if (!usableName(where.name)) fail("Unable to create directory.", EEXIST);
    Fd dir = openFolder(where.parent);
    if (!dir) fail("Unable to create directory.", errno);
    const uid_t uid = uidFor(owner, path, dir.get());

    // Fails when anything has this name already, so discard is only reached after this call made
    // the folder.
    if (::mkdirat(dir.get(), where.name.c_str(), 0777) != 0) fail("Unable to create directory.", errno);
    // AT_REMOVEDIR removes only an empty folder, so content put there meanwhile is not deleted.
    auto discard = [&] { ::unlinkat(dir.get(), where.name.c_str(), AT_REMOVEDIR); };
    // Opened for reading, not with O_PATH, because the fchmod below refuses such descriptors.
    Fd made(::openat(dir.get(), where.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!made) {
        const int err = errno;
        discard();
        fail("Unable to set file owner.", err, path);
    }
    if (int rc = changer_->changeOwner(made.get(), uid); rc != 0) {
        discard();
        fail("Unable to set file owner.", rc, path);
    }
    if (mode && ::fchmod(made.get(), static_cast<mode_t>(*mode & kPermissionBits)) != 0) {
        const int err = errno;
        discard();
        fail("Unable to set file permissions.", err, path);
    }
}

void setFileMode(const fs::path& path, std::uint32_t mode) {
    int err = 0;
    Fd fd = openNoFollow(path, err);
    if (!fd) fail("Unable to set file permissions.", err, path);
    // The descriptor comes from openNoFollow and is an O_PATH one, so fchmod would not do here.
    if (int rc = chmodFd(fd.get(), mode); rc != 0) fail("Unable to set file permissions.", rc, path);
}

}  // namespace bw::bm::zep
