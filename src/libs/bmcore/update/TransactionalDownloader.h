#pragma once
// Downloads files into the download cache as part of a journal transaction: each target is
// journalled before it is opened, so that a rollback, a failed transfer or a crash leaves no
// partial or orphaned file. At commit the files go too, unless the transaction asked to keep them.
//
//     auto dl = transaction.delegateAs<TransactionalDownloader>("package_downloader");
//     auto [file, response] = dl->download(transaction.id(), session, "page-17", {});
//
// No lock: each object serves the transaction that made it, one thread at a time.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include "bmcore/network/http/Session.h"
#include "bmcore/transactional/Actor.h"
#include "bmcore/transactional/Journal.h"

namespace bw::bm {

class Configuration;

class TransactionalDownloader : public transactional::Actor {
public:
    using ResponseHandler = std::function<void(const http::Response&)>;

    // Prepares "downloader.cache" and "<downloader.prefix>/transactions" as private folders and
    // removes the journal drafts an ended process left in the latter. "Path '<path>' is not a
    // folder." when one of them names something else.
    explicit TransactionalDownloader(const Configuration& configuration);

    // Creates the transaction's journal; std::logic_error "Transaction double start for: <id>".
    void start(std::uint64_t transactionId) override;
    // Keeps the files (journal disposed) or removes them as rollback does. An identifier this
    // object did not start is rolled back from its journal on disk, if any.
    void commit(std::uint64_t transactionId) override;
    // Removes the transaction's files, newest first, from memory or from its journal on disk.
    void rollback(std::uint64_t transactionId) override;

    // GETs into "<downloader.cache>/<fileName>". `fileName` is one plain name (not empty, "." or
    // "..", no "/" or NUL), else std::invalid_argument with nothing recorded. A failed transfer,
    // an HTTP error or a target that cannot be opened or written removes the file and throws
    // std::runtime_error "Unable to download file." around the cause. The handler (may be empty)
    // sees the response before it is judged; if it throws, the file goes and its exception passes.
    std::pair<std::filesystem::path, http::Response> download(std::uint64_t transactionId, http::Session& session,
                                                              const std::string& fileName,
                                                              const ResponseHandler& responseHandler);

    void setKeepOnCommit(std::uint64_t transactionId, bool keep);

    const std::filesystem::path& cacheFolder() const noexcept { return cacheFolder_; }
    const std::filesystem::path& journalFolder() const noexcept { return journalFolder_; }

private:
    struct Entry {
        transactional::Journal journal;
        bool keepOnCommit = false;
    };

    Entry& entryOf(std::uint64_t transactionId);
    void undo(std::uint64_t transactionId, transactional::Journal& journal);

    std::filesystem::path cacheFolder_;
    std::filesystem::path journalFolder_;
    std::map<std::uint64_t, Entry> entries_;
};

}  // namespace bw::bm
