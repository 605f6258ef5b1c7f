/*
 * Manages the desktop entry that starts this program at log-on, and shows warning boxes. The
 * autostart state is not cached: each check reads the entry from disk, compares its program with
 * the running executable and deletes entries that do not fit. Switching on or off therefore starts
 * with a check, changes the file, and checks again to report what was reached. The warning part is
 * independent of this and shares one mutex-guarded hook across the process.
 */
#include "bmcore/config/AutoStartWin.h"

#include "bmcore/config/StandardFolders.h"
#include "bmcore/config/desktopentry/DesktopEntry.h"
#include "bmcore/logging/Log.h"
#include "common/FileIo.h"
#include "common/Mutex.h"
#include "common/UniqueFd.h"
#include "platform/KnownFolders.h"
#include "platform/Process.h"
#include "platform/Shell.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace bw::bm {

namespace fs = std::filesystem;

namespace {

// An entry is a few lines; anything far larger is not one of ours to read.
constexpr std::size_t maxEntryBytes = 1 << 20;

// The original exception stays nested in the new one, so a handler can still unwrap the cause.
fs::path runningExecutable() {
    try {
        return platform::currentExecutablePath();
    } catch (const std::exception&) {
        std::throw_with_nested(std::system_error(std::make_error_code(std::errc::no_such_file_or_directory),
                                                 "boost::dll::program_location() failed"));
    }
}

// A failed comparison counts as "different files". For our own entry that leads to its deletion,
// for any other entry it means the entry is left alone.
bool sameFileNE(const fs::path& a, const fs::path& b) {
    try {
        return platform::sameFile(a, b);
    } catch (const std::exception&) {
        return false;
    }
}

std::string readEntryFile(const fs::path& shortcut) {
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the S_ISREG test below
    // then rejects it.
    const int fd = ::open(shortcut.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw std::runtime_error("Could not read the shortcut file");
    std::string text;
    struct stat info {};
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    char buffer[4096];
    while (ok) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // The size is tested before the chunk is added. A file of exactly 1,048,576 bytes passes;
        // with one byte more, the 257th read finds 1,048,576 + 1 above the limit and fails. That
        // chunk is still appended, but the loop ends and the throw below discards the text.
        if (n < 0 || text.size() + static_cast<std::size_t>(n) > maxEntryBytes) ok = false;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!ok) throw std::runtime_error("Could not read the shortcut file");
    return text;
}

bool isExecutableFile(const fs::path& path) {
    struct stat info {};
    // Folders usually carry the execute bit as well, so access() alone would accept them; the
    // regular-file test excludes them. stat() follows links, so a link to a program counts.
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// As a launcher finds a bare program name; only absolute folders of PATH count.
std::optional<fs::path> findInPath(const std::string& name) {
    const char* env = std::getenv("PATH");
    const std::string search = env ? env : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    // The bound includes the size so that an empty last element is visited too. For "/a:/b" (size
    // 5) the ranges start at 0 and 3, then start becomes 6 and the loop ends. For "/a:" the last
    // element is empty, hence not absolute, and is skipped.
    while (start <= search.size()) {
        std::size_t end = search.find(':', start);
        if (end == std::string::npos) end = search.size();
        const fs::path folder = search.substr(start, end - start);
        if (folder.is_absolute() && isExecutableFile(folder / name)) return folder / name;
        start = end + 1;
    }
    return std::nullopt;
}

// Our entry, naming this program but switched off by the user (or their desktop's settings).
bool isSwitchedOff(const fs::path& shortcut) {
    try {
        const desktopentry::Entry entry = desktopentry::parseEntry(readEntryFile(shortcut));
        return entry.hidden || entry.autostartDisabled;
    } catch (const std::exception&) {
        // An entry that cannot be read or parsed does not count as switched off.
        return false;
    }
}

// Every missing level 0700; levels that exist are left as they are (a linked autostart folder is
// common and fine).
void makeFolders(const fs::path& folder) {
    fs::path level;
    for (const fs::path& part : folder) {
        // For "/a/b" the levels are "/", "/a" and "/a/b", so each parent exists before its child
        // is made. EEXIST also comes back for a plain file in the way; the O_DIRECTORY open in
        // writeEntryFile then fails on it.
        level /= part;
        if (::mkdir(level.c_str(), 0700) != 0 && errno != EEXIST)
            throw std::system_error(errno, std::generic_category(), "Cannot create the folder " + level.string());
    }
}

void writeEntryFile(const fs::path& shortcut, const std::string& text) {
    makeFolders(shortcut.parent_path());
    // The temporary name does not end in ".desktop": no launcher and no check reads it half-written.
    bw::bm::utils::UniqueFd folder(::open(shortcut.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Both outcomes end in one error number: the result of the replacement, or errno when the
    // folder could not be opened. Zero means written.
    const int err =
        folder ? bw::bm::utils::replaceFileAt(folder.get(), shortcut.filename().string(), text, 0644) : errno;
    if (err != 0) throw std::system_error(err, std::generic_category(), "Cannot write " + shortcut.string());
}

}  // namespace

namespace AutoStart {

fs::path shortcutPath() {
    return bm::knownFolderPath(platform::KnownFolder::Startup) / (productFolderName() + ".desktop");
}

void createShortcut(const fs::path& shortcut, const fs::path& target, const std::string& arguments) {
    // Built outside the try block and before the disk is touched: an error in the text keeps its
    // own message, and an existing entry stays unchanged.
    const std::string text = desktopentry::autostartEntryText(productFolderName(), target, arguments);
    try {
        writeEntryFile(shortcut, text);
    } catch (const std::exception&) {
        std::throw_with_nested(std::runtime_error("Cannot save the shortcut file"));
    }
}

fs::path readShortcutTarget(const fs::path& shortcut) {
    const std::string program = desktopentry::entryProgram(readEntryFile(shortcut));
    fs::path target;
    // Needs a non-empty program, since front() has no meaning on empty text. "/opt/x" is taken as
    // it is, "x" is searched for in PATH, and "bin/x" is refused because an entry gives no folder
    // to resolve it against.
    if (program.front() == '/') {
        target = program;
    } else if (program.find('/') == std::string::npos) {
        auto found = findInPath(program);
        if (!found) throw std::runtime_error("Could not read the shortcut link");
        target = std::move(*found);
    } else {
        throw std::runtime_error("Could not read the shortcut link");
    }
    std::error_code ec;
    // exists() follows links, so a link to a vanished program is refused; an error during the test
    // counts as missing.
    if (!fs::exists(target, ec)) throw std::runtime_error("Could not read the shortcut link");
    return target;
}

// Turns a bad entry into "no target", so one broken file does not stop the scan of the whole
// folder.
std::optional<fs::path> getShortcutTargetNE(const fs::path& shortcut) {
    try {
        return readShortcutTarget(shortcut);
    } catch (const std::exception& e) {
        LOG(warning) << "[config] Exception while reading " << shortcut.string() << ": " << e.what();
        return std::nullopt;
    }
}

bool isAutoStartingImpl() {
    const fs::path shortcut = shortcutPath();
    // Resolved before any entry is judged: if the program's own path is unknown, the exception
    // leaves here and nothing is deleted.
    const fs::path executable = runningExecutable();
    bool result = false;

    std::error_code ec;
    // The link itself is examined, so a dangling link under our name is noticed and removed
    // instead of passing as absent.
    if (fs::exists(fs::symlink_status(shortcut, ec))) {
        const auto target = getShortcutTargetNE(shortcut);
        if (target && sameFileNE(*target, executable)) {
            // Being switched off matters only once the entry is known to name this program; such
            // an entry gives false but is not deleted.
            result = !isSwitchedOff(shortcut);
        } else {
            LOG(warning) << "[config] Shortcut " << shortcut.string()
                         << " does not point to the current executable as it should. Deleting it";
            fs::remove(shortcut, ec);
        }
    }

    const fs::path folder = shortcut.parent_path();
    fs::directory_iterator it(folder, ec);
    if (ec) {
        // No autostart folder at all simply means nothing starts.
        if (ec == std::errc::no_such_file_or_directory) return result;
        throw fs::filesystem_error("Cannot list the autostart folder", folder, ec);
    }
    // A failing increment sets the code and turns the iterator into the end, so the loop simply
    // stops. The test after it tells a broken listing from a finished one, which is why the body
    // uses error codes of its own.
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        const fs::path entry = it->path();
        if (entry == shortcut || entry.extension() != ".desktop") continue;
        std::error_code statusError;
        // status() follows links, so a link to a regular entry file is checked, while folders,
        // FIFOs and dangling links are passed over.
        if (!fs::is_regular_file(fs::status(entry, statusError))) continue;
        const auto target = getShortcutTargetNE(entry);
        // An entry whose target is unreadable or cannot be compared is kept; only a proven match
        // is deleted.
        if (target && sameFileNE(*target, executable)) {
            LOG(warning) << "[config] Shortcut " << entry.string()
                         << " points to the current executable while it should not. Deleting it.";
            std::error_code removeError;
            fs::remove(entry, removeError);
        }
    }
    if (ec) throw fs::filesystem_error("Cannot list the autostart folder", folder, ec);
    return result;
}

bool isAutoStarting() {
    try {
        return isAutoStartingImpl();
    } catch (const std::exception& e) {
        LOG(error) << "[config] An error occurred while attempting to check auto start: " << e.what();
        return false;
    }
}

bool setAutoStart(bool enable) {
    // This check already repairs the folder, so even a request that changes nothing can delete
    // entries.
    const bool current = isAutoStarting();
    if (enable) {
        if (current) {
            LOG(warning) << "[config] Enabling autostart was requested but it was already enabled";
            return true;
        }
        try {
            createShortcut(shortcutPath(), runningExecutable(), "--autostart");
            LOG(info) << "[config] Autostart enabled";
        } catch (const std::exception& e) {
            LOG(error) << "[config] An error occurred while attempting to enable auto start: " << e.what();
        }
        // Checked again after success and failure alike, so the caller learns the real state, not
        // the requested one.
        return isAutoStarting();
    }
    // An entry the user switched off also counts as disabled, so it stays in place with its
    // setting.
    if (!current) {
        LOG(warning) << "[config] Disabling autostart was requested but it was already disabled";
        return false;
    }
    // The check just computed the path, so this cannot fail now.
    const fs::path shortcut = shortcutPath();
    std::error_code ec;
    // remove() returns false for an error and also for an entry that vanished since the check;
    // both are logged, and the last check decides the result.
    if (!fs::remove(shortcut, ec)) LOG(error) << "[config] Cannot remove the autostart shortcut " << shortcut.string();
    return isAutoStarting();
}

}  // namespace AutoStart

namespace {

struct WarningHookSlot {
    bw::Mutex mutex;
    WarningMessageBoxHook hook BM_GUARDED_BY(mutex);
};

WarningHookSlot& warningHookSlot() {
    // Built on first use, so a hook can be installed even while other static objects are still
    // being initialised.
    static WarningHookSlot slot;
    return slot;
}

}  // namespace

WarningMessageBoxHook setWarningMessageBoxHook(WarningMessageBoxHook hook) {
    auto& slot = warningHookSlot();
    bw::MutexLock lock(slot.mutex);
    // The old hook is moved out to the caller, who can put it back later, for instance after a
    // temporary replacement.
    return std::exchange(slot.hook, std::move(hook));
}

void showWarningMessageBox(platform::HWND owner, const std::string& text, WarningBoxWait wait) {
    // The text is any component's, shown as it is: no tag of this file's own.
    LOG(warning) << text;
    // A copy of its own keeps the hook alive during the call even if another thread replaces it
    // meanwhile.
    WarningMessageBoxHook hook;
    {
        auto& slot = warningHookSlot();
        bw::MutexLock lock(slot.mutex);
        hook = slot.hook;
    }
    // Outside the lock: the hook may show another box.
    if (hook) hook(owner, text);
    // Standard error gets "Brindle Manager: " and the text; a user's display gets the box.
    if (wait == WarningBoxWait::No)
        platform::messageBoxAside(owner, text.c_str(), "Brindle Manager", platform::MB_ICONWARNING);
    else
        platform::messageBox(owner, text.c_str(), "Brindle Manager", platform::MB_ICONWARNING);
}

}  // namespace bw::bm
