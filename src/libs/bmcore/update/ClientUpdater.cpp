/*
 * Fetches a newer client installer with its signature into the update folder, and separately
 * checks and starts what lies there. check() compares the server's version with the best local one
 * and downloads within one journaled transaction, so that installer and signature arrive together
 * or not at all. isClientUpdateReady() tests the installer through one open descriptor and returns
 * it in a PendingUpdate, which applyUpdate() passes to the launcher without opening the path
 * again. The two halves share only the folder's contents: installer, signature and the marker that
 * turns installing off.
 */
#include "bmcore/update/ClientUpdater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "bmcore/config/Configuration.h"
#include "bmcore/config/StandardFolders.h"
#include "bmcore/logging/Log.h"
#include "bmcore/network/Network.h"
#include "bmcore/transactional/Journal.h"
#include "bmcore/transactional/JournaledFS.h"
#include "bmcore/transactional/Records.h"
#include "bmcore/transactional/Transaction.h"
#include "bmcore/update/TransactionalDownloader.h"
#include "common/FileIo.h"
#include "common/JsonParse.h"
#include "common/UiFriendlyException.h"
#include "common/UniqueFd.h"
#include "detector/UpdateInfo.h"
#include "platform/Process.h"
#include "platform/Win32Error.h"

namespace bw::bm {

namespace fs = std::filesystem;

const fs::path ClientUpdater::installerFileName = "BrindleManager.run";
const fs::path ClientUpdater::signatureFileName = "BrindleManager.sig";
// Only the presence of this entry counts, not its content. It holds back the installation in
// isClientUpdateReady(); check() does not look at it and still downloads.
const fs::path ClientUpdater::autoUpdateMarkerName = "disable-install";

namespace {

constexpr const char* kUpdaterOsName = "Linux";

// Does not follow links, so a dangling symbolic link counts as present and gets removed or refused
// like a file. A path that cannot be examined counts as absent.
bool updaterPathPresent(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

// Plain removals of a stale or bad update; a failure is logged and reported as false.
bool removeUpdateFiles(const fs::path& installer, const fs::path& signature) {
    bool removed = true;
    // Both removals are tried even when the first fails. A file that is already gone sets no
    // error, so it counts as removed.
    for (const fs::path& p : {installer, signature}) {
        std::error_code ec;
        fs::remove(p, ec);
        if (ec) {
            LOG(error) << "[update] Cannot remove " << p.string() << ": " << ec.message();
            removed = false;
        }
    }
    return removed;
}

// Gives empty text when the path is missing, is a symbolic link or is not a regular file. The
// caller passes that on to the signature check instead of treating it as a case of its own.
std::string readUpdaterSignature(const fs::path& path) {
    // Non-blocking, so that a FIFO in its place cannot stall start-up.
    utils::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        // Tested after the append, so the text can pass the limit by one buffer: 16 full reads
        // give 65536 bytes, which is not above it, and the 17th ends the loop at 69632.
        if (text.size() > 64 * 1024) break;  // no real signature is this long
    }
    return text;
}

// The rest of `in` onto `out`, through a buffer.
bool copyUpdaterFileContent(int in, int out) {
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        if (utils::writeAll(out, buffer.data(), static_cast<std::size_t>(n)) != 0) return false;
    }
}

// Turns a spawn error into a launch result. Each value here must stay at 32 or below, since
// applyUpdate() takes anything higher for a successful start.
int updaterShellCode(platform::DWORD code) {
    switch (code) {
        case platform::ERROR_FILE_NOT_FOUND:
        case platform::ERROR_PATH_NOT_FOUND: return 2;
        case platform::ERROR_ACCESS_DENIED: return 5;
        case platform::ERROR_BAD_FORMAT:
        case platform::ERROR_BAD_EXE_FORMAT: return 11;
        default: return 31;
    }
}

}  // namespace

fs::path ClientUpdater::updateFolder(const Configuration& configuration) {
    return configuration.getPath("clientupdate.folder");
}

ClientUpdater::ClientUpdater(const Configuration& configuration, TransactionFactory transactionFactory)
        : configuration(configuration), transactionFactory(std::move(transactionFactory)) {
    const fs::path folder = updateFolder(configuration);
    std::error_code ec;
    // The link itself is examined, not its target, so a symbolic link to a folder is refused too.
    // A path with nothing there passes on to preparePrivateFolder().
    const auto status = fs::symlink_status(folder, ec);
    if (fs::exists(status) && !fs::is_directory(status))
        throw std::runtime_error("Path '" + folder.string() + "' is not a folder.");
    preparePrivateFolder(folder);
}

void ClientUpdater::check() {
    const auto remote = queryLatestVersion(configuration);
    if (!remote) {
        LOG(error) << "[update] Could not retrieve latest client version info from server.";
        return;
    }
    const auto local = getLatestLocalVersion(configuration);
    if (!local) {
        LOG(error) << "[update] Could not get the local version info, no update will be downloaded.";
        return;
    }
    // The local version may be that of an installer already fetched, which keeps it from being
    // fetched again. Running 1.2.0 with 1.3.0 in the folder and 1.3.0 on the server: local is
    // 1.3.0, not less than remote, so nothing is downloaded.
    if (!(*local < *remote)) return;
    LOG(info) << "[update] Newer client version available: '" << remote->toString()
              << "'. Local version, running or installer, : '" << local->toString() << "'.";
    try {
        // The factory is called inside the try, so a failure to open a transaction is logged like
        // a failed download and does not reach the caller of check().
        downloadInstaller(configuration, transactionFactory());
        LOG(info) << "[update] Retrieved client installer.";
    } catch (const std::exception& e) {
        LOG(error) << "[update] Unable to retrieve client installer: " << e.what();
    }
}

// Expects the body to be a single JSON string, quotes included, such as "1.2.3". A transport
// error, a status outside 200 to 299, malformed JSON, another JSON type or an unparsable version
// are each logged and give nullopt.
std::optional<ClientUpdater::Version> ClientUpdater::queryLatestVersion(const Configuration& configuration) {
    http::Session session = Network::configureSession();
    session.updateHeader({{"Accept", "application/json"}});
    session.setUrl(configuration.getString("serverorigin.clientupdate") + "/bm/version");
    if (auto auth = Network::authInterceptor()) session.addInterceptor(auth);
    const http::Response response = session.Get();
    if (response.error) {
        LOG(warning) << "[update] Unable to retrieve version from endpoint. " << response.error.message;
        return std::nullopt;
    }
    if (response.status_code < 200 || response.status_code > 299) {
        LOG(error) << "[update] Unable to retrieve version from endpoint. " << response.status_line;
        return std::nullopt;
    }
    try {
        const auto document = utils::parseJson(response.text);
        const auto text = document.get<std::string>();
        if (auto version = Version::fromString(text)) {
            LOG(trace) << "[update] Server returned latest client version available: '" << version->toString() << "'.";
            return version;
        }
        LOG_PAYLOAD(error, text) << "[update] Version endpoint did not return a valid version string:";
    } catch (const nlohmann::json::parse_error&) {
        LOG_PAYLOAD(error, response.text) << "[update] Version endpoint did not return valid json:";
    } catch (const nlohmann::json::type_error&) {
        LOG_PAYLOAD(error, response.text) << "[update] Version endpoint did return json, but not a json string:";
    }
    return std::nullopt;
}

std::optional<ClientUpdater::Version> ClientUpdater::getRunningVersion(const Configuration& configuration) {
    const std::string text = configuration.getString("application.version");
    if (auto version = Version::fromString(text)) return version;
    LOG_PAYLOAD(debug, text) << "[update] Running application has an invalid version string:";
    return std::nullopt;
}

// The higher of the running version and that of the installer in the update folder. An installer
// whose version cannot be read is passed over, so check() can still fetch a replacement; without a
// running version there is no result at all.
std::optional<ClientUpdater::Version> ClientUpdater::getLatestLocalVersion(const Configuration& configuration) {
    auto running = getRunningVersion(configuration);
    if (!running) {
        LOG(error) << "[update] Could not get the currently running client version.";
        return std::nullopt;
    }
    const fs::path installer = updateFolder(configuration) / installerFileName;
    if (updaterPathPresent(installer)) {
        const auto downloaded = detector::UpdatePackageVersion(installer);
        if (!downloaded) {
            LOG(warning) << "[update] Unable to read the retrieved installer version, "
                         << "it will be ignored.";
        } else if (*running < *downloaded) {
            return downloaded;
        }
    }
    return running;
}

// Owns the transaction by value: an exception anywhere before the commit destroys it uncommitted,
// which rolls back the moves and writes journaled so far and brings back the earlier installer and
// signature.
void ClientUpdater::downloadInstaller(const Configuration& configuration, transactional::Transaction transaction) {
    auto downloader = transaction.delegateAs<TransactionalDownloader>("package_downloader");
    // delegateAs() casts dynamically, so an actor of another type shows up here as null.
    if (!downloader) throw std::logic_error("The actor \"package_downloader\" is not a downloader.");
    downloader->setKeepOnCommit(transaction.id(), true);

    http::Session session = Network::configureSession();
    session.updateHeader({{"Accept", "application/octet-stream"}});
    session.setUrl(configuration.getString("serverorigin.clientupdate") + "/bm/download");
    const std::int64_t seconds = configuration.getInteger("serverorigin.download-timeout-seconds");
    // The upper bound keeps the conversion to milliseconds from overflowing: 2^40 seconds times
    // 1000 is about 1.1e15, far below the 64-bit limit of about 9.2e18.
    if (seconds < 0 || seconds > std::int64_t{1} << 40)
        throw std::runtime_error("serverorigin.download-timeout-seconds is out of range: " + std::to_string(seconds));
    session.setTimeout(std::chrono::milliseconds(seconds * 1000));
    if (auto auth = Network::authInterceptor()) session.addInterceptor(auth);
    session.setParameters({{"os-name", kUpdaterOsName}});

    auto [file, response] = downloader->download(transaction.id(), session, installerFileName.string(), {});
    const auto signature = response.header.find("Signature");
    // Tested before the update folder is touched, so a response without a signature leaves an
    // earlier pair where it is.
    if (signature == response.header.end()) throw std::runtime_error("Downloaded installer missing signature.");

    const fs::path folder = updateFolder(configuration);
    // Installer and signature go into the same journal, so that a crash between the two steps
    // cannot leave a new installer beside an old signature once recovery has run.
    moveFileInTransaction(transaction.journal(), file, folder / installerFileName);
    std::istringstream text(signature->second);
    writeFileInTransaction(transaction.journal(), text, folder / signatureFileName);
    transaction.commit();
}

// The checks run from cheap to costly, and the disabling marker comes last, so a stale or badly
// signed installer is removed even while automatic updates are off. A good one then stays in the
// folder for a later start. Missing files or an unknown running version give nullopt without
// removing anything.
std::optional<ClientUpdater::PendingUpdate> ClientUpdater::isClientUpdateReady(const Configuration& configuration,
                                                                               const sigverifier::KeyProvider& keys) {
    const fs::path folder = updateFolder(configuration);
    const fs::path installerPath = folder / installerFileName;
    const fs::path signaturePath = folder / signatureFileName;
    if (!updaterPathPresent(signaturePath) || !updaterPathPresent(installerPath)) {
        LOG(info) << "[update] Client update files are not present.";
        return std::nullopt;
    }
    const auto running = getRunningVersion(configuration);
    if (!running) {
        LOG(error) << "[update] Could not get the currently running client version. Will not update.";
        return std::nullopt;
    }

    // Opened once: the version, the signature check and the launch all read this very file.
    // Non-blocking, so that a FIFO in its place cannot stall start-up; cleared once it is a file.
    utils::UniqueFd installer(::open(installerPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    // O_NOFOLLOW makes the open fail on a symbolic link, and fstat looks at the opened file
    // itself, so folders, FIFOs and devices end here as well.
    if (!installer || ::fstat(installer.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        ::fcntl(installer.get(), F_SETFL, ::fcntl(installer.get(), F_GETFL) & ~O_NONBLOCK) != 0) {
        LOG(error) << "[update] Unexpected error while verifying client update installer, "
                   << "it will be removed.";
        removeUpdateFiles(installerPath, signaturePath);
        return std::nullopt;
    }

    // The version reader takes a path. This one names the open descriptor, so a file renamed over
    // installerPath in the meantime is not the one that gets read.
    auto version = detector::UpdatePackageVersion("/proc/self/fd/" + std::to_string(installer.get()));
    if (!version) {
        LOG(error) << "[update] Unable to read the retrieved installer version, it will be removed.";
        // The lowest version sends an unreadable installer into the next branch, which removes it:
        // with 2.1.0 running, 2.1.0 < 0.0.0 is false.
        version = Version(0, 0, 0);
    }
    // Equal versions are removed too. This clears the leftover once an update has been installed:
    // 2.1.0 running and 2.1.0 in the folder is no longer an update.
    if (!(*running < *version)) {
        LOG(warning) << "[update] Installer version: '" << version->toString()
                     << "' is not superior to currently running version: '" << running->toString()
                     << "'. Removing installer.";
        removeUpdateFiles(installerPath, signaturePath);
        return std::nullopt;
    }

    std::string signature = readUpdaterSignature(signaturePath);
    // An empty key provider selects the overload that takes none.
    const int verified = keys ? verifySignatureFd(installer.get(), signature, installerPath.string(), keys)
                              : verifySignatureFd(installer.get(), signature, installerPath.string());
    if (verified == kSignatureMismatch) {
        LOG(error) << "[update] Client update installer invalid signature, it will be removed.";
        removeUpdateFiles(installerPath, signaturePath);
        return std::nullopt;
    }
    // Any result other than a plain match is treated like a mismatch; only the logged text
    // differs. An installer that could not be checked is therefore not offered for launch.
    if (verified != kSignatureValid) {
        LOG(error) << "[update] Unexpected error while verifying client update installer, "
                   << "it will be removed.";
        removeUpdateFiles(installerPath, signaturePath);
        return std::nullopt;
    }
    if (!isAutoUpdateEnabled(configuration)) {
        LOG(debug) << "[update] Auto update is explicitly disabled via setting.";
        return std::nullopt;
    }
    // The descriptor moves into the result and stays open for as long as the PendingUpdate lives,
    // which must last until applyUpdate() has returned.
    return PendingUpdate{installerPath, std::move(signature), std::move(installer)};
}

bool ClientUpdater::isAutoUpdateEnabled(const Configuration& configuration) {
    std::error_code ec;
    const auto status = fs::symlink_status(updateFolder(configuration) / autoUpdateMarkerName, ec);
    // An absent marker may be reported through the error code as well as through the status, and
    // both ways mean enabled.
    if (ec) return true;
    return !fs::exists(status);
}

// Returns the state read back from disk, not the one asked for: when the marker cannot be created,
// a call with `enable` false returns true, and that is how the caller learns of it.
bool ClientUpdater::setAutoUpdate(const Configuration& configuration, bool enable) {
    const fs::path marker = updateFolder(configuration) / autoUpdateMarkerName;
    if (enable) {
        std::error_code ec;
        if (!fs::remove(marker, ec)) LOG(warning) << "[update] Auto update is already enabled";
    } else if (updaterPathPresent(marker)) {
        LOG(warning) << "[update] Auto update is already disabled";
    } else {
        // An empty file is enough. O_EXCL refuses whatever may have appeared at the path since the
        // test above; the descriptor closes at once.
        utils::UniqueFd created(::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    }
    return isAutoUpdateEnabled(configuration);
}

// Lends the descriptor to the launcher; `update` remains its owner. A given launcher replaces
// launchInstaller() and must follow the same convention, where a result above 32 means started and
// any other becomes the exception below.
void ClientUpdater::applyUpdate(const PendingUpdate& update, const Configuration&, const Launcher& launcher) {
    LOG(info) << "[update] Client update is ready, it will now be installed.";
    const int result = launcher ? launcher(update.installer.get(), update.installerPath)
                                : launchInstaller(update.installer.get(), update.installerPath);
    if (result <= 32)
        throw utils::UiFriendlyException("Shell execution returned value: " + std::to_string(result) + ".",
                                         "Unable to run the installer to deploy an update for Brindle Manager.");
}

int ClientUpdater::launchInstaller(int installerFd, const fs::path& installerPath) {
    struct stat info {};
    if (installerFd < 0 || ::fstat(installerFd, &info) != 0) return 2;
    if (!S_ISREG(info.st_mode)) return 11;
    // Works on the descriptor, so the mode changes on the file that was checked.
    // moveFileInTransaction() creates the installer with 0600, which becomes 0700 here; the other
    // permission bits are kept.
    if ((info.st_mode & S_IXUSR) == 0 && ::fchmod(installerFd, (info.st_mode & 07777) | S_IXUSR) != 0) {
        LOG(error) << "[update] Cannot make " << installerPath.string() << " executable: " << std::strerror(errno);
        return 5;
    }
    platform::SpawnOptions options;
    // The child receives the installer as its descriptor 3 and executes it by that name, so what
    // starts is the opened file, whatever stands at installerPath by now.
    options.argv = {"/dev/fd/3"};
    options.extraFds = {{installerFd, 3}};
    options.stdinMode = platform::StdioMode::Null;
    options.newSession = true;
    try {
        platform::Process child = platform::Process::spawn(options);
        LOG(info) << "[update] Started the installer " << installerPath.string() << " as process " << child.pid();
        // Only has to be above 32 to count as started in applyUpdate(). It says that the process
        // was created, not that the installation succeeded.
        return 42;  // the child is reaped in the background and outlives us
    } catch (const platform::Win32Error& e) {
        LOG(error) << "[update] Cannot start the installer " << installerPath.string() << ": " << e.what();
        // Only this exception carries a system code that can be translated; other failures get the
        // general value 31.
        return updaterShellCode(e.code());
    } catch (const std::exception& e) {
        LOG(error) << "[update] Cannot start the installer " << installerPath.string() << ": " << e.what();
        return 31;
    }
}

fs::path ClientUpdater::uniqueTempPath(const fs::path& folder) { return transactional::uniqueTempPath(folder); }

// Goes through the journal, so that a rollback can put the file back.
void ClientUpdater::removeFileInTransaction(transactional::Journal& journal, const fs::path& path) {
    transactional::JournaledFS files(journal);
    files.removeFile(path);
}

// Copies and then removes the source, which also works between file systems. The order of the
// records matters, since a rollback runs newest first: it restores the source, removes the new
// copy and then puts the old destination back.
void ClientUpdater::moveFileInTransaction(transactional::Journal& journal, const fs::path& source,
                                          const fs::path& destination) {
    if (updaterPathPresent(destination)) removeFileInTransaction(journal, destination);
    // Recorded before the file is created, so that a crash right after the creation finds a record
    // to undo it by.
    journal.recordFileNew(transactional::FileNew{destination});
    bool copied = false;
    {
        utils::UniqueFd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        // O_EXCL makes the open fail when something has taken the name since the removal above,
        // instead of writing over it. Without a source no destination is created.
        utils::UniqueFd out(in ? ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)
                               : -1);
        if (in && out) {
            copied = true;
            bool plainCopy = false;
            for (;;) {
                // Null offsets make the call advance both descriptors' own positions. Each round
                // continues where the last one ended, until 0 marks the end of the source, and the
                // plain copy below can pick up at the same place.
                const ssize_t n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, 1 << 30, 0);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
                    plainCopy = true;  // another file system, or one without in-kernel copies
                    break;
                }
                if (n < 0) {
                    copied = false;
                    break;
                }
                if (n == 0) break;
            }
            if (plainCopy) copied = copyUpdaterFileContent(in.get(), out.get());
            // The content must be on disk before the source is removed at the end of this method,
            // or a loss of power could cost both.
            if (copied && ::fsync(out.get()) != 0) copied = false;
            // Closed by hand because the destructor could not report a late write error; release()
            // gives up ownership, so the descriptor is not closed twice.
            if (::close(out.release()) != 0) copied = false;
        }
    }
    if (!copied) {
        if (updaterPathPresent(destination))
            throw std::logic_error("Cannot move file in transaction: destination already present");
        throw std::logic_error("Cannot move file in transaction: unknown error");
    }
    removeFileInTransaction(journal, source);
}

// Like the move above, takes any old file away and records the new one before creating it. A
// failure throws and leaves the clean-up to the rollback of the caller's transaction.
void ClientUpdater::writeFileInTransaction(transactional::Journal& journal, std::istream& stream,
                                           const fs::path& destination) {
    if (updaterPathPresent(destination)) removeFileInTransaction(journal, destination);
    journal.recordFileNew(transactional::FileNew{destination});
    // Read to the end before the destination is opened, so a stream that fails midway leaves no
    // partial file. An empty stream gives an empty file.
    const std::string content((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    if (stream.bad()) throw std::runtime_error("Cannot read what to write in transaction: " + destination.string());
    utils::UniqueFd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    // A failed open makes this false, which skips the sync and the close and ends in the exception
    // below.
    bool written = out && utils::writeAll(out.get(), content) == 0;
    if (written && ::fsync(out.get()) != 0) written = false;
    if (out && ::close(out.release()) != 0) written = false;
    if (!written) throw std::runtime_error("Cannot write file in transaction: " + destination.string());
}

}  // namespace bw::bm
