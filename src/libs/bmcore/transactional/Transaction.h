#pragma once
// One unit of work whose file changes and actor work all stay or are all undone, also after a
// crash. Destroying a transaction that was not committed rolls it back; one whose commit mark is
// written is rolled forward instead. Used by one thread at a time; it has no lock.
#include "bmcore/transactional/Actor.h"
#include "bmcore/transactional/FailureReporter.h"
#include "bmcore/transactional/FileRoots.h"
#include "bmcore/transactional/Journal.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace bw::bm::zep {
class DeploymentActor;
}

namespace bw::bm::transactional {

// The walks a transaction runs over its journal, for owners of a journal of their own. Commit:
// every record, newest first. Undo: newest first from below what an earlier walk undid, each
// step marked undone once its change is on disk, so that a walk cut short can run again.
void walkRecordsNewestFirst(const Journal& journal, IRecordVisitor& visitor);
// Beneath the journal's recorded roots (Journal::recordedRoots), anywhere when it names none.
void undoPendingRecords(Journal& journal, IRecordVisitor& visitor);
// Makes every change the records name durable (the folders they touched and the journal's own are
// synced), then writes the commit mark; nothing when the mark is already there. Once marked, a
// crash rolls the transaction forward instead of back.
void markCommitted(Journal& journal);
void undoPendingRecords(Journal& journal, IRecordVisitor& visitor, const FileRoots& roots);
// Inside a catch: a step refused because its path is reached through a symbolic link (a folder
// swapped for one after the journal was written) is noted in the journal (Journal::recordLinkMet)
// and becomes an error that says how to mend it; anything else goes on as it is.
[[noreturn]] void rethrowWithLinkMending(Journal& journal);
// The folders whose entries `record` changed, to be synced before a step is marked done: each
// named path's parent ("." for a bare name), and those of temporary files when `withTemporaries`
// (the commit mark waits for them; an undo step leaves them to the roots they lie in).
std::vector<std::filesystem::path> changedFolders(const Record& record, bool withTemporaries);

class Transaction {
public:
    // An empty reporter means defaultFailureReporter().
    Transaction(std::uint64_t id, Journal journal, std::shared_ptr<ActorTable> actors, FailureReporter reporter = {});
    Transaction(Transaction&& other) noexcept;
    // Finishes this transaction as its destructor would, then takes the other's place.
    Transaction& operator=(Transaction&& other) noexcept;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();

    std::uint64_t id() const noexcept { return id_; }

    // The named actor; the first delegation of a name journals it and then starts the actor.
    std::shared_ptr<Actor> delegate(const std::string& actorName);

    template <class T>
    std::shared_ptr<T> delegateAs(const std::string& actorName) {
        return std::dynamic_pointer_cast<T>(delegate(actorName));
    }

    // The actor "zep_deployment"; std::logic_error when it is of another type. Defined beside the
    // actor (bm_zep_deployment), so that this library needs nothing of the package code.
    std::shared_ptr<zep::DeploymentActor> getDeploymentActor();

    // Writes the commit mark (after the changes already made are synced to disk), then runs the
    // commit walk newest first. When a step throws, the exception reaches the caller and the
    // transaction is rolled forward, never back; calling commit again retries the walk.
    void commit();

    bool committed() const noexcept { return committed_; }
    Journal& journal() noexcept { return journal_; }
    const Journal& journal() const noexcept { return journal_; }

private:
    void finish() noexcept;
    void commitWalk();
    void rollbackWalk();

    std::uint64_t id_ = 0;
    Journal journal_;
    std::shared_ptr<ActorTable> actors_;
    std::set<std::string> delegations_;
    bool committed_ = false;
    FailureReporter reporter_;
};

}  // namespace bw::bm::transactional
