#pragma once
// Owns the folder of the journals of this program's transactions and the actor table under which
// they start; hands out transactions with fresh journal files and, at start-up, turns the journals
// an earlier run left behind into transactions whose destruction finishes them.
#include "bmcore/transactional/Actor.h"
#include "bmcore/transactional/FailureReporter.h"
#include "bmcore/transactional/Transaction.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bw::bm::transactional {

// Removes from `folder` every journal draft (".new-journal-…", with its side files) that no live
// process holds: what a process left when it ended between making a journal file and naming it.
// For owners of a journal folder of their own; the coordinator does it for its folder.
void removeAbandonedJournalDrafts(const std::filesystem::path& folder);

// Renames a journal that cannot be read aside under its name with the suffix ".damaged" (".damaged.N"
// when taken), SQLite's side files with it; it is never deleted. The new path; nullopt, logged,
// when it could not be moved.
std::optional<std::filesystem::path> setJournalAside(const std::filesystem::path& file);

// A journal that rollbackPending could not read and renamed aside.
struct SetAsideJournal {
    std::uint64_t id = 0;
    std::filesystem::path aside;
    std::string reason;
};

class Coordinator {
public:
    // An empty reporter means defaultFailureReporter().
    explicit Coordinator(std::filesystem::path folder, const ActorLoaderList& loaders = {},
                         FailureReporter reporter = {});

    void setActorLoaders(const ActorLoaderList& loaders);
    void clearActorLoaders();

    // A new transaction with the next identifier whose journal name is free. Throws "Not actors
    // available for transaction" without a table. A transaction of this folder that could not be
    // finished is run again first; when it still cannot be, that error is thrown instead.
    Transaction startTransaction();

    // The unfinished transactions of earlier runs, newest identifier first. A journal that cannot
    // be read is logged and renamed aside with the suffix ".damaged" (listed in setAside(), for its
    // owner to finish the transaction from what else recorded it); one owned by another user is
    // logged and left in place; the others are returned.
    // Destroying a returned transaction rolls it back, or forward when it carries the commit mark.
    std::vector<Transaction> rollbackPending();

    // The journals the last rollbackPending set aside: the transactions that no journal of this
    // folder can finish any more.
    const std::vector<SetAsideJournal>& setAside() const noexcept { return setAside_; }

    const std::filesystem::path& folder() const noexcept { return folder_; }

private:
    // Runs again the journals kept by transactions that could not be finished; throws what the
    // person reads when one still cannot be.
    void finishKeptTransactions();

    std::filesystem::path folder_;
    std::atomic<std::uint32_t> counter_{1};  // the only member used from several threads
    std::shared_ptr<ActorTable> actors_;     // replaced only while no transaction starts
    FailureReporter reporter_;
    std::vector<SetAsideJournal> setAside_;
};

}  // namespace bw::bm::transactional
