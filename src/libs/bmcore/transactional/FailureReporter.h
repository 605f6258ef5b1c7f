#pragma once
// What happens when a transaction cannot be finished (its rollback, or its roll-forward after the
// commit mark, threw): the journal file stays for the next start and the text is reported.
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace bw::bm::transactional {

// Receives the report text. Called on the thread that destroyed the transaction; must not throw.
using FailureReporter = std::function<void(const std::string& text)>;

// The text of a failure as the top-level error display words it.
std::string failureReportText(const std::exception_ptr& error);

// The reporter used when none is injected: it queues a task to the main thread's run loop
// (WinRunLoop::postToMain) that logs the text at error, shows it on standard error and ends the
// process with exit code 1; the reporting thread does not wait. Without a main loop it only logs
// the text at error.
FailureReporter defaultFailureReporter();

// While one lives on a thread, a transaction destroyed on that thread that cannot be finished hands
// its failure here instead of to its reporter: the work that owned the transaction is still
// running and, when it fails, tells the person in its own error (unfinishedChangeText); nothing
// ends the program under it, and the journal's coordinator runs it again before its next
// transaction. Scopes nest; the innermost takes the failures.
class UnfinishedTransactions {
public:
    UnfinishedTransactions() noexcept;
    ~UnfinishedTransactions();
    UnfinishedTransactions(const UnfinishedTransactions&) = delete;
    UnfinishedTransactions& operator=(const UnfinishedTransactions&) = delete;

    // The innermost scope of this thread, or null.
    static UnfinishedTransactions* current() noexcept;

    void add(std::exception_ptr failure);
    const std::vector<std::exception_ptr>& failures() const noexcept { return failures_; }

private:
    UnfinishedTransactions* outer_;
    std::vector<std::exception_ptr> failures_;
};

// Called by a transaction whose journal was kept in `journalFolder` because it could not be finished.
void noteUnfinishedTransaction(const std::filesystem::path& journalFolder) noexcept;
// True once after a transaction of this process kept its journal in `journalFolder`: the folder's
// coordinator finishes it before new work builds on what it left.
bool takeUnfinishedTransactionNotice(const std::filesystem::path& journalFolder) noexcept;

// Whether the text of a failure says that a disk was full.
bool failedForLackOfSpace(const std::string& text);

// What the person reads when a change could not be undone or finished: the cause, and what to do
// (free space when the disk was full; try again, as the next change and the next start finish it).
std::string unfinishedChangeText(const std::vector<std::exception_ptr>& failures);

}  // namespace bw::bm::transactional
