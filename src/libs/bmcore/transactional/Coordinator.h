#pragma once
// Owns the folder of the journals of this program's transactions and the actor table under which
// they start; hands out transactions with fresh journal files and, at start-up, turns the journals
// an earlier run left behind into transactions whose destruction finishes them.
#include "bmcore/transactional/Actor.h"
#include "bmcore/transactional/FailureReporter.h"
#include "bmcore/transactional/Transaction.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace bw::bm::transactional {

// Removes from `folder` every journal draft (".new-journal-…", with its side files) that no live
// process holds: what a process left when it ended between making a journal file and naming it.
// For owners of a journal folder of their own; the coordinator does it for its folder.
void removeAbandonedJournalDrafts(const std::filesystem::path& folder);

// Renames a journal that cannot be read aside under its name with the suffix ".damaged" (".damaged.N"
// when taken), SQLite's side files first; it is never deleted. The new path; nullopt, logged, when
// any of them could not be moved, and then all of them are where they were.
std::optional<std::filesystem::path> setJournalAside(const std::filesystem::path& file);

// Before a journal is made at `file` whose name an earlier run dictates: side files SQLite left of a
// journal of that name that is gone (moved without them, or removed half-way) would be read into
// the new one, so they are set aside as setJournalAside does (logged when they cannot be; the new
// journal then finds its name taken).
void setLeftoverSideFilesAside(const std::filesystem::path& file);

// A journal that rollbackPending could not read and renamed aside.
struct SetAsideJournal {
    std::uint64_t id = 0;
    std::filesystem::path aside;
    std::string reason;
};

// A journal that rollbackPending left in place although no transaction of it runs: it could not be
// opened now (descriptors, I/O, a full disk, another user owns it), or it is damaged and could not be set aside. Its
// transaction stays unfinished until a later start manages; until then its owner tells the person.
struct KeptJournal {
    std::uint64_t id = 0;
    std::filesystem::path file;
    std::string reason;
    // What mends it, as the person reads it ("…, then try again"); empty for the usual advice (free
    // some disk space or close other programs).
    std::string mend;
};

// Thrown by startTransaction while a journal kept for later still cannot be opened: a new change
// now would be overwritten by that journal's undo once it can be.
class ChangeWaitsForKeptJournal : public std::runtime_error {
public:
    ChangeWaitsForKeptJournal(const std::string& text, std::vector<KeptJournal> journals)
            : std::runtime_error(text), kept(std::move(journals)) {}
    std::vector<KeptJournal> kept;
};

class Coordinator {
public:
    // Finishes a transaction of an earlier journal that can be opened again; throws what the
    // person reads when it still cannot be finished (its journal then stays).
    using KeptJournalFinisher = std::function<void(Transaction)>;
    // What a transaction was changing, as the person knows it ("the plug-in … in the folder …");
    // empty when that is not known.
    using ChangeNamer = std::function<std::string(std::uint64_t id)>;

    // An empty reporter means defaultFailureReporter().
    explicit Coordinator(std::filesystem::path folder, const ActorLoaderList& loaders = {},
                         FailureReporter reporter = {});

    void setActorLoaders(const ActorLoaderList& loaders);
    void clearActorLoaders();
    // Set while no transaction starts. Without a finisher a transaction is finished by its
    // destruction; without a namer only its identifier is named.
    void setKeptJournalFinisher(KeptJournalFinisher finisher) { finisher_ = std::move(finisher); }
    void setChangeNamer(ChangeNamer namer) { namer_ = std::move(namer); }

    // A new transaction with the next identifier whose journal name is free. Throws "Not actors
    // available for transaction" without a table. A transaction of this folder that could not be
    // finished, or whose journal rollbackPending kept for later, is run again first (newest
    // first); when it still cannot be, that error is thrown instead
    // (ChangeWaitsForKeptJournal while a journal still cannot be opened).
    Transaction startTransaction();

    // The unfinished transactions of earlier runs, newest identifier first. A damaged journal
    // (JournalDamaged) is logged and renamed aside with the suffix ".damaged" (listed in setAside(),
    // for its owner to finish the transaction from what else recorded it); one that cannot be
    // opened now for another reason (descriptors, I/O), or owned by another user, is logged and
    // left in place; the others are returned. Journals older than one left in place wait for it
    // (undone first, they would be overwritten by its undo later) and are left in place too.
    // Destroying a returned transaction rolls it back, or forward when it carries the commit mark.
    std::vector<Transaction> rollbackPending();

    // The journals the last rollbackPending set aside: the transactions that no journal of this
    // folder can finish any more.
    const std::vector<SetAsideJournal>& setAside() const noexcept { return setAside_; }
    // The journals the last rollbackPending left in place unfinished (see KeptJournal), one of another
    // user among them (its reason says how to give it back); those of running transactions are not.
    const std::vector<KeptJournal>& keptForLater() const noexcept { return kept_; }

    const std::filesystem::path& folder() const noexcept { return folder_; }

    // Every later identifier is above `id`: one that an earlier run used, as its owner's records
    // know it. Identifiers only grow, across runs too: the journals go, and a journal found later
    // must still be told older than what came since.
    void reserveAbove(std::uint64_t id);

private:
    // Runs again the journals kept by transactions that could not be finished; throws what the
    // person reads when one still cannot be. One that cannot be opened now is asked again by the
    // next start of a transaction; one found damaged refuses every later start of this run.
    void finishKeptTransactions();

    // The next identifier: above this run's and every earlier run's (kept on the folder), and
    // above every journal name of the folder.
    std::uint64_t takeIdentifier();

    std::filesystem::path folder_;
    std::mutex idLock_;  // guards next_ and seeded_, the only members used from several threads
    std::uint64_t next_ = 1;
    bool seeded_ = false;
    std::shared_ptr<ActorTable> actors_;  // replaced only while no transaction starts
    FailureReporter reporter_;
    std::vector<SetAsideJournal> setAside_;
    std::vector<KeptJournal> kept_;
    KeptJournalFinisher finisher_;  // set, like the namer, while no transaction starts
    ChangeNamer namer_;
    std::mutex lostLock_;
    std::string lost_;  // why no transaction starts any more, once a kept journal was found damaged
};

}  // namespace bw::bm::transactional
