#include "install/zep/ZEPWrapper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "bmcore/config/StandardFolders.h"
#include "bmcore/logging/Log.h"
#include "bmcore/sqlite/SetAside.h"
#include "bmcore/transactional/Coordinator.h"
#include "bmcore/transactional/Journal.h"
#include "bmcore/transactional/StepHook.h"
#include "bmcore/zep/store/AsyncId.h"
#include "common/QuotedPath.h"
#include "common/UniqueFd.h"
#include "install/zep/RolledBackTransactions.h"
#include "platform/FsIdentity.h"
#include "platform/KnownFolders.h"
#include "platform/Sid.h"

namespace bw::bm::install {

namespace fs = std::filesystem;

namespace {

// A folder of the service's that only root may enter: made when missing, refused when it is a link,
// not a folder or not the process's own.
void ensureZepPrivateFolder(const fs::path& folder) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::system_error(errno, std::generic_category(), "Cannot create " + folder.string());
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0)
        throw std::system_error(errno, std::generic_category(), "Cannot inspect " + folder.string());
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        throw std::runtime_error("The service's transaction folder is not its own: " + folder.string());
    if ((st.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0)
        throw std::system_error(errno, std::generic_category(), "Cannot protect " + folder.string());
}

std::string zepJournalName(std::uint64_t transactionId) { return std::to_string(transactionId); }

// Forgets an earlier transaction of this number that the service rolled back on its own: the number
// was used again (numbers start again with each run of the client), so that record no longer answers.
void forgetRolledBackOnItsOwn(const fs::path& list, std::uint64_t transactionId) {
    try {
        RolledBackTransactions(list).remove(transactionId);
    } catch (const std::exception& e) {
        LOG(warning) << "[zep.deploy] Cannot update " << list.string() << ": " << e.what();
    }
}

// Thrown through the bundle deployment at the step where its client was found gone.
class ExecutionStopped : public std::runtime_error {
public:
    ExecutionStopped() : std::runtime_error("The client has gone.") {}
};

}  // namespace

ZEPWrapper::ZEPWrapper(boost::property_tree::ptree configuration, std::string targetUserSid, Caller caller)
        : configuration_(std::move(configuration)), targetUserSid_(std::move(targetUserSid)), caller_(caller) {
    const auto sid = platform::Sid::parse(targetUserSid_);
    if (!sid || sid->uid() != caller_.uid)
        throw std::invalid_argument("The target user is not the caller: " + targetUserSid_);
}

fs::path ZEPWrapper::rootDirectory() const {
    return fs::path(configuration_.get<std::string>("deployment.prefix")) / "service_transactions" /
           std::to_string(caller_.uid);
}

fs::path ZEPWrapper::markerDirectory() const {
    return fs::path(configuration_.get<std::string>("zep.root_dir")) / "service_transactions";
}

std::vector<fs::path> ZEPWrapper::allowedRoots() {
    return {platform::knownFolderPath(platform::KnownFolder::ProgramFiles)};
}

std::vector<fs::path> ZEPWrapper::excludedFolders() {
    // The system's own program, its service's folders and where the service parks moved files: a
    // plan that wrote there could run code as root at the next start, or undo root's own records.
    std::vector<fs::path> folders{platform::knownFolderPath(platform::KnownFolder::ProgramFiles) / "Brindle Works",
                                  defaultDeploymentFolder()};
    const auto roots = zep::BundleDeploymentImpl::confinedRoots(allowedRoots());
    for (const fs::path& folder : roots->folders()) {
        bool allowed = false;
        for (const fs::path& root : allowedRoots()) allowed = allowed || folder == root.lexically_normal();
        if (!allowed) folders.push_back(folder);
    }
    return folders;
}

zep::BundleDeploymentImpl::SourceIdentity ZEPWrapper::sourceIdentity() const { return {caller_.uid, caller_.gid}; }

zep::Emitter ZEPWrapper::makeEmitter(const ZEPProgress& progress, bool stoppable) const {
    auto source = std::make_shared<zep::EventSource>(zep::makeAsyncId(0), "");
    std::function<bool()> stop = stoppable ? stopRequested_ : std::function<bool()>();
    // A report carries one number and the client takes it out of 100: each step's count goes as its
    // percentage (a step with nothing to do is done), and only when it changed.
    auto last = std::make_shared<std::pair<std::string, std::uint64_t>>(std::string(), ~std::uint64_t{0});
    return zep::Emitter(std::move(source), [progress, last, stoppable, stop](const zep::Event<zep::Progress>& event) {
        if (stop && stop()) throw ExecutionStopped();
        if (!progress) return true;
        const zep::Progress& value = event.value;
        const std::uint64_t percent =
            value.total <= 0 || value.current >= value.total
                ? 100
                : static_cast<std::uint64_t>(100.0 * static_cast<double>(std::max<std::int64_t>(value.current, 0)) /
                                             static_cast<double>(value.total));
        if (last->first == value.step && last->second == percent) return true;
        *last = {value.step, percent};
        if (!progress(deployment2::ReportKind::Bundle, percent, value.step) && stoppable) throw ExecutionStopped();
        return true;
    });
}

transactional::Journal ZEPWrapper::begin(std::uint64_t transactionId) {
    const fs::path journals = rootDirectory();
    // The service's own folder, normally made by the mandatory set-up.
    fs::create_directories(journals.parent_path().parent_path());
    ensureZepPrivateFolder(journals.parent_path());
    ensureZepPrivateFolder(journals);
    {
        // The marker is the user's, in the user's folder.
        const platform::ScopedFsIdentity asCaller(caller_.uid, caller_.gid);
        const fs::path markers = markerDirectory();
        std::error_code ignored;
        fs::create_directories(markers.parent_path(), ignored);
        // The user's own list of open transactions: nobody else reads it.
        if (::mkdir(markers.c_str(), 0700) != 0 && errno == EEXIST) ::chmod(markers.c_str(), 0700);
        const fs::path marker = markers / zepJournalName(transactionId);
        const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            throw std::system_error(errno, std::generic_category(),
                                    "Cannot mark the transaction in " + markers.string());
        ::close(fd);
    }
    // The transaction's number is the client's: a log left of an earlier journal of it must not block it.
    transactional::setLeftoverSideFilesAside(journals / zepJournalName(transactionId));
    transactional::Journal journal(zepJournalName(transactionId), journals);
    forgetRolledBackOnItsOwn(rolledBackList(false), transactionId);
    return journal;
}

std::pair<zep::Manifest, fs::path> ZEPWrapper::createArchive(std::uint64_t transactionId,
                                                             const zep::InstallationEnvironment& environment,
                                                             const zep::ManifestSourceEntries& files,
                                                             const ZEPProgress& progress) {
    const fs::path temp(configuration_.get<std::string>("zep.temp_dir"));
    zep::BundleDeploymentImpl impl(begin(transactionId), makeEmitter(progress), targetUserSid_);
    impl.setSourceIdentity(sourceIdentity());
    return impl.createArchive(environment, files, temp);
}

zep::Manifest ZEPWrapper::createManifest(std::uint64_t transactionId, const zep::InstallationEnvironment& environment,
                                         const zep::ManifestSourceEntries& files, const ZEPProgress& progress) {
    zep::BundleDeploymentImpl impl(begin(transactionId), makeEmitter(progress), targetUserSid_);
    impl.setSourceIdentity(sourceIdentity());
    return impl.createManifest(environment, files);
}

std::vector<fs::path> ZEPWrapper::execute(std::uint64_t transactionId, const zep::DeploymentPlan& plan,
                                          const ZEPProgress& progress) {
    zep::BundleDeploymentImpl::ExecuteOptions options;
    options.allowedRoots = allowedRoots();
    options.excludedFolders = excludedFolders();
    // A refused plan leaves no journal and no marker behind.
    zep::checkDeploymentDestinations(plan, *options.allowedRoots, options.excludedFolders);
    try {
        zep::BundleDeploymentImpl impl(begin(transactionId), makeEmitter(progress, true), targetUserSid_);
        impl.setSourceIdentity(sourceIdentity());
        impl.setFileRoots(zep::BundleDeploymentImpl::confinedRoots(allowedRoots()));
        return impl.execute(plan, options);
    } catch (const ExecutionStopped&) {
        // Nobody will commit or roll back what was written: undone now, not at the client's next
        // start, so that no host application finds files that were never committed.
        const bool stopping = stopCause_ && stopCause_() == StopCause::ServiceStopping;
        LOG(warning) << "[zep.deploy] Transaction " << transactionId << " was stopped during its execution ("
                     << (stopping ? "the service is stopping" : "its client has gone") << "); it is rolled back.";
        rollBackOnItsOwn(transactionId, stopping ? "it was stopping" : "its client had gone");
        throw std::runtime_error(std::string(stopping ? "The service is stopping" : "The client has gone") +
                                 ": transaction " + std::to_string(transactionId) + " was stopped and rolled back.");
    }
}

fs::path ZEPWrapper::rolledBackList(bool create) const {
    const fs::path folder = fs::path(configuration_.get<std::string>("deployment.prefix")) / "service_rolled_back";
    if (create) {
        fs::create_directories(folder.parent_path());
        ensureZepPrivateFolder(folder);
    }
    return folder / std::to_string(caller_.uid);
}

std::optional<std::string> ZEPWrapper::rolledBackCause(std::uint64_t transactionId) const {
    return RolledBackTransactions(rolledBackList(false)).find(transactionId);
}

void ZEPWrapper::rollBackOnItsOwn(std::uint64_t transactionId, const std::string& cause) {
    bool recorded = false;
    try {
        RolledBackTransactions(rolledBackList(true)).add(transactionId, cause);
        recorded = true;
    } catch (const std::exception& e) {
        // The rollback matters more. Without the record the caller's marker stays, so that the
        // client's later rollback is answered "not known" (its folders decide) rather than refused,
        // and never as undone exactly: nothing here can tell it how this one ended.
        LOG(error) << "[zep.deploy] Cannot record that transaction " << transactionId
                   << " is rolled back by the service: " << e.what();
    }
    finish(transactionId, false, {}, !recorded);
}

void ZEPWrapper::removeMarker(std::uint64_t transactionId) const {
    const platform::ScopedFsIdentity asCaller(caller_.uid, caller_.gid);
    const fs::path marker = markerDirectory() / zepJournalName(transactionId);
    if (::unlink(marker.c_str()) != 0 && errno != ENOENT)
        LOG(warning) << "Cannot remove the transaction's marker " << marker.string() << ": " << std::strerror(errno);
}

ZEPWrapper::RollbackOutcome ZEPWrapper::finishWithoutJournal(std::uint64_t transactionId, bool keep) {
    const std::string number = std::to_string(transactionId);
    if (const std::optional<std::string> failure =
            RolledBackTransactions(rolledBackList(false)).failure(transactionId)) {
        if (keep) throw std::runtime_error(*failure);
        // Told to the client's rollback, which then lets the folder decide: nothing is left to ask.
        removeMarker(transactionId);
        throw RolledBackInPart(*failure);
    }
    bool marked = false;
    {
        const platform::ScopedFsIdentity asCaller(caller_.uid, caller_.gid);
        std::error_code ec;
        marked = fs::is_regular_file(fs::symlink_status(markerDirectory() / zepJournalName(transactionId), ec));
    }
    const std::optional<std::string> cause = rolledBackCause(transactionId);
    if (cause && keep) {
        // A marker stays: the client's rollback learns from it how the service's own one ended.
        throw std::runtime_error("Transaction " + number + " cannot be committed: the service rolled it back when " +
                                 *cause + ".");
    }
    if (cause && !marked) {
        LOG(info) << "[zep.deploy] Transaction " << transactionId << " was rolled back already (" << *cause << ").";
        return RollbackOutcome::RolledBackAlready;
    }
    if (!keep && marked) {
        // The marker outlived the journal and no record says how that ended: its journal was never
        // made, or the service ended before the marker went, or its own rollback could not record
        // its end (a full disk): nothing is left to undo, and only the folders can tell which side
        // the files are on. What replaces the marker is recorded before it goes.
        std::string text =
            "The service's journal of transaction " + number + " is gone and no record says how " +
            (cause ? "the rollback it began on its own when " + *cause + " ended" : std::string("it ended")) +
            ": the files it changed may be neither as before nor as after.";
        LOG(warning) << "[zep.deploy] " << text;
        try {
            RolledBackTransactions(rolledBackList(true)).addFailure(transactionId, text);
            removeMarker(transactionId);
        } catch (const std::exception& e) {
            LOG(error) << "[zep.deploy] Cannot record that the end of transaction " << transactionId
                       << " is not known; its marker stays: " << e.what();
        }
        throw RolledBackInPart(text);
    }
    if (keep && marked) {
        // A commit whose journal went and whose marker did not: the service ended in between. A
        // rollback of its own would have left its record (a marker kept without one belongs to a
        // stopped execution, which no client commits), so this is that commit, finished.
        LOG(warning) << "[zep.deploy] Transaction " << transactionId
                     << " has no journal left, only its marker; its commit was finished already.";
        removeMarker(transactionId);
        return RollbackOutcome::Committed;
    }
    throw std::runtime_error("The service has no transaction " + number + " of this user to " +
                             (keep ? "commit." : "roll back."));
}

ZEPWrapper::RollbackOutcome ZEPWrapper::finish(std::uint64_t transactionId, bool keep, const ZEPProgress& progress,
                                               bool ownUnrecorded) {
    const fs::path journal = rootDirectory() / zepJournalName(transactionId);
    const auto journalMissing = [&journal] {
        std::error_code ec;
        return fs::symlink_status(journal, ec).type() == fs::file_type::not_found;
    };
    if (journalMissing()) return finishWithoutJournal(transactionId, keep);
    {
        // A journal is made with its table, so an empty file is never one: opened, it would become
        // an empty journal, and the files it changed would stay with the rollback reported done.
        std::error_code ec;
        if (fs::is_regular_file(fs::symlink_status(journal, ec)) && fs::file_size(journal, ec) == 0 && !ec)
            setDamagedJournalAside(transactionId, journal, "the file is empty", ownUnrecorded);
    }
    std::optional<transactional::Journal> opened;
    try {
        opened.emplace(transactional::PendingFile{}, journal);
    } catch (const transactional::JournalInUse&) {
        // Finished by another task while it was being opened.
        if (!journalMissing()) throw;
        return finishWithoutJournal(transactionId, keep);
    } catch (const transactional::JournalDamaged& e) {
        setDamagedJournalAside(transactionId, journal, e.what(), ownUnrecorded);
    } catch (const std::exception& e) {
        // Not damage (descriptors, I/O, a full disk): journal and marker stay, so that the
        // client's next start asks for the transaction again.
        const std::string text = "The service's journal of transaction " + std::to_string(transactionId) +
                                 " cannot be opened now (" + e.what() + "); it is kept for a later try.";
        LOG(error) << "[zep.deploy] " << text;
        throw std::runtime_error(text);
    }
    bool forward = keep;
    {
        zep::BundleDeploymentImpl impl(std::move(*opened), makeEmitter(progress), targetUserSid_);
        impl.setSourceIdentity(sourceIdentity());
        // Commit and rollback act as the execution did: by descriptor, beneath the allowed folders.
        impl.setFileRoots(zep::BundleDeploymentImpl::confinedRoots(allowedRoots()));
        if (keep)
            impl.commit();
        else
            forward = impl.rollback();
    }
    // The journal is gone and the marker not yet: an end of the service here must still let the
    // client finish.
    transactional::callStepHook("disposed");
    if (!ownUnrecorded) removeMarker(transactionId);
    return forward ? RollbackOutcome::Committed : RollbackOutcome::RolledBack;
}

void ZEPWrapper::setDamagedJournalAside(std::uint64_t transactionId, const fs::path& journal, const std::string& reason,
                                        bool ownUnrecorded) {
    // Only under its lock: a task of another session may be finishing it right now. A live journal
    // is a regular file; anything else at its name (a link) is nobody's and cannot be locked.
    std::error_code statEc;
    const utils::UniqueFd lock = fs::is_regular_file(fs::symlink_status(journal, statEc))
                                     ? transactional::lockPendingJournal(journal)
                                     : utils::UniqueFd();
    const fs::path folder = transactional::deepestCommonFolder(transactional::readableFoldersOfDamagedJournal(journal));
    const std::optional<fs::path> aside = transactional::setJournalAside(journal);
    std::string text =
        "The service's journal of transaction " + std::to_string(transactionId) + " cannot be read (" + reason + ")";
    if (aside) {
        text += "; it was set aside as " + utils::quotedPath(*aside) + ".";
    } else {
        text += "; it could not be set aside.";
    }
    text += folder.empty() ? std::string(" The files it changed may be incomplete")
                           : " The folder " + utils::quotedPath(folder) + " may be incomplete";
    text += ": reinstall the plug-in that was being changed there.";
    LOG(error) << "[zep.deploy] " << text;
    bool own = ownUnrecorded;
    try {
        // The service had set out to roll it back on its own: a later rollback is told this, never
        // that it was rolled back already.
        RolledBackTransactions list(rolledBackList(own));
        own = own || list.find(transactionId) || list.failure(transactionId);
        if (own) list.addFailure(transactionId, text);
    } catch (const std::exception& e) {
        LOG(error) << "[zep.deploy] Cannot record that the rollback of transaction " << transactionId
                   << " failed: " << e.what();
    }
    // Nothing is left to finish: the client's next start must not ask again. Where the service set
    // out on its own the marker stays, so that the client's rollback asks and learns that its folder
    // may be incomplete (from the failure kept, or, unrecorded, from the marker left without a
    // journal) rather than finding nothing to undo or that it was undone.
    if (aside && !own) removeMarker(transactionId);
    throw std::runtime_error(text);
}

void ZEPWrapper::setAside(std::uint64_t transactionId) {
    const std::string number = std::to_string(transactionId);
    const fs::path journal = rootDirectory() / zepJournalName(transactionId);
    std::error_code ec;
    const fs::file_type type = fs::symlink_status(journal, ec).type();
    if (type == fs::file_type::not_found) {
        bool marked = false;
        {
            const platform::ScopedFsIdentity asCaller(caller_.uid, caller_.gid);
            marked = fs::is_regular_file(fs::symlink_status(markerDirectory() / zepJournalName(transactionId), ec));
        }
        if (!marked)
            throw std::runtime_error("The service has no transaction " + number + " of this user to set aside.");
        LOG(warning) << "[zep.deploy] Transaction " << transactionId
                     << " has no journal left to set aside, only its marker, which goes.";
        removeMarker(transactionId);
        return;
    }
    // Only under its lock: a task of another session may be finishing it right now. A live journal is
    // a regular file; anything else at its name is nobody's and cannot be locked.
    const utils::UniqueFd lock =
        type == fs::file_type::regular ? transactional::lockPendingJournal(journal) : utils::UniqueFd();
    const fs::path aside = sqlite::setDatabaseAside(journal, [&journal](int n) {
        fs::path name = journal;
        name += n == 0 ? std::string(".superseded") : ".superseded." + std::to_string(n);
        return name;
    });
    LOG(warning) << "[zep.deploy] The journal of transaction " << transactionId << " was set aside as "
                 << utils::quotedPath(aside) << " without being run: its client made a newer change since.";
    removeMarker(transactionId);
    forgetRolledBackOnItsOwn(rolledBackList(false), transactionId);
}

void ZEPWrapper::commit(std::uint64_t transactionId) {
    finish(transactionId, true, {});
    forgetRolledBackOnItsOwn(rolledBackList(false), transactionId);
}

ZEPWrapper::RollbackOutcome ZEPWrapper::rollback(std::uint64_t transactionId, const ZEPProgress& progress) {
    const RollbackOutcome outcome = finish(transactionId, false, progress);
    if (outcome != RollbackOutcome::RolledBackAlready) forgetRolledBackOnItsOwn(rolledBackList(false), transactionId);
    return outcome;
}

}  // namespace bw::bm::install
