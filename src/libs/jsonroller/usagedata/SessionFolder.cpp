#include "jsonroller/usagedata/SessionFolder.h"

#include <algorithm>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "bmcore/config/StandardFolders.h"
#include "bmcore/logging/Log.h"
#include "bmcore/logging/LogNoThrow.h"
#include "bmcore/network/Network.h"
#include "bmcore/network/http/Session.h"
#include "common/ExceptionText.h"
#include "common/tarxzer/ArchiveJob.h"
#include "jsonroller/JsonRoller.h"

namespace bw::bm::usagedata::sessionfolder {

namespace fs = std::filesystem;

namespace {

constexpr int kUploaded = 0;
constexpr int kRefused = 1;
constexpr int kRetry = 2;
constexpr int kCollisionTries = 3;

std::mutex gSeamMutex;
Sleeper gSleeper;
FolderRemover gRemover;

void sleepFor(std::chrono::milliseconds wait) {
    Sleeper sleeper;
    {
        std::lock_guard lock(gSeamMutex);
        sleeper = gSleeper;
    }
    if (sleeper)
        sleeper(wait);
    else
        std::this_thread::sleep_for(wait);
}

void removeFolder(const fs::path& folder, std::error_code& ec) {
    FolderRemover remover;
    {
        std::lock_guard lock(gSeamMutex);
        remover = gRemover;
    }
    if (remover)
        remover(folder, ec);
    else
        fs::remove_all(folder, ec);  // removes a link itself, never what it points to
}

bool isRealDirectory(const fs::path& p) {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(p, ec);
    return !ec && fs::is_directory(st);
}

bool samePath(const fs::path& a, const fs::path& b) { return a.lexically_normal() == b.lexically_normal(); }

std::shared_ptr<JsonRoller> lockRoller(const UploadSettings& settings) {
    auto roller = settings.roller.lock();
    if (!roller) throw std::runtime_error("JsonRoller is not initialized");
    return roller;
}

// Removes the packed folders when the pass leaves, normally or by an exception.
class RemoveWhenDone {
public:
    explicit RemoveWhenDone(const Paths& folders) : folders_(folders) {}
    RemoveWhenDone(const RemoveWhenDone&) = delete;
    RemoveWhenDone& operator=(const RemoveWhenDone&) = delete;
    ~RemoveWhenDone() {
        try {
            removeFolders(folders_);
        } catch (const std::exception& e) {
            LOG_NOTHROW(warning,
                        "[usage] Packed session folders were not all removed: " << utils::describeException(e));
        }
    }

private:
    const Paths& folders_;
};

}  // namespace

Sleeper setSleeper(Sleeper sleeper) {
    std::lock_guard lock(gSeamMutex);
    std::swap(gSleeper, sleeper);
    return sleeper;
}

FolderRemover setFolderRemover(FolderRemover remover) {
    std::lock_guard lock(gSeamMutex);
    std::swap(gRemover, remover);
    return remover;
}

bool isSessionFolderName(const fs::path& name) {
    static const std::regex pattern(R"(^\d{4}_\d{2}_\d{2}-\d{2}_\d{2}_\d{2}$)", std::regex::ECMAScript);
    return std::regex_match(name.filename().string(), pattern);
}

bool isCollisionFolderName(const fs::path& name) {
    static const std::regex pattern(R"(^\d{4}_\d{2}_\d{2}-\d{2}_\d{2}_\d{2}-\d$)", std::regex::ECMAScript);
    return std::regex_match(name.filename().string(), pattern);
}

Paths listSessionFolders(const fs::path& folder) {
    Paths result;
    if (!isRealDirectory(folder)) return result;
    for (const auto& entry : fs::directory_iterator(folder)) {
        // Only real folders: a link could bring any readable file into an archive.
        if (!isRealDirectory(entry.path())) continue;
        const fs::path name = entry.path().filename();
        if (isSessionFolderName(name) || isCollisionFolderName(name)) result.insert(entry.path());
    }
    return result;
}

Paths listNonEmptySessionFolders(const fs::path& folder) {
    Paths result;
    for (const auto& p : listSessionFolders(folder))
        if (!isEmptySession(p)) result.insert(p);
    return result;
}

bool isEmptySession(const fs::path& path) {
    if (fs::is_empty(path)) return true;
    const fs::path records = path / "JsonRoller";
    return isRealDirectory(records) && fs::is_empty(records);
}

bool removeEmptySessionsExcept(const fs::path& folder, const fs::path& keep) {
    if (!isRealDirectory(folder)) return false;
    for (const auto& p : listSessionFolders(folder)) {
        if (samePath(p, keep) || !isEmptySession(p)) continue;
        fs::remove_all(p);
    }
    return true;
}

Paths pruneEmptySessions(const Paths& folders) {
    Paths kept;
    for (const auto& p : folders) {
        if (isEmptySession(p))
            fs::remove_all(p);
        else
            kept.insert(p);
    }
    return kept;
}

fs::path findLatestSessionFolder(const fs::path& folder, functional::unique_function<bool(const fs::path&)> predicate) {
    if (isRealDirectory(folder)) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) {
            if (entry.is_symlink()) continue;
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end(), std::greater<>());
        for (const auto& name : names)
            if (predicate(fs::path(name))) return folder / name;
    }
    throw std::runtime_error("No session folder found");
}

fs::path rollOver(const UploadSettings& settings, const fs::path& folder) {
    const fs::path made = lockRoller(settings)->setup(JsonRoller::Context{folder});
    return avoidNamingCollisions(settings, made, kCollisionTries);
}

namespace {

// A session folder is named by the second it was made in, so only a later second can give a
// free plain name: the wait lasts until the clock has left the second of the folder just made.
// It stays below a second (the retries' waits are whole seconds); when it ends a hair short, the
// next try collides once more and waits the rest.
std::chrono::milliseconds collisionWait() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const auto left = ceil<milliseconds>(floor<seconds>(now) + seconds(1) - now);
    return std::clamp(left, milliseconds(1), milliseconds(999));
}

}  // namespace

fs::path avoidNamingCollisions(const UploadSettings& settings, const fs::path& current, int tries) {
    fs::path inUse = current;
    int tried = 0;
    while (isCollisionFolderName(inUse.filename())) {
        sleepFor(collisionWait());
        const fs::path parent = inUse.parent_path();
        inUse = lockRoller(settings)->setup(JsonRoller::Context{parent});
        removeEmptySessionsExcept(parent, inUse);
        if (++tried >= tries && isCollisionFolderName(inUse.filename()))
            throw std::runtime_error("Could not avoid naming after collisions");
    }
    return inUse;
}

void createDirectory(const fs::path& path) {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(path, ec);
    if (fs::is_regular_file(st))
        throw std::runtime_error(fmt::format("Path already exists as a file! {}", path.string()));
    if (fs::exists(st)) {
        preparePrivateFolder(path);  // refuses a link or a folder others may write
        return;
    }
    preparePrivateFolder(path);
    if (!isRealDirectory(path)) throw std::runtime_error(fmt::format("Failed to create directory. {}", path.string()));
}

Paths listArchives(const fs::path& folder) {
    if (!isRealDirectory(folder)) throw std::runtime_error(fmt::format("Path {} is not a directory", folder.string()));
    Paths result;
    for (const auto& entry : fs::directory_iterator(folder)) {
        // A link here would send whatever file it points to.
        const fs::file_status st = entry.symlink_status();
        if (!fs::is_regular_file(st) || entry.path().extension() != ".xz") continue;
        if (entry.file_size() > kMaxArchiveSize) continue;
        result.insert(entry.path());
    }
    return result;
}

int uploadFile(const fs::path& archive, const UploadSettings& settings) {
    http::Session session = Network::configureSession();
    session.setTimeout(settings.timeout);
    if (auto auth = Network::authInterceptor()) session.addInterceptor(auth);
    session.setUrl(settings.url);
    session.setMultipart({http::Part::file("file", archive)});
    const http::Response response = session.Post();
    if (response.error) {
        LOG(warning) << "[usage] Upload of " << archive.filename().string() << " failed: " << response.error.message;
        return kRetry;
    }
    if (response.status_code >= 200 && response.status_code <= 299) {
        fs::remove(archive);
        return kUploaded;
    }
    LOG(warning) << "[usage] Upload of " << archive.filename().string() << " answered " << response.status_code;
    return response.status_code >= 500 && response.status_code <= 599 ? kRetry : kRefused;
}

Counts uploadWithRetries(const Paths& archives, const UploadSettings& settings) {
    Counts counts{0, 0};
    for (const auto& archive : archives) {
        if (settings.maxAttempts < 1) continue;
        for (int attempt = 1;; ++attempt) {
            ++counts.first;
            const int result = uploadFile(archive, settings);
            if (result == kUploaded) {
                ++counts.second;
                break;
            }
            if (result != kRetry) break;
            sleepFor(std::chrono::seconds(attempt));
            if (attempt >= settings.maxAttempts) break;
        }
    }
    return counts;
}

void removeFolders(const Paths& folders) {
    for (const auto& folder : folders) {
        std::error_code ec;
        const bool exists = fs::exists(fs::symlink_status(folder, ec));
        if (!exists || folder == folder.root_path()) {
            LOG(warning) << fmt::format("Folder path does not exist {}", folder.string());
            continue;
        }
        std::error_code removeError;
        removeFolder(folder, removeError);
        if (removeError)
            LOG(warning) << "[usage] Unable to remove packed session folder " << folder.string() << ": "
                         << removeError.message() << "; it is left in place.";
    }
}

namespace {

// An empty session has nothing to close: rolling it over would only rename it, and in the second
// it was made in (the first pass comes right after the start) the new name collides and the main
// thread waits for the clock's next second. It is kept only when the pass packs nothing: an archive
// is named after the latest session, and one named after a session that goes on would be replaced,
// while it still waits, by the archive of that session's own records at a later pass. Its records
// folder must still be there for the records to come.
fs::path rollOverUnlessEmpty(const UploadSettings& settings, const fs::path& root, const Paths& toPack) {
    if (const auto roller = settings.roller.lock(); roller && toPack.empty()) {
        const fs::path now = roller->folder();
        const fs::path records = now / "JsonRoller";
        if (!now.empty() && samePath(now.parent_path(), root) && isSessionFolderName(now.filename()) &&
            isRealDirectory(now) && isRealDirectory(records) && fs::is_empty(records))
            return now;
    }
    return rollOver(settings, root);
}

}  // namespace

Counts packAndUpload(const UploadSettings& settings) {
    const fs::path& root = settings.sessionsFolder;
    Paths candidates;
    fs::path latest;
    fs::path current;
    try {
        candidates = listNonEmptySessionFolders(root);
        latest = findLatestSessionFolder(root, &isSessionFolderName);
        current = rollOverUnlessEmpty(settings, root, candidates);
    } catch (...) {
        // The roller moves on whatever happened, so the next pass finds a folder.
        try {
            rollOver(settings, root);
        } catch (...) {}
        throw;
    }

    removeEmptySessionsExcept(root, current);
    const Paths toPack = pruneEmptySessions(candidates);

    const fs::path archive = settings.archiveFolder / (latest.filename().string() + ".tar.xz");
    createDirectory(archive.parent_path());

    Paths packed;
    RemoveWhenDone removeWhenDone(packed);
    if (!toPack.empty()) {
        // The folders go only once the archive holding them is written and closed.
        tarxzer::ArchiveJob(toPack, root).write(archive);
        packed = toPack;
    }

    return uploadWithRetries(listArchives(settings.archiveFolder), settings);
}

Counts uploadSessions(const UploadSettings& settings) {
    try {
        return packAndUpload(settings);
    } catch (const std::exception& e) {
        LOG(error) << "Error: " << utils::describeException(e);
        return {0, 0};
    }
}

}  // namespace bw::bm::usagedata::sessionfolder
