// The session's package work: the mandatory set-up, the transactions and the package tasks.
#include <boost/property_tree/ptree.hpp>
#include <filesystem>

#include "AsyncTask.h"
#include "BWDeployment_Win2/authorization/Authorization.h"
#include "LogForms.h"
#include "PackageCopy.h"
#include "Session.h"
#include "winsupport/ComText.h"
#include "winsupport/StrictArrays.h"

namespace bw::bm::deployment_service {

namespace bp = bw::platform;
namespace fs = std::filesystem;
using boost::property_tree::ptree;
using bw::platform::com::ComPtr;
using deployment2::Status;

namespace {

// The worker's call-back for the engine: the kind is dropped and the value cut to 32 bits.
EngineProgress adapt(const ProgressCallback& progress) {
    // The returned callable holds a reference to progress, not a copy, so it must not outlive it.
    // The task bodies here pass it straight to an engine call made while progress still exists. A
    // value of 4294967297 (2^32 + 1) would arrive as 1.
    return [&progress](deployment2::ReportKind, std::uint64_t value, const std::string& text) {
        return progress(static_cast<std::uint32_t>(value), text);
    };
}

unsigned startedStatus(bool started) { return static_cast<unsigned>(started ? Status::OK : Status::ServiceBusy); }

}  // namespace

// Runs the set-up in the calling thread, not as a task. The user's part is done in every case; the
// service's folders are added only when they are not ready and the caller may write as root. A
// refusal is therefore logged but does not fail the call.
HRESULT Session::MandatorySetup() {
    try {
        const auto config = configuration();
        // The service's own folders need a root write only while they are not as the set-up leaves
        // them; a user may have it done only when allowed without being asked (no prompt at start).
        SetupParts parts = SetupParts::User;
        if (!serviceFoldersReady(*config)) {
            const Authorization verdict = authorizeRootWrite({pid_, startTime_, uid_, gid_}, false);
            if (verdict.allowed) parts = SetupParts::All;
            if (!verdict.allowed)
                LOG_TO(log_, warning) << "MandatorySetup: the service's own folders are left to a user allowed to "
                                         "install for all users ("
                                      << verdict.how << ")";
        }
        runMandatorySetup(*config, uid_, gid_, parts);
        return bp::S_OK;
    } catch (const std::exception& e) {
        // Standard exceptions end here, so the caller sees E_FAIL and the reason goes to the
        // session's log only.
        LOG_TO(log_, error) << "Deployment MandatorySetup error: " << e.what();
        return bp::E_FAIL;
    }
}

// Common path of start, commit and rollback: it checks the pointers, packs the step into a task
// body and hands that to AsyncTaskStart. S_OK means that the call was handled; retcode says
// whether the task was started (OK) or not (ServiceBusy). How the step itself ends is known only
// once the body has run.
HRESULT Session::transactionCall(TransactionStep step, std::int64_t id, IDeploymentClient2* client, unsigned* retcode) {
    if (!retcode || !client) return bp::E_POINTER;
    auto config = configuration();
    // The configuration and the id are captured by value, since the body may run after this method
    // has returned. self is a plain pointer, so the session must live until the body is done.
    TaskBody body = [config, id, step, self = this](const ProgressCallback& progress) -> TaskResult {
        std::unique_ptr<InstallEngine> engine = makeEngine(*config);
        switch (step) {
            case TransactionStep::Start:
                engine->startTransaction(id);
                // Reached only when the engine has started the transaction. If startTransaction
                // throws, the id is not recorded as active.
                self->setActiveTransaction(id);
                break;
            case TransactionStep::Commit:
                engine->commitTransaction(id, adapt(progress));
                // The id is cleared after the engine call, so a commit that throws skips this
                // line. The rollback below keeps the same order.
                self->clearActiveTransaction(id);
                break;
            case TransactionStep::Rollback:
                engine->rollbackTransaction(id, adapt(progress));
                self->clearActiveTransaction(id);
                break;
        }
        return {Status::OK, ""};
    };
    // A start changes nothing yet: the turn is kept after the change it commits (an installation or
    // an uninstallation), which may well outlast a turn kept from the start.
    const TaskStep turn = step == TransactionStep::Start ? TaskStep::New : TaskStep::Finishes;
    *retcode = startedStatus(
        AsyncTaskStart(this, client, std::move(body), TaskKind::Work, turn, {TaskTransaction::Kind::Engine, id}));
    return bp::S_OK;
}

HRESULT Session::TransactionStartAsync(std::int64_t id, IDeploymentClient2* client, unsigned* retcode) {
    LOG_TO(log_, info) << "Transaction Start:" << id;
    // The pointers are checked here as well as in transactionCall because rootWriteAllowed is
    // given both of them first.
    if (!retcode || !client) return bp::E_POINTER;
    // A refusal ends the call with S_OK and starts no task.
    if (!rootWriteAllowed("TransactionStartAsync", client, retcode)) return bp::S_OK;
    return transactionCall(TransactionStep::Start, id, client, retcode);
}

HRESULT Session::TransactionCommitAsync(std::int64_t id, IDeploymentClient2* client, unsigned* retcode) {
    LOG_TO(log_, info) << "Transaction Commit:" << id;
    // The null checks are left to transactionCall, which makes them before it uses either pointer.
    return transactionCall(TransactionStep::Commit, id, client, retcode);
}

HRESULT Session::TransactionRollbackAsync(std::int64_t id, IDeploymentClient2* client, unsigned* retcode) {
    LOG_TO(log_, info) << "Transaction Rollback:" << id;
    return transactionCall(TransactionStep::Rollback, id, client, retcode);
}

// Checks in a fixed order before any work is queued: the pointers, the conversion of the
// arguments, an active transaction, then the right to write as root. Copying, verifying and
// installing the package happen in the task body, so their failures cannot show in aStatus, which
// tells only whether the task was started.
HRESULT Session::InstallPackage(BSTR aPackagePath, BSTR aSignatureText, SAFEARRAY* aHostAppInstances,
                                SAFEARRAY* aVariables, SAFEARRAY* aExtra, IDeploymentClient2* aClient,
                                unsigned* aStatus) {
    if (!aStatus || !aClient) return bp::E_POINTER;
    fs::path package;
    std::string signature;
    std::vector<std::string> hosts;
    StringMap variables, extras;
    try {
        package = fs::path(BW::Winsupport::fromBSTR(aPackagePath));
        signature = BW::Winsupport::fromBSTR(aSignatureText);
        hosts = BW::Winsupport::safeArrayToVector(aHostAppInstances);
        variables = BW::Winsupport::safeArrayToMap(aVariables);
        extras = BW::Winsupport::safeArrayToMap(aExtra);
    } catch (const std::exception&) {
        // An argument that cannot be converted is reported by the HRESULT alone; aStatus is left
        // as it was.
        return bp::E_INVALIDARG;
    }
    ComPtr<IDeploymentClient2> client(aClient);
    // Without an active transaction the call itself still succeeds (S_OK), and the refusal is
    // carried by aStatus.
    if (!verifyActiveTransaction()) {
        *aStatus = static_cast<unsigned>(Status::Error);
        return bp::S_OK;
    }
    // The signature goes through maskSignature before it is logged; keep it out of the other log
    // lines too.
    LOG_TO(log_, info) << "InstallPackage: " << package.string() << " signed: " << maskSignature(signature);
    LOG_TO_PAYLOAD(log_, info, listForm(hosts)) << "For host applications: ";
    LOG_TO_PAYLOAD(log_, info, mapForm(variables)) << "Variables: ";
    LOG_TO_PAYLOAD(log_, info, mapForm(extras)) << "Extras: ";
    if (!rootWriteAllowed("InstallPackage", aClient, aStatus)) return bp::S_OK;

    // Read once, before the task is made: the body and the task's transaction entry then use the
    // same id, even if the session's active transaction changes later.
    const std::int64_t id = activeTransaction();
    // Captures converted copies, not the BSTR and SAFEARRAY arguments, which belong to the caller
    // and may be gone when the body runs. The client is not used inside; its ComPtr is held as
    // long as the body exists.
    TaskBody body = [config = configuration(), id, package, signature, hosts, variables, extras,
                     client = std::move(client), uid = uid_,
                     gid = gid_](const ProgressCallback& progress) -> TaskResult {
        // The manifest comes from the signed package only.
        if (extras.count("custom-manifest-data"))
            throw std::runtime_error("An install manifest sent with the call is not accepted");
        const std::unique_ptr<InstallEngine> engine = makeEngine(*config);
        // The check is given an open descriptor and a size, and the caller's path only as text.
        // The engine then installs from copy.path(), not from the caller's path, so do not pass
        // package to installPackage instead. The copy must stay in scope until installPackage
        // returns.
        const PackageCopy copy(
            package, uid, gid, fs::path(config->get<std::string>("deployment.prefix")),
            [&](int fd, std::uint64_t size) { return engine->verifyPackage(fd, size, signature, package.string()); });
        engine->installPackage(id, copy.path(), signature, hosts, variables, extras, adapt(progress));
        return {Status::OK, ""};
    };
    *aStatus = startedStatus(AsyncTaskStart(this, aClient, std::move(body), TaskKind::Work, TaskStep::Opens,
                                            {TaskTransaction::Kind::Engine, id}));
    return bp::S_OK;
}

// Follows the same order as InstallPackage, but has no package to copy or verify: the product is
// named by its instance id. It too needs a transaction started earlier, and aStatus reports only
// the start of the task.
HRESULT Session::UninstallPackage(BSTR aProductInstanceId, SAFEARRAY* aHostAppInstances, SAFEARRAY* aExtra,
                                  IDeploymentClient2* aClient, unsigned* aStatus) {
    if (!aStatus || !aClient) return bp::E_POINTER;
    std::string product;
    std::vector<std::string> hosts;
    StringMap extras;
    try {
        product = BW::Winsupport::fromBSTR(aProductInstanceId);
        hosts = BW::Winsupport::safeArrayToVector(aHostAppInstances);
        extras = BW::Winsupport::safeArrayToMap(aExtra);
    } catch (const std::exception&) {
        return bp::E_INVALIDARG;
    }
    LOG_TO(log_, info) << "Uninstall package: " << product;
    LOG_TO_PAYLOAD(log_, info, listForm(hosts)) << "From host applications: ";
    LOG_TO_PAYLOAD(log_, info, mapForm(extras)) << "Extras: ";
    ComPtr<IDeploymentClient2> client(aClient);
    if (!verifyActiveTransaction()) {
        *aStatus = static_cast<unsigned>(Status::Error);
        return bp::S_OK;
    }
    if (!rootWriteAllowed("UninstallPackage", aClient, aStatus)) return bp::S_OK;
    // Fixed here for the same reason as in InstallPackage: the body and the task entry must name
    // one transaction.
    const std::int64_t id = activeTransaction();
    TaskBody body = [config = configuration(), id, product, hosts, extras,
                     client](const ProgressCallback& progress) -> TaskResult {
        // The engine is a temporary that lives to the end of this statement, which covers the
        // whole uninstallPackage call.
        makeEngine(*config)->uninstallPackage(id, product, hosts, extras, adapt(progress));
        return {Status::OK, ""};
    };
    *aStatus = startedStatus(AsyncTaskStart(this, aClient, std::move(body), TaskKind::Work, TaskStep::Opens,
                                            {TaskTransaction::Kind::Engine, id}));
    return bp::S_OK;
}

}  // namespace bw::bm::deployment_service
