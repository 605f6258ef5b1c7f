#pragma once
// The deployment service's side of a bundle deployment: each call runs the same bundle deployment as
// the core program against a journal per transaction, kept in the service's own folder (one folder
// per user, root-only) so that no user can plant a journal for root to replay. The core program's
// recovery finds the transaction by an empty marker in its own `zep.root_dir`.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "bmcore/transactional/Journal.h"
#include "bmcore/zep/deploy/BundleDeploymentImpl.h"
#include "bmcore/zep/deploy/DeploymentPlan.h"
#include "bmcore/zep/model/InstallationEnvironment.h"
#include "bmcore/zep/model/Manifest.h"
#include "bmcore/zep/store/Operation.h"
#include "deployment2/Status.h"

namespace bw::bm::install {

// Receives each progress report: its kind, current value and text; the answer is not used.
using ZEPProgress = std::function<bool(deployment2::ReportKind, std::uint64_t, const std::string&)>;

// A rollback's answer when the service had begun that rollback on its own and could not finish it
// (the journal was damaged and set aside): nothing is left to undo, and the files it changed may be
// neither as before nor as after. The text is the error of that rollback.
class RolledBackInPart : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ZEPWrapper {
public:
    // The user on whose behalf the service works: whatever the user names (sources, the temporary
    // folder, the marker) is touched with these file-system rights only.
    struct Caller {
        uid_t uid = 0;
        gid_t gid = 0;
    };

    // `targetUserSid` must name `caller.uid`; std::invalid_argument otherwise.
    ZEPWrapper(boost::property_tree::ptree configuration, std::string targetUserSid, Caller caller);

    // Asked at every step of an execution (as is the progress answer): true when the client is
    // gone, so that the work stops there and the transaction is rolled back at once.
    void setStopCheck(std::function<bool()> stopRequested) { stopRequested_ = std::move(stopRequested); }
    // Why the work was stopped, asked once it stops: the words of the error, the log and the record
    // of the rollback follow it. Without it the client is taken to have gone.
    enum class StopCause { ClientGone, ServiceStopping };
    void setStopCause(std::function<StopCause()> stopCause) { stopCause_ = std::move(stopCause); }

    // The manifest and a new archive of the files in `zep.temp_dir`. "The proposed file already
    // exists." when the transaction has a journal already.
    std::pair<zep::Manifest, std::filesystem::path> createArchive(std::uint64_t transactionId,
                                                                  const zep::InstallationEnvironment& environment,
                                                                  const zep::ManifestSourceEntries& files,
                                                                  const ZEPProgress& progress);
    zep::Manifest createManifest(std::uint64_t transactionId, const zep::InstallationEnvironment& environment,
                                 const zep::ManifestSourceEntries& files, const ZEPProgress& progress);
    // Every destination must lie inside Program Files and outside the system's own folders, reached
    // without symbolic links and without "..", and nothing may be asked to belong to the user:
    // anything else refuses the whole plan before any change. Every change, and the later commit
    // and rollback, resolves its path by descriptor beneath those folders.
    // Stopped (see setStopCheck) it rolls the transaction back and throws.
    std::vector<std::filesystem::path> execute(std::uint64_t transactionId, const zep::DeploymentPlan& plan,
                                               const ZEPProgress& progress);
    // A transaction without a journal of this user is refused (the service's own rollback of it
    // named, when it made one), unless the user's marker of it is left: its commit was finished
    // and the service ended before the marker went, so the marker goes now.
    void commit(std::uint64_t transactionId);
    enum class RollbackOutcome { RolledBack, RolledBackAlready, Committed };
    // Progress reports go as the steps are undone ("Rollback"). A transaction without a journal has
    // nothing to undo: RolledBackAlready when the service rolled it back on its own (rolledBackCause
    // says why) and removed the caller's marker; RolledBackInPart when the marker outlived the
    // journal, as no record says how that ended (the marker goes once that answer is recorded);
    // any other is refused.
    // Committed when the transaction's commit had begun, so that it was finished forward instead.
    // A damaged journal (an empty file too) is set aside (".damaged", never deleted), its marker
    // removed, and the error names what may be incomplete; one that cannot be opened now for another
    // reason keeps its marker, and the error says so. The journal of a transaction the service set
    // out to roll back on its own keeps its marker when set aside, so that the client's rollback
    // asks and is answered RolledBackInPart (the marker then goes); a commit gets the error.
    RollbackOutcome rollback(std::uint64_t transactionId, const ZEPProgress& progress = {});
    // Sets this user's journal of the transaction aside unrun, for a client that made a newer change
    // of its files since: run, its undo would put back what that change replaced. Moved under its
    // lock to "<id>.superseded" beside it in this user's own folder of journals, never deleted, and
    // the user's marker removed; no file it names is touched. A marker left without a journal goes
    // too. A transaction with neither (another user's among them) is refused.
    void setAside(std::uint64_t transactionId);
    // Why the service rolled the transaction back on its own, if it did (kept across its restarts,
    // the newest RolledBackTransactions::kKept per user).
    std::optional<std::string> rolledBackCause(std::uint64_t transactionId) const;
    // Rolls back a transaction that no client will finish, on the service's own account, and keeps
    // the cause (as "when <cause>": "its client had gone") for a later rollback from the client; when
    // its journal is found damaged (then or by a later rollback), that later rollback gets the error
    // instead. A new transaction of the number (begun by a creating call) clears the record.
    void rollBackOnItsOwn(std::uint64_t transactionId, const std::string& cause);

    // `<deployment.prefix>/service_transactions/<uid>`.
    std::filesystem::path rootDirectory() const;
    // `<zep.root_dir>/service_transactions`, the user's folder of markers.
    std::filesystem::path markerDirectory() const;
    // Where `execute` may write.
    static std::vector<std::filesystem::path> allowedRoots();
    // Where it never writes, though inside those.
    static std::vector<std::filesystem::path> excludedFolders();

protected:
    // Progress events become reports of kind 1 with the event's current value and text. A
    // stoppable emitter throws at an event once the stop check or the progress answer says so.
    zep::Emitter makeEmitter(const ZEPProgress& progress, bool stoppable = false) const;

private:
    // Makes the marker (as the user) and the new journal (as root). The bundle deployment over it
    // reads sources and archives, writes archives and removes temporary files as the caller.
    transactional::Journal begin(std::uint64_t transactionId);
    // Opens the existing journal, commits or rolls it back (forward where its commit had begun),
    // then removes the marker, unless this is the service's own rollback whose record could not be
    // written: then the marker is all that is left to say its end is not known.
    RollbackOutcome finish(std::uint64_t transactionId, bool keep, const ZEPProgress& progress,
                           bool ownUnrecorded = false);
    // The answer for a transaction that has no journal here.
    RollbackOutcome finishWithoutJournal(std::uint64_t transactionId, bool keep);
    // `<deployment.prefix>/service_rolled_back/<uid>`, its folder made root's own.
    std::filesystem::path rolledBackList(bool create) const;
    void removeMarker(std::uint64_t transactionId) const;
    // Sets the damaged journal aside, removes its marker (kept for the service's own rollback, known by
    // its record or by `ownUnrecorded`) and throws the error a person can act on.
    [[noreturn]] void setDamagedJournalAside(std::uint64_t transactionId, const std::filesystem::path& journal,
                                             const std::string& reason, bool ownUnrecorded);
    zep::BundleDeploymentImpl::SourceIdentity sourceIdentity() const;

    boost::property_tree::ptree configuration_;
    std::string targetUserSid_;
    Caller caller_;
    std::function<bool()> stopRequested_;
    std::function<StopCause()> stopCause_;
};

}  // namespace bw::bm::install
