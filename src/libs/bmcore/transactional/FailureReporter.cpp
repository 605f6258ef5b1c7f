/*
 * Words the failures of transactions that could not be finished, and keeps the two places where
 * such a failure is remembered. Scopes on one thread form a chain through a thread-local pointer,
 * which needs no lock. The folders whose journals stayed are one set for the whole process, behind
 * a mutex: a transaction adds its folder, and the next taker removes it again. The default
 * reporter ends the process from the main loop.
 */
#include "bmcore/transactional/FailureReporter.h"

#include "bmcore/logging/Log.h"
#include "common/ExceptionText.h"
#include "common/FormatException.h"
#include "common/UiFriendlyException.h"
#include "winsupport/WinRunLoop.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <set>
#include <utility>

namespace bw::bm::transactional {

std::string failureReportText(const std::exception_ptr& error) {
    try {
        // Rethrowing gives access to the type inside the pointer, so `error` must not be null.
        // Handlers are tried in order, which is why the most specific one stands first.
        std::rethrow_exception(error);
    } catch (const utils::UiFriendlyException& e) {
        return utils::formatUiFriendlyException(e);
    } catch (const std::exception& e) {
        return utils::formatException(e);
    } catch (...) {
        return "An error occurred in Brindle Manager (tray agent): unknown error";
    }
}

FailureReporter defaultFailureReporter() {
    return [](const std::string& text) {
        const bool posted = BW::Winsupport::WinRunLoop::postToMain([text] {
            // The user is told, and the program ends: carrying on could build on a half-undone
            // transaction. The journal stays for the recovery at the next start.
            LOG(error) << "[transactional] A transaction could not be finished: " << text;
            std::cerr << "Brindle Manager: " << text << std::endl;
            // quick_exit runs no static destructors and no atexit handlers, so buffered C output
            // is written out here.
            std::fflush(nullptr);
            std::quick_exit(1);
        });
        if (!posted) {
            LOG(error) << "[transactional] A transaction could not be finished and no main loop can "
                          "report it: "
                       << text;
        }
    };
}

namespace {

thread_local UnfinishedTransactions* unfinishedTransactionsInnermost = nullptr;

// The journal folders in which a transaction of this process kept its journal.
struct UnfinishedTransactionFolders {
    std::mutex lock;
    std::set<std::filesystem::path> folders;
};

// Built on first use, and by one thread even when several arrive together.
UnfinishedTransactionFolders& unfinishedTransactionFolders() {
    static UnfinishedTransactionFolders folders;
    return folders;
}

}  // namespace

bool failedForLackOfSpace(const std::string& text) {
    // The search is case-sensitive, hence both "disk full" and "Disk full".
    for (const char* sign : {"disk is full", "No space left on device", "disk full", "Disk full"})
        if (text.find(sign) != std::string::npos) return true;
    return false;
}

// The previous innermost scope is remembered and put back by the destructor, so scopes must end in
// reverse order on the thread that made them, as local variables do.
UnfinishedTransactions::UnfinishedTransactions() noexcept : outer_(unfinishedTransactionsInnermost) {
    unfinishedTransactionsInnermost = this;
}

UnfinishedTransactions::~UnfinishedTransactions() { unfinishedTransactionsInnermost = outer_; }

UnfinishedTransactions* UnfinishedTransactions::current() noexcept { return unfinishedTransactionsInnermost; }

void UnfinishedTransactions::add(std::exception_ptr failure) { failures_.push_back(std::move(failure)); }

void noteUnfinishedTransaction(const std::filesystem::path& journalFolder) noexcept {
    try {
        UnfinishedTransactionFolders& kept = unfinishedTransactionFolders();
        std::lock_guard guard(kept.lock);
        // Normalising makes "/a/./b" and "/a/b" one key; links are not resolved. Several failures
        // in one folder leave a single entry.
        kept.folders.insert(journalFolder.lexically_normal());
    } catch (...) {
        // Without the note the journal is finished at the next start.
    }
}

bool takeUnfinishedTransactionNotice(const std::filesystem::path& journalFolder) noexcept {
    try {
        UnfinishedTransactionFolders& kept = unfinishedTransactionFolders();
        std::lock_guard guard(kept.lock);
        // Test and removal are one step under the lock, so of two threads asking at once one gets
        // true.
        return kept.folders.erase(journalFolder.lexically_normal()) != 0;
    } catch (...) {
        return false;
    }
}

std::string unfinishedChangeText(const std::vector<std::exception_ptr>& failures) {
    std::string causes;
    for (const std::exception_ptr& failure : failures) {
        if (!causes.empty()) causes += "; ";
        causes += utils::describeException(failure);
    }
    std::string text =
        "The change could not be undone or completed, so the plug-in's folder may be incomplete (" + causes + "). ";
    // The joined causes are searched, so one full disk among several failures is enough to advise
    // freeing space.
    text += failedForLackOfSpace(causes) ? "Free some disk space, then try again" : "Try again";
    text += ": Brindle Manager finishes the change before the next change of plug-ins, and at its next start.";
    return text;
}

}  // namespace bw::bm::transactional
