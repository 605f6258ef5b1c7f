// The session's bundle calls: create (manifest, archive), execute (a deployment plan), commit and
// rollback, each a task of the worker that runs the install engine's bundle wrapper.
#include <string>

#include <boost/property_tree/ptree.hpp>
#include <nlohmann/json.hpp>

#include "ModuleObject.h"
#include "Session.h"
#include "bmcore/zep/deploy/DeploymentPlan.h"
#include "common/JsonParse.h"
#include "deployment2/bundle/BundleJson.h"
#include "deployment2/bundle/DeploymentPlanJson.h"
#include "deployment2/bundle/ServiceArguments.h"
#include "install/zep/ZEPWrapper.h"
#include "winsupport/ComText.h"

namespace bw::bm::deployment_service {

namespace {

// Builds the engine wrapper for one task from the values copied at the call, without touching the
// session. The configuration can be dereferenced because a session holds at least an empty tree
// from its construction on.
install::ZEPWrapper makeZepWrapper(const Session::BundleTaskContext& context) {
    install::ZEPWrapper wrapper(*context.configuration, context.targetUserSid,
                                install::ZEPWrapper::Caller{context.uid, context.gid});
    // The check shares ownership of the flag, so it can be asked even after the session itself is
    // gone.
    if (context.clientGone) wrapper.setStopCheck([gone = context.clientGone] { return gone->load(); });
    // A stopping service lets go of its clients too: its own stop is the cause then.
    wrapper.setStopCause([] {
        // Looked up when the wrapper asks, not when it is built, so a service stop that begins
        // during the task is still named as the cause.
        const ModuleObject* module = ModuleObject::instance();
        return module && module->isExiting() ? install::ZEPWrapper::StopCause::ServiceStopping
                                             : install::ZEPWrapper::StopCause::ClientGone;
    });
    return wrapper;
}

}  // namespace

// Wraps the worker's call-back in the form the engine expects. A value of 4294967301 is passed on
// as 5. The call-back is captured by copy, so the adapter does not depend on the argument's
// lifetime.
EngineProgress Session::zepProgressAdapter(const ProgressCallback& progress) {
    return [progress](deployment2::ReportKind, std::uint64_t value, const std::string& text) {
        return progress(static_cast<std::uint32_t>(value), text);
    };
}

// Takes a snapshot for a task that may run later: a Configure() made after this point does not
// change it. Only clientGone_ stays live, being shared. The identifier becomes unsigned, so -1
// turns into 18446744073709551615.
Session::BundleTaskContext Session::bundleContext(std::int64_t id) const {
    const std::u16string sid = targetUserSid();
    // Narrowing each character loses nothing, as the SID text is ASCII.
    return {configuration(), std::string(sid.begin(), sid.end()), uid_, gid_, static_cast<std::uint64_t>(id),
            clientGone_};
}

// Answers with a compact JSON object. Its "manifest" is there in both cases, and "path" is added
// only when an archive was asked for and made.
TaskResult Session::zepCreateTask(const nlohmann::json& args, const BundleTaskContext& context,
                                  const ProgressCallback& progress) {
    const deployment2::CreateArguments read = deployment2::readCreateArguments(args);
    install::ZEPWrapper wrapper = makeZepWrapper(context);
    nlohmann::json result = nlohmann::json::object();
    if (read.createArchive) {
        auto [manifest, archive] =
            wrapper.createArchive(context.transactionId, read.environment, read.paths, zepProgressAdapter(progress));
        result["manifest"] = manifest;
        result["path"] = archive.string();
    } else {
        result["manifest"] =
            wrapper.createManifest(context.transactionId, read.environment, read.paths, zepProgressAdapter(progress));
    }
    return {deployment2::Status::OK, deployment2::bundlejson::dumpCompact(result)};
}

// Reads the plan from the "aPlan" member before it builds the wrapper, so an unreadable plan ends
// the task before the engine is involved. The answer lists the paths the engine returned, as in
// {"paths":["/a","/b"]}, and an empty array when there were none.
TaskResult Session::zepExecuteTask(const nlohmann::json& args, const BundleTaskContext& context,
                                   const ProgressCallback& progress) {
    const zep::DeploymentPlan plan = zep::readDeploymentPlan(deployment2::bundlejson::member(args, "aPlan"));
    install::ZEPWrapper wrapper = makeZepWrapper(context);
    nlohmann::json paths = nlohmann::json::array();
    for (const auto& path : wrapper.execute(context.transactionId, plan, zepProgressAdapter(progress)))
        paths.push_back(path.string());
    return {deployment2::Status::OK, deployment2::bundlejson::dumpCompact(nlohmann::json{{"paths", paths}})};
}

// Success carries no text. There is no error status here: a failure leaves as the wrapper's
// exception.
TaskResult Session::zepCommitTask(const BundleTaskContext& context) {
    makeZepWrapper(context).commit(context.transactionId);
    return {deployment2::Status::OK, ""};
}

// Tells four endings apart for the client: rolled back now, rolled back earlier by the service,
// rolled back in part, and committed instead. Only the partial one arrives as an exception; the
// others are values of the outcome.
TaskResult Session::zepRollbackTask(const BundleTaskContext& context, const ProgressCallback& progress) {
    install::ZEPWrapper wrapper = makeZepWrapper(context);
    install::ZEPWrapper::RollbackOutcome outcome = install::ZEPWrapper::RollbackOutcome::RolledBack;
    try {
        outcome = wrapper.rollback(context.transactionId, zepProgressAdapter(progress));
    } catch (const install::RolledBackInPart& e) {
        // Nothing is left to undo, but the folder may be mixed: the client must not take it as exact.
        return {deployment2::Status::RolledBackInPart, e.what()};
    }
    if (outcome == install::ZEPWrapper::RollbackOutcome::RolledBackAlready) {
        // Done, though not now: the client takes it as its rollback and learns why.
        const std::string number = std::to_string(context.transactionId);
        // The cause falls back to a fixed phrase when none is known. For transaction 12 the text
        // then reads "Transaction 12 was rolled back already: the service rolled it back when it
        // was stopped."
        return {deployment2::Status::RolledBackAlready,
                "Transaction " + number + " was rolled back already: the service rolled it back when " +
                    wrapper.rolledBackCause(context.transactionId).value_or("it was stopped") + "."};
    }
    // A transaction whose commit had begun goes forward: the client must keep its side too.
    if (outcome == install::ZEPWrapper::RollbackOutcome::Committed)
        return {deployment2::Status::OK, deployment2::bundlejson::dumpCompact(nlohmann::json{{"committed", true}})};
    // The plain rollback has an empty text, which is how a client tells it from the committed
    // case, as both have status OK.
    return {deployment2::Status::OK, ""};
}

TaskResult Session::zepSetAsideTask(const BundleTaskContext& context) {
    // The caller's own journals only: the wrapper looks in the folder of the session's uid.
    makeZepWrapper(context).setAside(context.transactionId);
    return {deployment2::Status::OK, ""};
}

// The common part of ZEPCreate and ZEPExecute: parses the arguments, packs them with a snapshot of
// the session into a task and starts it. The method name selects the task and also labels the log.
HRESULT Session::bundleCall(const char* method, std::int64_t id, BSTR args, IDeploymentClient2* client,
                            unsigned* status) {
    if (!status || !client) return platform::E_POINTER;
    // Holds a reference to the client for as long as the task body exists, beyond the end of this
    // call.
    const bw::platform::com::ComPtr<IDeploymentClient2> held(client);
    nlohmann::json document;
    try {
        // Parsed on the calling thread, so malformed text is answered at once with E_INVALIDARG.
        // No task is started and *status is left unwritten.
        document = utils::parseJson(BW::Winsupport::fromBSTR(args));
    } catch (const std::exception& e) {
        LOG_TO(log_, error) << method << ": the arguments are not JSON: " << e.what();
        return platform::E_INVALIDARG;
    }
    // Compared as a string_view because == on two char pointers would compare addresses, not text.
    const bool create = std::string_view(method) == "ZEPCreate";
    // The body owns all it uses: the client reference, the moved document and the context. It must
    // not capture `this`, as nothing here keeps the session alive for it.
    TaskBody body = [held, document = std::move(document), context = bundleContext(id),
                     create](const ProgressCallback& progress) -> TaskResult {
        const ProgressCallback kept = progress;
        return create ? zepCreateTask(document, context, kept) : zepExecuteTask(document, context, kept);
    };
    // An execution opens a transaction; a creation only describes or packs files for one.
    *status = static_cast<unsigned>(AsyncTaskStart(this, client, std::move(body), TaskKind::Work,
                                                   create ? TaskStep::New : TaskStep::Opens,
                                                   {TaskTransaction::Kind::Bundle, id})
                                        ? deployment2::Status::OK
                                        : deployment2::Status::ServiceBusy);
    // S_OK says that the request was handled. Whether the task was started stands in *status,
    // which is ServiceBusy when the worker did not take it.
    return platform::S_OK;
}

HRESULT Session::ZEPCreate(std::int64_t aTransactionId, BSTR aCreateArgs, IDeploymentClient2* aClient,
                           unsigned* aStatus) {
    LOG_TO(log_, info) << "ZEPCreate";
    // Checked before the permission, since a refusal is written to *aStatus and reported to the
    // client.
    if (!aStatus || !aClient) return platform::E_POINTER;
    // The first step of a deployment for all users: root journals what it makes in the service's own
    // folders.
    if (!rootWriteAllowed("ZEPCreate", aClient, aStatus)) return platform::S_OK;
    return bundleCall("ZEPCreate", aTransactionId, aCreateArgs, aClient, aStatus);
}

HRESULT Session::ZEPExecute(std::int64_t aTransactionId, BSTR aExecuteArgs, IDeploymentClient2* aClient,
                            unsigned* aStatus) {
    LOG_TO(log_, info) << "ZEPExecute";
    if (!aStatus || !aClient) return platform::E_POINTER;
    // A refusal is not a failed call: the result is S_OK, and the client learns of it through the
    // answer that rootWriteAllowed() has already given.
    if (!rootWriteAllowed("ZEPExecute", aClient, aStatus)) return platform::S_OK;
    return bundleCall("ZEPExecute", aTransactionId, aExecuteArgs, aClient, aStatus);
}

// Starts the commit as a task that finishes the bundle transaction. It takes no arguments beyond
// the identifier, so the context is all the body needs.
HRESULT Session::ZEPCommit(std::int64_t aTransactionId, IDeploymentClient2* aClient, unsigned* retcode) {
    LOG_TO(log_, info) << "ZEP Commit:" << static_cast<std::uint64_t>(aTransactionId);
    if (!retcode || !aClient) return platform::E_POINTER;
    // The context is copied now, on the calling thread, so the commit uses the configuration that
    // is in force when the client asks for it.
    TaskBody body = [context = bundleContext(aTransactionId)](const ProgressCallback&) -> TaskResult {
        return zepCommitTask(context);
    };
    *retcode = static_cast<unsigned>(AsyncTaskStart(this, aClient, std::move(body), TaskKind::Work, TaskStep::Finishes,
                                                    {TaskTransaction::Kind::Bundle, aTransactionId})
                                         ? deployment2::Status::OK
                                         : deployment2::Status::ServiceBusy);
    return platform::S_OK;
}

// Built like ZEPCommit, but its body passes the progress call-back on, since undoing the steps is
// reported to the client as it goes.
HRESULT Session::ZEPRollback(std::int64_t aTransactionId, IDeploymentClient2* aClient, unsigned* retcode) {
    LOG_TO(log_, info) << "ZEP Rollback:" << static_cast<std::uint64_t>(aTransactionId);
    if (!retcode || !aClient) return platform::E_POINTER;
    TaskBody body = [context = bundleContext(aTransactionId)](const ProgressCallback& progress) -> TaskResult {
        return zepRollbackTask(context, progress);
    };
    *retcode = static_cast<unsigned>(AsyncTaskStart(this, aClient, std::move(body), TaskKind::Work, TaskStep::Finishes,
                                                    {TaskTransaction::Kind::Bundle, aTransactionId})
                                         ? deployment2::Status::OK
                                         : deployment2::Status::ServiceBusy);
    return platform::S_OK;
}

HRESULT Session::ZEPSetAside(std::int64_t aTransactionId, IDeploymentClient2* aClient, unsigned* retcode) {
    LOG_TO(log_, info) << "ZEP SetAside:" << static_cast<std::uint64_t>(aTransactionId);
    if (!retcode || !aClient) return platform::E_POINTER;
    // The progress call-back is ignored: setting aside reports nothing until it is done.
    TaskBody body = [context = bundleContext(aTransactionId)](const ProgressCallback&) -> TaskResult {
        return zepSetAsideTask(context);
    };
    // It ends the transaction as its commit or rollback would: the turn kept for those serves it.
    *retcode = static_cast<unsigned>(AsyncTaskStart(this, aClient, std::move(body), TaskKind::Work, TaskStep::Finishes,
                                                    {TaskTransaction::Kind::Bundle, aTransactionId})
                                         ? deployment2::Status::OK
                                         : deployment2::Status::ServiceBusy);
    return platform::S_OK;
}

}  // namespace bw::bm::deployment_service
