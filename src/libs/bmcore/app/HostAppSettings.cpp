/*
 * Keeps the user's host-application choice in a settings file and in a published in-memory set,
 * with the file written before the set is swapped. Loading publishes what the file holds, or
 * detects and saves a first set when there is no file. An update starts from a fresh detection,
 * lays the page's choice over it, and saves only if each enabled instance has a usable plug-ins
 * folder. Detection relies on a detector built from a downloaded definition and held in a cache.
 * One mutex guards the published pointer; slow work such as detection and file writing happens
 * outside it.
 */
#include "bmcore/app/HostAppSettings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "bmcore/app/HostSettingsFile.h"
#include "bmcore/config/Configuration.h"
#include "bmcore/config/StandardFolders.h"
#include "bmcore/logging/Log.h"
#include "bmcore/network/Network.h"
#include "bmcore/zep/store/CachedObject.h"
#include "common/UiFriendlyException.h"
#include "detector/HostAppConfigUpdateResult.h"
#include "detector/HostAppDetector.h"
#include "detector/HostAppInstance.h"
#include "detector/PluginFolder.h"
#include "platform/Process.h"

namespace bw::bm {

namespace {

namespace hsfs = std::filesystem;

// Ends with a line break because load() appends the error details to it.
const char* const kHostSettingsDamagedText =
    "The host application settings file is damaged. Please configure your Adobe Illustrator settings again.\n";
const char* const kHostSettingsCannotWriteText =
    "Cannot write the host application settings file. Try restarting Brindle Manager.";

// Guards the replaceable calls below. It is not recursive, and a replacement runs while it is
// held, so a replacement must not install other calls or go through these wrappers again.
std::mutex hostSettingsCallsMutex;
coreapp_detail::HostSettingsFileCalls hostSettingsCalls;

// Uses the installed replacement if there is one. The real write runs after the inner block has
// released the mutex, so slow disks do not block other callers.
ssize_t hostSettingsWrite(int fd, const void* data, std::size_t size) {
    {
        std::lock_guard lock(hostSettingsCallsMutex);
        if (hostSettingsCalls.write) return hostSettingsCalls.write(fd, data, size);
    }
    return ::write(fd, data, size);
}

int hostSettingsRename(const char* from, const char* to) {
    {
        std::lock_guard lock(hostSettingsCallsMutex);
        if (hostSettingsCalls.rename) return hostSettingsCalls.rename(from, to);
    }
    return ::rename(from, to);
}

// Serves both the temporary file and its folder, so a replacement sees two calls in a successful
// save.
int hostSettingsSync(int fd) {
    {
        std::lock_guard lock(hostSettingsCallsMutex);
        if (hostSettingsCalls.fsync) return hostSettingsCalls.fsync(fd);
    }
    return ::fsync(fd);
}

// The error number is passed in by the caller, because later calls may change errno. The message
// joins step and path, as in "Cannot sync /x/temp", followed by the system's text.
[[noreturn]] void throwHostSettingsStep(const std::string& step, const hsfs::path& path, int error) {
    throw std::system_error(error, std::generic_category(), step + " " + path.string());
}

}  // namespace

namespace coreapp_detail {

// A member left empty makes its wrapper fall through to the system call, so passing a
// default-constructed value brings back normal behaviour.
void setHostSettingsFileCallsForTest(HostSettingsFileCalls calls) {
    std::lock_guard lock(hostSettingsCallsMutex);
    hostSettingsCalls = std::move(calls);
}

// Writes a temporary file, syncs it and renames it over the target, so a reader finds either the
// old text or the new one, never a part. The temporary file sits in the target's folder because
// rename() does not work across file systems. Throws on any failure up to and including the
// rename, and the target then keeps its old content.
void replaceHostSettingsFile(const hsfs::path& target, const std::string& text) {
    const hsfs::path folder = target.parent_path();
    const hsfs::path temporary = folder / "temp";
    // Covers each early exit: closes the descriptor if one is open and removes the temporary file
    // unless the rename has consumed it. It refers to the path declared above, which therefore
    // outlives it.
    struct Cleanup {
        const hsfs::path& path;
        int fd = -1;
        bool done = false;
        ~Cleanup() {
            if (fd >= 0) ::close(fd);
            if (done) return;
            std::error_code ignored;
            hsfs::remove(path, ignored);
        }
    } cleanup{temporary};

    // Never "all permissions", and never through a link someone left at the name.
    cleanup.fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (cleanup.fd < 0) throwHostSettingsStep("Cannot create", temporary, errno);
    // A file left by an earlier failed save may carry other bits.
    if (::fchmod(cleanup.fd, 0600) != 0) throwHostSettingsStep("Cannot protect", temporary, errno);
    // write() may accept less than asked: if 600 of 1000 bytes are taken, the next round sends the
    // other 400 from offset 600. Empty text skips the loop and gives an empty file.
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = hostSettingsWrite(cleanup.fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        // A result of 0 sets no errno, so EIO stands in for it; carrying on instead could loop
        // forever.
        if (n <= 0) throwHostSettingsStep("Cannot write", temporary, n < 0 ? errno : EIO);
        written += static_cast<std::size_t>(n);
    }
    // The data must reach the disk before the rename, or a crash could leave the new name pointing
    // at an incomplete file.
    if (hostSettingsSync(cleanup.fd) != 0) throwHostSettingsStep("Cannot sync", temporary, errno);
    // Taken away from the cleanup first, so that a failing close() is not repeated there on a
    // number another thread may have been given since.
    const int fd = cleanup.fd;
    cleanup.fd = -1;
    if (::close(fd) != 0) throwHostSettingsStep("Cannot close", temporary, errno);
    if (hostSettingsRename(temporary.c_str(), target.c_str()) != 0)
        throwHostSettingsStep("Cannot replace", target, errno);
    // From here on the temporary name no longer exists, and the cleanup has nothing to remove.
    cleanup.done = true;
    // The new name must survive a crash too. The new file is in place already: a failure here is
    // only logged, as throwing would leave the file and the published set apart.
    const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd < 0) {
        LOG(warning) << "[app] Cannot open " << folder.string() << " to sync it: " << std::strerror(errno);
        return;
    }
    const int synced = hostSettingsSync(folderFd);
    // Saved at once, since close() may overwrite errno before the message is built.
    const int syncError = errno;
    ::close(folderFd);
    if (synced != 0) LOG(warning) << "[app] Cannot sync " << folder.string() << ": " << std::strerror(syncError);
}

}  // namespace coreapp_detail

// Starts with an empty set, so configured() has something to return before load(). The cache's
// factory captures this, so the object must stay at its address.
HostAppSettings::HostAppSettings(const Configuration& configuration)
        : mConfig(configuration),
          mConfigured(std::make_shared<entities::HostAppInstanceSet>()),
          mDetectorCache(std::make_unique<zep::CachedObject<std::shared_ptr<const detector::HostAppDetector>>>(
              [this] { return makeDetector(); }, 600.0)) {}

HostAppSettings::~HostAppSettings() = default;

// Hands out the published set itself, not a copy. A caller that keeps it still holds the old set
// after a later publish().
std::shared_ptr<entities::HostAppInstanceSet> HostAppSettings::configured() const {
    MutexLock lock(mInstancesMutex);
    return mConfigured;
}

std::shared_ptr<entities::HostAppInstanceSet> HostAppSettings::detect() {
    const auto detector = mDetectorCache->get(true);
    if (!detector || !*detector) throw std::runtime_error("No host-application detector.");
    return (*detector)->detect();
}

void HostAppSettings::publish(std::shared_ptr<entities::HostAppInstanceSet> set) {
    MutexLock lock(mInstancesMutex);
    mConfigured = std::move(set);
}

// Publishes through save() when a set was detected or merged, and directly when the file could be
// used as it is.
void HostAppSettings::load() {
    const hsfs::path path = mConfig.getPath("application.host-instance-settings");
    const std::string cannotRead = "The host app configuration file " + path.string() + " cannot be read.";
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        // Only a file that is not there is absent: a passing fault must not replace the user's
        // choice with a fresh detection.
        if (errno != ENOENT) throw std::runtime_error(cannotRead);
        save(detect());
        return;
    }
    // A directory can exist under this name too, and opening one as a stream may succeed, so the
    // type is checked before reading.
    if (!S_ISREG(info.st_mode)) throw std::runtime_error(cannotRead);
    std::ifstream in(path, std::ios::binary);
    if (!in.good()) throw std::runtime_error(cannotRead);
    std::ostringstream content;
    content << in.rdbuf();
    // Only a read error counts. An empty file sets the fail bit of the output stream instead, and
    // its empty text goes on to the parser.
    if (in.bad()) throw std::runtime_error(cannotRead);
    const std::string text = content.str();

    try {
        auto [older, loaded] = entities::loadHostAppInstanceSet(text);
        if (older) {
            const auto detected = detect();
            loaded->mergeFrom(*detected, true, nullptr);
            try {
                save(loaded);
            } catch (const std::exception& e) {
                LOG(error) << "[app] Failed to save the host app settings config file. Error message: " << e.what();
            }
            return;
        }
        publish(std::move(loaded));
    } catch (const std::exception& e) {
        const std::string message = std::string(kHostSettingsDamagedText) + "Error details: " + e.what();
        throw utils::UiFriendlyException(message, message);
    }
}

// The set is turned into text before the file is touched, and published only after the file is in
// place, so a failed save leaves both the old file and the old published set.
void HostAppSettings::save(std::shared_ptr<entities::HostAppInstanceSet> set) {
    if (!set) throw std::invalid_argument("No host application instance set to save.");
    const std::string text = entities::saveHostAppInstanceSet(set);
    const hsfs::path path = mConfig.getPath("application.host-instance-settings");
    try {
        // The folder has to exist first, because the temporary file is created in it.
        preparePrivateFolder(path.parent_path());
        coreapp_detail::replaceHostSettingsFile(path, text);
    } catch (const std::exception& e) {
        LOG(error) << "[app] Cannot save the host application settings: " << e.what();
        // The user gets a fixed text; the actual cause is found only in the log line above.
        throw utils::UiFriendlyException(kHostSettingsCannotWriteText, kHostSettingsCannotWriteText);
    }
    publish(std::move(set));
}

entities::HostAppConfigUpdateResult HostAppSettings::update(std::shared_ptr<entities::HostAppInstanceSet> incoming) {
    if (!incoming) throw std::invalid_argument("No host application settings given.");
    std::shared_ptr<entities::HostAppInstanceSet> old;
    {
        MutexLock lock(mInstancesMutex);
        // A copy, so the comparison with the old state further down is not affected by changes
        // made to the published set meanwhile.
        old = mConfigured->clone();
    }
    const auto updated = detect();
    // The instances as found, before the page's choice replaces their folders.
    const auto asDetected = updated->clone();
    // Everything starts as disabled and without a folder, so an instance the page does not mention
    // ends up switched off.
    for (const auto& instance : updated->instances()) {
        instance->setEnabled(false);
        instance->setPluginPath(std::nullopt);
    }

    entities::HostAppConfigUpdateResult result;
    bool failed = false;
    // Runs by index because the copy in asDetected is read at the same position; neither list may
    // be reordered or resized before this loop ends.
    for (std::size_t n = 0; n < updated->instances().size(); ++n) {
        const auto& target = updated->instances()[n];
        // The lookup goes from detected to given, so an instance that the page names but detection
        // did not find is ignored.
        const auto given = incoming->find(target->instanceId());
        if (!given) continue;
        if (given->isEnabled()) {
            const auto& folderText = given->pluginPath();
            bool valid = false;
            if (folderText) {
                const hsfs::path folder(*folderText);
                std::error_code ignored;
                // The folder must exist and also be acceptable for the instance as detected, since
                // the target's own folder was cleared above.
                valid = hsfs::is_directory(folder, ignored) &&
                        detector::isAcceptablePluginFolder(*asDetected->instances()[n], folder);
            }
            if (valid) {
                target->setEnabled(true);
                target->setPluginPath(folderText);
            } else {
                failed = true;
                // The loop goes on after a bad folder, so the page learns of all invalid instances
                // in one answer.
                result.invalidInstances.push_back(target->instanceId());
                LOG(warning) << "[app] Host app instance " << target->instanceId()
                             << " is marked as present but it either does not provide the install path or the path "
                                "provided does not exist or is not a directory: "
                             << folderText.value_or("");
            }
        }
        // Taken over for disabled instances as well, so the chosen locale is kept when one is
        // switched off.
        target->setSelectedLocale(given->selectedLocale());
    }
    // Returns before save(), so file and published set are untouched, and the removed and
    // relocated lists stay empty.
    if (failed) {
        result.success = false;
        return result;
    }

    std::set<std::string> removedIds;
    // An instance counts as removed if it was enabled and is now either undetected or disabled;
    // one that was already disabled is not reported.
    for (const auto& before : old->instances()) {
        const auto after = updated->find(before->instanceId());
        if (before->isEnabled() && (!after || !after->isEnabled())) {
            result.removedInstances.emplace_back(before->instanceId(), before->instanceName());
            removedIds.insert(before->instanceId());
        }
    }
    for (const auto& after : updated->instances()) {
        // A removed instance has lost its folder and would otherwise be listed as relocated too.
        if (removedIds.count(after->instanceId()) != 0) continue;
        const auto before = old->find(after->instanceId());
        // An instance enabled just now has no earlier place to have moved from.
        if (!before || !before->isEnabled()) continue;
        const auto& was = before->pluginPath();
        const auto& now = after->pluginPath();
        bool relocated = false;
        if (was.has_value() != now.has_value()) {
            relocated = true;
        } else if (was && now) {
            // The same folder through another spelling or a link has not moved; a comparison that
            // fails counts as moved.
            relocated = !platform::sameFile(hsfs::path(*was), hsfs::path(*now));
        }
        if (relocated) result.relocatedInstances.emplace_back(after->instanceId(), after->instanceName());
    }

    // If this throws, the caller gets the exception and no result, so success is never reported
    // for settings that were not written.
    save(updated);
    result.success = true;
    return result;
}

// Downloads the definition and builds a detector from it; the cache calls this when it needs a new
// one. A NetworkException is rethrown as a runtime_error that says which request failed.
std::shared_ptr<const detector::HostAppDetector> HostAppSettings::makeDetector() {
    http::Session session = Network::configureSession();
    session.updateHeader(http::Header{{"Accept", "application/xml"}});
    session.setUrl(mConfig.getString("serverorigin.detector") + "/hosts/download");
    if (auto auth = Network::authInterceptor()) session.addInterceptor(std::move(auth));
    const http::Response response = session.Get();
    try {
        Network::throwIfFailed(response);
    } catch (const NetworkException& e) {
        throw std::runtime_error(std::string("Error requesting app definition file: ") + e.what());
    }
    return std::make_shared<const detector::HostAppDetector>(response.text.data(), response.text.size());
}

// Replaces the whole cache, so a detector held by the old one is dropped. The pointer is swapped
// without a lock, so call this before other threads can be in detect().
void HostAppSettings::setDetectorClock(std::function<std::int64_t()> clock) {
    mDetectorCache = std::make_unique<zep::CachedObject<std::shared_ptr<const detector::HostAppDetector>>>(
        [this] { return makeDetector(); }, 600.0, std::move(clock));
}

}  // namespace bw::bm
