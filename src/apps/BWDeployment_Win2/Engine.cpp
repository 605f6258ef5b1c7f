/*
 * Holds two replaceable hooks for the process, one that builds an install engine and one that
 * prepares the folders a task needs, and supplies the default folder set-up. Both hooks live in
 * function-local statics guarded by one mutex; callers copy a hook under the lock and run the copy
 * after releasing it. The default set-up creates folders one path component at a time, and a
 * separate read-only check tells whether the service's folders already have the state it leaves.
 */
#include "Engine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/property_tree/ptree.hpp>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "platform/FsIdentity.h"

namespace bw::bm::deployment_service {

namespace fs = std::filesystem;
using boost::property_tree::ptree;

namespace {

std::mutex g_lock;

// Hands out a reference to the shared hook, so the caller must hold g_lock while using it. Until a
// factory is set, building an engine throws.
EngineFactory& engineFactory() {
    static EngineFactory f = [](const ptree&) -> std::unique_ptr<InstallEngine> {
        throw std::runtime_error("The install engine is not part of this build");
    };
    return f;
}

// Creates a folder and its missing parents with `mode`, refusing a link or a folder owned by
// someone else on the way (the caller's rights apply: a user's folders are made as the user).
void makeOwnedFolder(const fs::path& folder, uid_t owner, mode_t mode) {
    fs::path partial;
    for (const fs::path& part : folder) {
        partial /= part;
        struct stat st {};
        if (::lstat(partial.c_str(), &st) != 0) {
            if (errno != ENOENT) throw std::system_error(errno, std::generic_category(), partial.string());
            // EEXIST is accepted because another process may create the folder after the first
            // lstat; the second lstat then examines whatever is there.
            if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST)
                throw std::runtime_error("Failed to create directory at " + partial.string());
            if (::lstat(partial.c_str(), &st) != 0)
                throw std::system_error(errno, std::generic_category(), partial.string());
        }
        // lstat does not follow links, so a symbolic link fails this test even when it points to a
        // folder.
        if (!S_ISDIR(st.st_mode)) throw std::runtime_error("Not a folder: " + partial.string());
    }
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != owner)
        throw std::runtime_error("Failed to create directory at " + folder.string());
    // mkdir's mode is reduced by the umask and an existing folder keeps its old one, so the final
    // folder's mode is set explicitly.
    if (::chmod(folder.c_str(), mode) != 0) throw std::system_error(errno, std::generic_category(), folder.string());
}

// The user's folders as the user (0700), the service's own as root (0755).
void defaultMandatorySetup(const ptree& config, uid_t uid, gid_t gid, SetupParts parts) {
    // The order matters: the reset below takes index 0 as the company folder and index 1 as the
    // base folder.
    static const char* const userKeys[] = {
        "application.company-folder", "application.base-folder", "application.coordinator-journal-folder",
        "downloader.prefix",          "downloader.cache",        "application.settings-folder"};
    static const char* const serviceKeys[] = {"deployment.prefix", "deployment.database-path",
                                              "deployment.transactions-path"};
    if (parts != SetupParts::Service) {
        std::vector<fs::path> userFolders;
        // A missing key throws here, before anything has been removed.
        for (const char* key : userKeys) userFolders.emplace_back(config.get<std::string>(key));
        bw::platform::ScopedFsIdentity as(uid, gid);
        const fs::path base = userFolders[1];
        std::error_code ec;
        if (fs::exists(fs::symlink_status(base / "marked_for_deletion", ec))) {
            fs::remove_all(userFolders[0], ec);
            if (ec) throw std::runtime_error("Unable to remove system-wide company folder.");
            if (auto local = config.get_optional<std::string>("application.local-app-folder")) {
                fs::remove_all(*local, ec);
                if (ec) throw std::runtime_error("Unable to remove user-local application folder.");
            }
        }
        // Runs after the reset, which may just have removed some of these folders.
        for (const fs::path& f : userFolders) makeOwnedFolder(f, uid, 0700);
    }
    if (parts != SetupParts::User)
        for (const char* key : serviceKeys) makeOwnedFolder(config.get<std::string>(key), 0, 0755);
}

MandatorySetupFunction& mandatorySetup() {
    static MandatorySetupFunction f = defaultMandatorySetup;
    return f;
}

}  // namespace

void setEngineFactory(EngineFactory factory) {
    std::lock_guard g(g_lock);
    engineFactory() = std::move(factory);
}

EngineFactory currentEngineFactory() {
    std::lock_guard g(g_lock);
    return engineFactory();
}

void setMandatorySetup(MandatorySetupFunction setup) {
    std::lock_guard g(g_lock);
    mandatorySetup() = std::move(setup);
}

std::unique_ptr<InstallEngine> makeEngine(const ptree& config) {
    EngineFactory f;
    {
        std::lock_guard g(g_lock);
        f = engineFactory();
    }
    // Called without the lock: std::mutex is not recursive, so a factory that calls
    // currentEngineFactory() would otherwise deadlock.
    return f(config);
}

void runMandatorySetup(const ptree& config, uid_t uid, gid_t gid, SetupParts parts) {
    MandatorySetupFunction f;
    {
        std::lock_guard g(g_lock);
        f = mandatorySetup();
    }
    f(config, uid, gid, parts);
}

bool serviceFoldersReady(const ptree& config) {
    for (const char* key : {"deployment.prefix", "deployment.database-path", "deployment.transactions-path"}) {
        const auto folder = config.get_optional<std::string>(key);
        struct stat st {};
        // The mask includes the set-id and sticky bits, so 01755 fails just as 0750 does. A
        // missing key gives false here, whereas the default set-up throws.
        if (!folder || ::lstat(folder->c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
            (st.st_mode & 07777) != 0755)
            return false;
    }
    return true;
}

}  // namespace bw::bm::deployment_service
