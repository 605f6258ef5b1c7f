#include "platform/RuntimeDir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/Environment.h"
#include "platform/KnownFolders.h"
#include "platform/Win32Error.h"

namespace fs = std::filesystem;

namespace bw::platform {

namespace {

// Makes `dir` (its parents with mode 0755 when `withParents`) and gives the folder itself `mode`
// when this call made it.
void makeFolder(const fs::path& dir, mode_t mode, bool withParents) {
    if (withParents && dir.has_parent_path() && dir.parent_path() != dir) {
        std::error_code ec;
        fs::create_directories(dir.parent_path(), ec);
        if (ec) throwErrno("Cannot create the folder " + dir.parent_path().string(), ec.value());
    }
    if (::mkdir(dir.c_str(), mode) == 0) {
        // mkdir honours the umask; the mode must be exact.
        if (::chmod(dir.c_str(), mode) != 0) throwErrno("Cannot set the mode of " + dir.string(), errno);
        return;
    }
    if (errno != EEXIST) throwErrno("Cannot create the folder " + dir.string(), errno);
}

}  // namespace

void checkPrivateFolder(const fs::path& dir, bool allowRootOwner) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) throwErrno("Cannot examine the folder " + dir.string(), errno);
    if (!S_ISDIR(st.st_mode)) {
        throwWin32("The runtime folder " + dir.string() + " is not a folder", ERROR_ACCESS_DENIED);
    }
    if (st.st_uid != ::geteuid() && !(allowRootOwner && st.st_uid == 0)) {
        throwWin32("The runtime folder " + dir.string() + " belongs to another user", ERROR_ACCESS_DENIED);
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        throwWin32("The runtime folder " + dir.string() + " is writable by other users", ERROR_ACCESS_DENIED);
    }
}

fs::path runtimeDir() {
    fs::path dir;
    bool withParents = false;
    if (auto explicitDir = getEnv("BM_RUNTIME_DIR", true)) {
        dir = *explicitDir;
        withParents = true;
    } else if (auto xdg = getEnv("XDG_RUNTIME_DIR", true); xdg && (*xdg)[0] == '/') {
        dir = fs::path(*xdg) / "brindle-manager";
    } else {
        dir = fs::path("/tmp") / ("brindle-manager-" + std::to_string(::geteuid()));
    }
    dir = dir.lexically_normal();
    if (dir.is_relative()) dir = fs::absolute(dir);
    makeFolder(dir, 0700, withParents);
    checkPrivateFolder(dir);
    return dir;
}

fs::path machineNamespaceDir() {
    fs::path dir = (systemRoot() / "run/brindle-manager").lexically_normal();
    makeFolder(dir, 0755, true);
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) throwErrno("Cannot examine the folder " + dir.string(), errno);
    if (!S_ISDIR(st.st_mode)) {
        throwWin32("The object folder " + dir.string() + " is not a folder", ERROR_ACCESS_DENIED);
    }
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
        throwWin32("The object folder " + dir.string() + " belongs to another user", ERROR_ACCESS_DENIED);
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        // Left shared by an earlier version: its owner closes it; nobody else may use it.
        if (st.st_uid != ::geteuid() || ::chmod(dir.c_str(), 0755) != 0) {
            throwWin32("The object folder " + dir.string() + " is writable by other users", ERROR_ACCESS_DENIED);
        }
    }
    return dir;
}

fs::path userObjectDir(uid_t uid, gid_t gid, bool create) {
    const fs::path machine = machineNamespaceDir();
    const fs::path dir = machine / std::to_string(uid);
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT) throwErrno("Cannot examine the folder " + dir.string(), errno);
        struct stat top {};
        const bool mayMake =
            create && (::geteuid() == 0 ||
                       (uid == ::geteuid() && ::lstat(machine.c_str(), &top) == 0 && top.st_uid == ::geteuid()));
        if (!mayMake)
            throwWin32("The object folder of user " + std::to_string(uid) + " is missing", ERROR_PATH_NOT_FOUND);
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
            throwErrno("Cannot create the folder " + dir.string(), errno);
        // Made by root for the user: until it is the user's, it is root's 0700 and of no use to anyone.
        if (::lchown(dir.c_str(), uid, gid) != 0 && errno != EPERM)
            throwErrno("Cannot give the folder " + dir.string() + " to its user", errno);
        if (::lstat(dir.c_str(), &st) != 0) throwErrno("Cannot examine the folder " + dir.string(), errno);
        if (S_ISDIR(st.st_mode) && (st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
            throwErrno("Cannot set the mode of " + dir.string(), errno);
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != uid) {
        throwWin32("The object folder " + dir.string() + " is not the folder of user " + std::to_string(uid),
                   ERROR_ACCESS_DENIED);
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        throwWin32("The object folder " + dir.string() + " is writable by other users", ERROR_ACCESS_DENIED);
    }
    return dir;
}

std::string runtimeNamePrefix() {
    // FNV-1a of the folder path: stable, short and free of '/'.
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : runtimeDir().string()) {
        h ^= c;
        h *= 1099511628211ull;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "bm-%012llx-", static_cast<unsigned long long>(h & 0xffffffffffffull));
    return buf;
}

}  // namespace bw::platform
