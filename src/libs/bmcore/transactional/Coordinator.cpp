#include "bmcore/transactional/Coordinator.h"

#include "bmcore/config/StandardFolders.h"
#include "bmcore/logging/Log.h"
#include "bmcore/sqlite/SetAside.h"
#include "bmcore/transactional/FailureReporter.h"
#include "bmcore/transactional/SqliteBackend.h"
#include "bmcore/transactional/StepHook.h"
#include "common/UniqueFd.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace bw::bm::transactional {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<ActorTable> makeTable(const ActorLoaderList& loaders) {
    auto table = std::make_shared<ActorTable>();
    for (const auto& [name, loader] : loaders) table->insert_or_assign(name, loader);
    return table;
}

// The attribute of the journal folder that holds the highest identifier handed out.
constexpr const char* kLastIdentifier = "user.bm.last-transaction";

// An optional + or -, then only decimal digits, fitting 64 bits; a - negates modulo 2^64.
std::optional<std::uint64_t> parseIdentifier(const std::string& name) {
    std::size_t i = 0;
    bool negative = false;
    if (i < name.size() && (name[i] == '+' || name[i] == '-')) {
        negative = name[i] == '-';
        ++i;
    }
    if (i == name.size()) return std::nullopt;
    std::uint64_t value = 0;
    for (; i < name.size(); ++i) {
        const char c = name[i];
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return negative ? (~value + 1) : value;
}

// Why a journal of another user is not opened, and how its owner is given back.
std::string journalOwnerText(uid_t uid, const fs::path& file) {
    const auto nameOf = [](uid_t id) {
        const struct passwd* entry = ::getpwuid(id);
        return entry != nullptr && entry->pw_name != nullptr ? std::string(entry->pw_name) : std::to_string(id);
    };
    const std::string self = nameOf(::geteuid());
    return "it belongs to user " + nameOf(uid) + ", not to this user (" + self + "); give it back with: sudo chown " +
           self + " " + quotedPath(file);
}

// The advice for a journal of another user: its owner given back.
std::string journalOwnerMend(const fs::path& file) {
    return "Give the journal " + quotedPath(file) + " back to this user (as said above)";
}

// The advice for a journal that its modes keep this user from reading or writing; empty for any
// other cause.
std::string journalAccessMend(const std::exception& e, const fs::path& file) {
    const auto* error = dynamic_cast<const fs::filesystem_error*>(&e);
    if (error == nullptr ||
        (error->code() != std::errc::permission_denied && error->code() != std::errc::operation_not_permitted))
        return {};
    return "Give this user read and write access to the journal " + quotedPath(file) + " (chmod u+rw " +
           quotedPath(file) + ")";
}

}  // namespace

std::optional<fs::path> setJournalAside(const fs::path& file) {
    try {
        const fs::path aside = sqlite::setDatabaseAside(file, [&file](int n) {
            fs::path name = file;
            name += n == 0 ? std::string(".damaged") : ".damaged." + std::to_string(n);
            return name;
        });
        LOG(error) << "[transactional] The journal " << quotedPath(file) << " was set aside as " << quotedPath(aside)
                   << ".";
        return aside;
    } catch (const std::exception& e) {
        LOG(error) << "[transactional] Could not set the journal " << quotedPath(file) << " aside: " << e.what();
        return std::nullopt;
    }
}

void setLeftoverSideFilesAside(const fs::path& file) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) == 0 || errno != ENOENT || !sqlite::databaseNameTaken(file)) return;
    LOG(error) << "[transactional] SQLite's side files of the journal " << quotedPath(file)
               << " were left without it; they are set aside before a new journal takes the name.";
    setJournalAside(file);
}

Coordinator::Coordinator(fs::path folder, const ActorLoaderList& loaders, FailureReporter reporter)
        : folder_(std::move(folder)),
          actors_(makeTable(loaders)),
          reporter_(reporter ? std::move(reporter) : defaultFailureReporter()) {
    preparePrivateFolder(folder_);
}

void Coordinator::reserveAbove(std::uint64_t id) {
    std::lock_guard guard(idLock_);
    next_ = std::max(next_, id + 1);
}

std::uint64_t Coordinator::takeIdentifier() {
    std::lock_guard guard(idLock_);
    if (!seeded_) {
        // Journals of earlier runs, set aside ones too ("7.damaged"), name identifiers used before.
        std::error_code ec;
        for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            const std::string digits = name.substr(0, name.find('.'));
            if (digits.empty() || digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string::npos)
                continue;
            next_ = std::max<std::uint64_t>(next_, std::stoull(digits) + 1);
        }
        seeded_ = true;
    }
    // Kept on the folder itself, so that no file of its own lies among the journals; other processes
    // of this user take identifiers from the same folder: read and raised under its lock. Where the
    // volume keeps no attributes, journal names and the owner's records (reserveAbove) still tell.
    const utils::UniqueFd fd(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd || ::flock(fd.get(), LOCK_EX) != 0) {
        LOG(warning) << "[transactional] The highest transaction identifier cannot be kept on " << quotedPath(folder_)
                     << ": " << std::system_category().message(errno);
        return next_++;
    }
    char text[32] = {};
    const ssize_t read = ::fgetxattr(fd.get(), kLastIdentifier, text, sizeof text - 1);
    std::uint64_t last = 0;
    for (ssize_t i = 0; i < read && i < 18 && text[i] >= '0' && text[i] <= '9'; ++i) last = last * 10 + (text[i] - '0');
    const std::uint64_t id = std::max(next_, last + 1);
    const std::string written = std::to_string(id);
    if (::fsetxattr(fd.get(), kLastIdentifier, written.data(), written.size(), 0) != 0 || ::fsync(fd.get()) != 0)
        LOG(debug) << "[transactional] The highest transaction identifier cannot be kept on " << quotedPath(folder_)
                   << ": " << std::system_category().message(errno);
    next_ = id + 1;
    return id;
}

void Coordinator::setActorLoaders(const ActorLoaderList& loaders) { actors_ = makeTable(loaders); }

void Coordinator::clearActorLoaders() { actors_.reset(); }

Transaction Coordinator::startTransaction() {
    auto actors = actors_;
    if (!actors || actors->empty()) throw std::runtime_error("Not actors available for transaction");
    // A transaction that could not be undone, or a journal that could not be opened at start,
    // kept its journal: it is finished first, so that new work does not build on the half-undone
    // change, nor is overwritten by its undo later.
    if (takeUnfinishedTransactionNotice(folder_)) {
        try {
            finishKeptTransactions();
        } catch (...) {
            // Whatever stopped it (no descriptor left to read the folder), the kept journals are
            // still there: the next change asks again instead of starting over them.
            noteUnfinishedTransaction(folder_);
            throw;
        }
    }
    {
        // A kept journal found damaged meanwhile can no longer finish its change; only the
        // recovery at the next start can, from what else recorded it.
        std::lock_guard guard(lostLock_);
        if (!lost_.empty()) throw std::runtime_error(lost_);
    }
    for (;;) {
        const std::uint64_t id = takeIdentifier();
        const std::string name = std::to_string(id);
        // A journal of an earlier run keeps its name until it is recovered.
        if (sqlite::databaseNameTaken(folder_ / name)) {
            LOG(debug) << "[transactional] Journal " << name << " is still in use; the next identifier is taken.";
            continue;
        }
        // Another process may take the same name at the same moment; the journal is created
        // exclusively, and the loser moves on to the next identifier.
        LOG(debug) << "[transactional] Starting transaction " << id;
        std::optional<Journal> journal;
        try {
            journal.emplace(name, folder_);
        } catch (const JournalNameTaken&) {
            LOG(debug) << "[transactional] Journal " << name << " was just taken; the next identifier is taken.";
            continue;
        }
        return Transaction(id, std::move(*journal), std::move(actors), reporter_);
    }
}

void Coordinator::finishKeptTransactions() {
    UnfinishedTransactions unfinished;
    std::vector<std::exception_ptr> thrown;
    bool waiting = false;
    for (Transaction& kept : rollbackPending()) {
        if (waiting) {
            // Older than one that could not be finished: finished now, it would be overwritten by
            // that one's undo later. Closed unfinished, its journal stays for the next attempt.
            LOG(warning) << "[transactional] Transaction " << kept.id()
                         << " waits for a newer one that could not be finished.";
            const Journal closed = std::move(kept.journal());
            continue;
        }
        LOG(info) << "[transactional] Finishing transaction " << kept.id() << ", which could not be finished before.";
        const std::size_t failedBefore = unfinished.failures().size();
        try {
            if (finisher_) {
                finisher_(std::move(kept));
            } else {
                const Transaction finishing = std::move(kept);
            }
        } catch (...) {
            noteUnfinishedTransaction(folder_);
            thrown.push_back(std::current_exception());
        }
        waiting = !thrown.empty() || unfinished.failures().size() != failedBefore;
    }
    std::vector<std::exception_ptr> failures = unfinished.failures();
    if (!kept_.empty()) {
        // Left in place (older ones wait for it): not finished, so asked again before the next change.
        std::string text = "Plug-ins cannot be changed now: ";
        std::string mend = "Free some disk space or close other programs";
        for (std::size_t i = 0; i < kept_.size(); ++i) {
            if (!kept_[i].mend.empty()) mend = kept_[i].mend;
            const KeptJournal& journal = kept_[i];
            std::string named = namer_ ? namer_(journal.id) : std::string();
            if (i != 0) text += "; and ";
            text += "an earlier change of " + (named.empty() ? std::string("plug-ins") : named) + " (transaction " +
                    std::to_string(journal.id) + ") was interrupted, and its journal " + quotedPath(journal.file) +
                    " cannot be opened now (" + journal.reason + ")";
        }
        text +=
            ". It is finished before any other change, which it would otherwise overwrite; until then the plug-in "
            "folder it was changing may be incomplete. " +
            mend + ", then try again; Brindle Manager also tries at its next start.";
        LOG(error) << "[transactional] " << text;
        throw ChangeWaitsForKeptJournal(text, kept_);
    }
    if (!setAside_.empty()) {
        std::string text = "A change of plug-ins could not be undone, and its journal cannot be read now";
        for (const SetAsideJournal& journal : setAside_)
            text += " (transaction " + std::to_string(journal.id) + ": " + journal.reason + "; it was set aside as " +
                    quotedPath(journal.aside) + ")";
        text +=
            ". The plug-in folder it was changing may be incomplete: start Brindle Manager again, which finishes "
            "the change from what else recorded it, before changing plug-ins.";
        LOG(error) << "[transactional] " << text;
        std::lock_guard guard(lostLock_);
        lost_ = text;
        throw std::runtime_error(text);
    }
    // The finisher's own words say what to do; failures that reached no finisher are worded here.
    if (!thrown.empty() && failures.empty()) std::rethrow_exception(thrown.front());
    failures.insert(failures.end(), thrown.begin(), thrown.end());
    if (!failures.empty()) throw std::runtime_error(unfinishedChangeText(failures));
}

namespace {

constexpr const char* kDraftSideSuffixes[] = {"-journal", "-wal", "-shm"};

// A journal's draft name is left behind when its process died between making the file and naming
// it. It holds no record; one that nobody has locked is removed, with the side files SQLite made
// for it while its empty store was written.
void removeAbandonedDraft(const fs::path& draft) {
    const std::string text = draft.native();
    for (const char* suffix : kDraftSideSuffixes) {
        const std::string_view side(suffix);
        if (text.size() > side.size() && text.compare(text.size() - side.size(), side.size(), side) == 0) {
            // A side file goes with its draft, or alone once the draft is gone: a live draft's
            // process holds the draft's lock, not its side files'.
            const std::string base = text.substr(0, text.size() - side.size());
            struct stat st {};
            if (::lstat(base.c_str(), &st) != 0 && errno == ENOENT) ::unlink(text.c_str());
            return;
        }
    }
    utils::UniqueFd fd(::open(draft.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return;
    struct stat locked {
    }, named{};
    if (::fstat(fd.get(), &locked) != 0 || ::lstat(draft.c_str(), &named) != 0 || locked.st_dev != named.st_dev ||
        locked.st_ino != named.st_ino || !S_ISREG(named.st_mode))
        return;
    for (const char* suffix : kDraftSideSuffixes) ::unlink((text + suffix).c_str());
    if (::unlink(draft.c_str()) == 0)
        LOG(debug) << "[transactional] Removed an abandoned journal draft " << quotedPath(draft) << ".";
}

}  // namespace

void removeAbandonedJournalDrafts(const fs::path& folder) {
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename().native().rfind(".new-journal-", 0) == 0) removeAbandonedDraft(entry.path());
    }
}

std::vector<Transaction> Coordinator::rollbackPending() {
    auto actors = actors_;
    if (!actors || actors->empty()) throw std::runtime_error("Not actors available for transaction");

    setAside_.clear();
    kept_.clear();
    std::vector<std::pair<std::uint64_t, fs::path>> found;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder_)) {
        const std::string name = entry.path().filename().string();
        if (auto id = parseIdentifier(name))
            found.emplace_back(*id, entry.path());
        else if (name.rfind(".new-journal-", 0) == 0)
            removeAbandonedDraft(entry.path());
    }
    // Newest first: a later transaction may depend on what an earlier one left.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });

    std::vector<Transaction> pending;
    pending.reserve(found.size());
    for (const auto& [id, file] : found) {
        callStepHook("recover");
        // Undoing a journal that another user placed here would let them steer what this user's
        // program deletes or moves back; it stays where it is for its owner to deal with.
        // Kept all the same: the change it records is neither finished nor undone, and a newer change
        // made now would be overwritten by its undo once its owner gives it back.
        struct stat owner {};
        if (::lstat(file.c_str(), &owner) == 0 && owner.st_uid != ::geteuid()) {
            const std::string reason = journalOwnerText(owner.st_uid, file);
            LOG(warning) << "[transactional] The journal " << quotedPath(file) << " " << reason
                         << "; it is left alone and kept.";
            if (kept_.empty()) kept_.push_back({id, file, reason, journalOwnerMend(file)});
            continue;
        }
        if (!kept_.empty()) {
            // Older than a journal kept for later: undone before it, this one would bring back a
            // state that the newer one's undo then overwrites with its own, so it waits as well.
            LOG(warning) << "[transactional] The journal " << quotedPath(file) << " waits for transaction "
                         << kept_.front().id << ", which is newer and cannot be finished now.";
            continue;
        }
        try {
            pending.emplace_back(id, Journal(PendingFile{}, file), actors, reporter_);
        } catch (const JournalInUse& e) {
            // A live transaction's journal: undoing it would undo changes its process then commits.
            LOG(debug) << "[transactional] " << e.what() << " It is left alone.";
        } catch (const JournalDamaged& e) {
            // Set aside under its lock only: once the failed attempt let go of it, another process
            // may have finished it, and a new journal may have taken its name.
            utils::UniqueFd lock;
            try {
                lock = lockPendingJournal(file);
            } catch (const JournalInUse& inUse) {
                LOG(debug) << "[transactional] " << inUse.what() << " It is left alone.";
                continue;
            } catch (const std::exception&) {}
            LOG(error) << "[transactional] The journal " << quotedPath(file) << " cannot be read: " << e.what();
            if (auto aside = setJournalAside(file))
                setAside_.push_back({id, std::move(*aside), e.what()});
            else
                kept_.push_back({id, file, std::string(e.what()) + "; it could not be set aside", ""});
        } catch (const std::exception& e) {
            // Not damage (descriptors, I/O, a full disk): the journal may well be sound, and only it
            // can finish its transaction. It stays, its name taken, for the next start.
            LOG(error) << "[transactional] The journal " << quotedPath(file) << " cannot be opened now: " << e.what()
                       << " It is left in place for the next start.";
            kept_.push_back({id, file, e.what(), journalAccessMend(e, file)});
        }
    }
    // The next start of a transaction tries the kept ones again, and waits for them.
    if (!kept_.empty()) noteUnfinishedTransaction(folder_);
    return pending;
}

}  // namespace bw::bm::transactional
