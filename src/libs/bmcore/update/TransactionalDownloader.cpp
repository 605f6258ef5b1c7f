/*
 * Writes HTTP bodies to files in a cache folder and keeps a journal per transaction so that the
 * files can be removed again. start opens the journal, download adds a record before it touches
 * the disk, and commit or rollback ends the entry, with undo doing the removal for both. The map
 * of entries is the state they share; commit and rollback look for an id missing from it as a
 * journal file named after the id. setKeepOnCommit has an effect only between start and commit.
 */
#include "bmcore/update/TransactionalDownloader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "bmcore/config/Configuration.h"
#include "bmcore/config/StandardFolders.h"
#include "bmcore/logging/Log.h"
#include "bmcore/network/Network.h"
#include "bmcore/transactional/Coordinator.h"
#include "bmcore/transactional/Records.h"
#include "bmcore/transactional/Rollback.h"
#include "common/FileIo.h"
#include "common/UniqueFd.h"

namespace bw::bm {

namespace fs = std::filesystem;

namespace {

void prepareDownloaderFolder(const fs::path& folder) {
    std::error_code ec;
    // symlink_status does not follow links, so a symbolic link is refused even when it points to a
    // folder. An absent path passes and is left to preparePrivateFolder.
    const auto status = fs::symlink_status(folder, ec);
    if (fs::exists(status) && !fs::is_directory(status))
        throw std::runtime_error("Path '" + folder.string() + "' is not a folder.");
    preparePrivateFolder(folder);
}

// Without "." or ".." elements or a trailing separator, so that parent_path() of a target is it.
fs::path plainDownloaderFolder(const fs::path& folder) {
    // "/c/dl/x/.." becomes "/c/dl/", whose empty file name is then dropped to give "/c/dl"; the
    // root "/" stays as it is.
    fs::path normal = folder.lexically_normal();
    if (!normal.has_filename() && normal.has_parent_path() && normal != normal.root_path())
        normal = normal.parent_path();
    return normal;
}

// A NUL is refused because open reads the name as a C string and would stop there, so the journal
// and the disk would name different files.
bool isPlainDownloadName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// Called while another error is being handled, so a failed removal is logged and not thrown. A
// file that is already gone is no error.
void removeDownloadTarget(const fs::path& target) {
    std::error_code ec;
    fs::remove(target, ec);
    if (ec) LOG(warning) << "[update] Cannot remove the failed download " << target << ": " << ec.message();
}

}  // namespace

TransactionalDownloader::TransactionalDownloader(const Configuration& configuration)
        : cacheFolder_(plainDownloaderFolder(configuration.getPath("downloader.cache"))),
          journalFolder_(plainDownloaderFolder(configuration.getPath("downloader.prefix") / "transactions")) {
    prepareDownloaderFolder(cacheFolder_);
    prepareDownloaderFolder(journalFolder_);
    // The coordinator clears only its own folder: a draft left here by a process killed while
    // making a journal goes now.
    transactional::removeAbandonedJournalDrafts(journalFolder_);
}

void TransactionalDownloader::start(std::uint64_t transactionId) {
    if (entries_.count(transactionId))
        throw std::logic_error("Transaction double start for: " + std::to_string(transactionId));
    // Made before the map entry, so a constructor that throws leaves no entry behind. Transaction
    // 17 gets the name "17", under which rollback searches the folder.
    transactional::Journal journal(std::to_string(transactionId), journalFolder_);
    entries_.emplace(transactionId, Entry{std::move(journal), false});
}

TransactionalDownloader::Entry& TransactionalDownloader::entryOf(std::uint64_t transactionId) {
    const auto it = entries_.find(transactionId);
    if (it == entries_.end()) throw std::out_of_range("invalid map<K, T> key");
    return it->second;
}

void TransactionalDownloader::setKeepOnCommit(std::uint64_t transactionId, bool keep) {
    entryOf(transactionId).keepOnCommit = keep;
}

void TransactionalDownloader::commit(std::uint64_t transactionId) {
    const auto it = entries_.find(transactionId);
    if (it == entries_.end()) {
        // Recovery rolls a marked transaction forward on a fresh downloader, which never learnt
        // the keep flag; its one user has taken its file away by then.
        rollback(transactionId);
        return;
    }
    if (it->second.keepOnCommit) {
        it->second.journal.dispose();
        entries_.erase(it);
        return;
    }
    // Without the keep flag a download is scratch data of its transaction, so success removes it
    // just as failure does.
    undo(transactionId, it->second.journal);
    entries_.erase(it);
}

void TransactionalDownloader::rollback(std::uint64_t transactionId) {
    const auto it = entries_.find(transactionId);
    if (it != entries_.end()) {
        undo(transactionId, it->second.journal);
        entries_.erase(it);
        return;
    }
    const fs::path file = journalFolder_ / std::to_string(transactionId);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(file, ec))) return;
    transactional::Journal journal(transactional::PendingFile{}, file);
    undo(transactionId, journal);
}

void TransactionalDownloader::undo(std::uint64_t transactionId, transactional::Journal& journal) {
    transactional::Rollback visitor(transactionId, nullptr);
    const auto& records = journal.records();
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        // Only files directly in the download folder: a journal is a file on disk, and what it
        // names must not steer removals elsewhere.
        const auto* created = dynamic_cast<const transactional::FileNew*>(it->get());
        // With the cache at "/c/dl", "/c/dl/page-17" is removed and "/c/dl/sub/x" skipped.
        // "/c/dl/.." has the right parent too, so the name is tested as well.
        if (!created || created->path.parent_path() != cacheFolder_ ||
            !isPlainDownloadName(created->path.filename().string())) {
            LOG(warning) << "[update] Skipping a download journal record outside " << cacheFolder_ << " in transaction "
                         << transactionId;
            continue;
        }
        LOG(debug) << "[downloader] Removing " << created->path.string() << " of transaction " << transactionId;
        created->accept(visitor);
    }
    // Last, because a removal that throws must leave the journal for another attempt.
    journal.dispose();
}

std::pair<fs::path, http::Response> TransactionalDownloader::download(std::uint64_t transactionId,
                                                                      http::Session& session,
                                                                      const std::string& fileName,
                                                                      const ResponseHandler& responseHandler) {
    if (!isPlainDownloadName(fileName))
        throw std::invalid_argument("Not a plain file name for a download: '" + fileName + "'");
    const fs::path target = cacheFolder_ / fileName;
    Entry& entry = entryOf(transactionId);
    entry.journal.recordFileNew(transactional::FileNew{target});
    // Its last sync now: closing the journal after the body then syncs nothing.
    entry.journal.foldLog();

    // O_NOFOLLOW makes open fail on a symbolic link with this name, and O_TRUNC empties a file
    // left from before. Mode 0600 keeps a new file to its owner.
    utils::UniqueFd file(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) {
        // Saved at once, since logging may change errno.
        const int error = errno;
        LOG(error) << "[update] Download of \"" << target.string() << "\" failed. Error:cannot open the target file";
        try {
            // Thrown only to be caught here: throw_with_nested attaches the exception being
            // handled as the cause.
            throw std::system_error(error, std::generic_category(), "Cannot open " + target.string());
        } catch (const std::exception&) {
            std::throw_with_nested(std::runtime_error("Unable to download file."));
        }
    }

    int writeError = 0;
    http::Response response = session.Download([&](std::string_view data) {
        writeError = utils::writeAll(file.get(), data);
        return writeError == 0;  // a failed write ends the transfer as a transport error
    });
    // A write failure can coincide with a good status such as 200; setting the error makes the
    // handler and the check below see a failed transfer.
    if (writeError != 0 && !response.error) {
        response.error.code = 23;  // CURLE_WRITE_ERROR
        response.error.message = "Failure writing output to destination";
    }

    try {
        if (responseHandler) responseHandler(response);
    } catch (...) {
        file.reset();
        removeDownloadTarget(target);
        throw;
    }

    try {
        Network::throwIfFailed(response);
        // close can report a write error that was held back, so its result counts. release gives
        // up the descriptor first, which keeps reset below from closing it twice.
        if (::close(file.release()) != 0)
            throw std::system_error(errno, std::generic_category(), "Cannot close " + target.string());
    } catch (const std::exception& e) {
        std::string detail = e.what();
        if (writeError != 0) detail += " (" + std::generic_category().message(writeError) + ")";
        LOG(error) << "[update] Download of \"" << target.string() << "\" failed. Error:" << detail;
        file.reset();
        removeDownloadTarget(target);
        std::throw_with_nested(std::runtime_error("Unable to download file."));
    }
    return {target, std::move(response)};
}

}  // namespace bw::bm
