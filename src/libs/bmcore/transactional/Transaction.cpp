#include "bmcore/transactional/Transaction.h"

#include "bmcore/logging/Log.h"
#include "bmcore/transactional/Commit.h"
#include "bmcore/transactional/FailureReporter.h"
#include "bmcore/transactional/FileSteps.h"
#include "bmcore/transactional/Rollback.h"
#include "bmcore/transactional/StepHook.h"

#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include <sys/stat.h>

namespace bw::bm::transactional {

namespace fs = std::filesystem;

namespace {

// The folders whose entries the records changed (changedFolders below).
struct ChangedFolders : IRecordVisitor {
    std::vector<fs::path> folders;
    bool withTemporaries = false;
    void add(const fs::path& p) { folders.push_back(p.parent_path().empty() ? fs::path(".") : p.parent_path()); }
    void visitRecord(const DirectoryDelete& r) override { add(r.path); }
    void visitRecord(const DirectoryNew& r) override { add(r.path); }
    void visitRecord(const FileDelete& r) override {
        add(r.path);
        add(r.tempPath);
    }
    void visitRecord(const FileTemp& r) override {
        if (withTemporaries) add(r.path);
    }
    void visitRecord(const FileNew& r) override { add(r.path); }
    void visitRecord(const Delegation&) override {}
};

}  // namespace

std::vector<fs::path> changedFolders(const Record& record, bool withTemporaries) {
    ChangedFolders changed;
    changed.withTemporaries = withTemporaries;
    record.accept(changed);
    return std::move(changed.folders);
}

void markCommitted(Journal& journal) {
    if (journal.commitMarked()) return;
    // The mark promises that every change is made; make that true on disk before writing it.
    ChangedFolders changed;
    changed.withTemporaries = true;
    for (const auto& record : journal.records()) record->accept(changed);
    changed.folders.push_back(journal.path().parent_path());
    syncFileSystems(changed.folders);
    journal.recordCommitMark();
}

Transaction::Transaction(std::uint64_t id, Journal journal, std::shared_ptr<ActorTable> actors,
                         FailureReporter reporter)
        : id_(id),
          journal_(std::move(journal)),
          actors_(std::move(actors)),
          reporter_(reporter ? std::move(reporter) : defaultFailureReporter()) {}

Transaction::Transaction(Transaction&& other) noexcept
        : id_(other.id_),
          journal_(std::move(other.journal_)),
          actors_(std::move(other.actors_)),
          delegations_(std::move(other.delegations_)),
          committed_(other.committed_),
          reporter_(std::move(other.reporter_)) {
    other.committed_ = true;
}

Transaction& Transaction::operator=(Transaction&& other) noexcept {
    if (this != &other) {
        finish();
        id_ = other.id_;
        journal_ = std::move(other.journal_);
        actors_ = std::move(other.actors_);
        delegations_ = std::move(other.delegations_);
        committed_ = other.committed_;
        reporter_ = std::move(other.reporter_);
        other.committed_ = true;
    }
    return *this;
}

Transaction::~Transaction() { finish(); }

std::shared_ptr<Actor> Transaction::delegate(const std::string& actorName) {
    std::shared_ptr<Actor> actor = loadActor(actors_.get(), actorName);
    if (!delegations_.insert(actorName).second) return actor;
    try {
        journal_.recordDelegation(Delegation{actorName});
    } catch (...) {
        // Not journaled, so not delegated: a later call tries again.
        delegations_.erase(actorName);
        throw;
    }
    actor->start(id_);
    return actor;
}

void walkRecordsNewestFirst(const Journal& journal, IRecordVisitor& visitor) {
    const auto& records = journal.records();
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        callStepHook("walk");
        (*it)->accept(visitor);
    }
    callStepHook("walked");
}

void undoPendingRecords(Journal& journal, IRecordVisitor& visitor, const FileRoots& roots) {
    // Newest first, from below what an earlier attempt already undid: once an older step has put
    // a file back, undoing a newer record of the same path again would delete the original.
    const auto& records = journal.records();
    for (std::size_t i = journal.pendingUndo(); i-- > 0;) {
        callStepHook("walk");
        records[i]->accept(visitor);
        // The progress row must not outlive a loss of power that the step's change did not.
        for (const fs::path& folder : changedFolders(*records[i], false)) {
            const std::optional<struct stat> st = entryStatus(roots, folder);
            if (st && S_ISDIR(st->st_mode)) syncFolder(roots, folder);
        }
        journal.recordUndone(i);
    }
    callStepHook("walked");
}

void undoPendingRecords(Journal& journal, IRecordVisitor& visitor) {
    const std::shared_ptr<const FileRoots> roots = journal.recordedRoots();
    undoPendingRecords(journal, visitor, roots ? *roots : *FileRoots::anywhere());
}

void rethrowWithLinkMending(Journal& journal) {
    try {
        throw;
    } catch (const fs::filesystem_error& e) {
        if (e.code() != std::errc::too_many_symbolic_link_levels) throw;
        // Only once the journal says so: the walk that ends after the mending must not be taken as
        // exact, since an empty folder in the link's place is not the one the steps were made in.
        try {
            journal.recordLinkMet(e.path1());
        } catch (const std::exception& noted) {
            LOG(error) << "[transactional] A link met by a walk could not be noted in its journal: " << noted.what();
            throw e;
        }
        // The journal stays; the walk goes on once a folder stands where the link is. An empty one
        // will do: what the walk would put back or remove there is found or made anew, and the
        // folders then tell which side the change is on.
        // Named for the person: the deepest link on the way, most likely the one put in since.
        fs::path link;
        for (fs::path at = e.path1(); link.empty() && at.has_relative_path(); at = at.parent_path()) {
            std::error_code ec;
            if (fs::is_symlink(fs::symlink_status(at, ec))) link = at;
        }
        throw std::runtime_error("Nothing was changed behind the symbolic link " +
                                 (link.empty() ? std::string() : quotedPath(link) + " ") + "on the way to " +
                                 quotedPath(e.path1()) +
                                 ". Replace the link with a folder of its name (the one that was there, or an "
                                 "empty one), then start Brindle Manager again. (" +
                                 e.what() + ")");
    }
}

void Transaction::rollbackWalk() {
    // A journal that names its folders is undone beneath them, as its steps were made, also when
    // an earlier run left it: a folder swapped for a link meanwhile leads nowhere else.
    const std::shared_ptr<const FileRoots> roots = journal_.recordedRoots();
    Rollback visitor(id_, actors_, roots);
    try {
        undoPendingRecords(journal_, visitor, roots ? *roots : *FileRoots::anywhere());
    } catch (...) {
        rethrowWithLinkMending(journal_);
    }
}

void Transaction::commitWalk() {
    Commit visitor(id_, actors_, journal_.recordedRoots());
    try {
        walkRecordsNewestFirst(journal_, visitor);
    } catch (...) {
        rethrowWithLinkMending(journal_);
    }
}

void Transaction::commit() {
    markCommitted(journal_);
    commitWalk();
    committed_ = true;
    LOG(debug) << "[transactional] Commited transaction " << id_;
}

void Transaction::finish() noexcept {
    if (!journal_.path().empty()) {
        try {
            if (!committed_) {
                if (journal_.commitMarked()) {
                    LOG(warning) << "[transactional] Rolling forward transaction " << id_;
                    commitWalk();
                    committed_ = true;
                } else {
                    LOG(warning) << "[transactional] Rolling back transaction " << id_;
                    rollbackWalk();
                }
            }
            journal_.dispose();
        } catch (...) {
            // The journal keeps its file and every record, so that the next start can try again.
            noteUnfinishedTransaction(journal_.path().parent_path());
            try {
                const std::string text = failureReportText(std::current_exception());
                LOG(error) << "[transactional] Transaction " << id_
                           << " could not be finished; its journal is kept: " << text;
                if (UnfinishedTransactions* owner = UnfinishedTransactions::current())
                    owner->add(std::current_exception());
                else if (reporter_)
                    reporter_(text);
            } catch (...) {}
        }
    }
    committed_ = true;
}

}  // namespace bw::bm::transactional
