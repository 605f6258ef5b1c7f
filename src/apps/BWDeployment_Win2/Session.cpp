/*
 * Implements the object a client holds in the service: its reference and connection counts, its
 * configuration, the permission check for writes made as root, and some diagnostic calls. Long
 * work leaves the calling thread, either as a task given to AsyncTaskStart or, in UseCallback, as
 * a job on its own thread, and both report to the client's call-back object. The module lock
 * guards the reference count and stateLock_ guards the configuration and the target SID, while the
 * connection count, the active transaction and the client-gone flag are atomics. When the last
 * strong connection closes, the session raises that flag, stops its task and waits for it.
 */
#include "Session.h"

#include <unistd.h>

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <chrono>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "AsyncTask.h"
#include "BWDeployment_Win2/authorization/Authorization.h"
#include "ClientCalls.h"
#include "ModuleObject.h"
#include "UserLog.h"
#include "bmcore/config/Configuration.h"
#include "bmcore/config/StandardFolders.h"
#include "bmcore/logging/LogLevels.h"
#include "common/FileIo.h"
#include "common/JsonParse.h"
#include "common/OwnedThreads.h"
#include "platform/ComError.h"
#include "platform/Sid.h"
#include "platform/Synch.h"
#include "platform/com/Com.h"
#include "winsupport/ComText.h"

namespace bw::bm::deployment_service {

namespace bp = bw::platform;
namespace com = bw::platform::com;
namespace fs = std::filesystem;
using boost::property_tree::ptree;
using bw::platform::com::ComPtr;

namespace {

// The service's own folders, never the client's (a user must not point root's writes elsewhere).
// Transactions are kept apart per user, as users number them independently.
void applyServiceFolders(ptree& tree, uid_t uid) {
    // The whole section goes before the service's values are put in, so no other key a client sent
    // under it survives either. For uid 1000 the transactions path ends in transactions/1000.
    tree.erase("deployment");
    const fs::path prefix = defaultDeploymentFolder();
    tree.put("deployment.prefix", prefix.string());
    tree.put("deployment.database-path", (prefix / "database").string());
    tree.put("deployment.transactions-path", (prefix / "transactions" / std::to_string(uid)).string());
}

// SID texts are ASCII.
std::u16string sidOf(uid_t uid) {
    const std::string text = bp::Sid::forUser(uid).toString();
    return std::u16string(text.begin(), text.end());
}

}  // namespace

// The configuration starts as an empty tree, not as a null pointer, so it can be read before
// Configure() has run. The target SID starts as the caller's own.
Session::Session(uid_t uid, gid_t gid, pid_t pid, std::uint64_t startTime)
        : uid_(uid),
          gid_(gid),
          pid_(pid),
          startTime_(startTime),
          log_(loggerForUid(uid)),
          configuration_(std::make_shared<const ptree>()),
          sid_(sidOf(uid)) {}

Session::~Session() { std::cout << "Session release" << std::endl; }

// The casts matter: each of the two interface bases has its own address inside the object, and the
// caller must get the one it asked for. IUnknown is answered through IDeploymentSession2, so it
// gives the same pointer each time. An unknown interface yields null and takes no reference.
HRESULT Session::QueryInterface(const IID& iid, void** out) {
    if (!out) return bp::E_POINTER;
    if (iid == com::IID_IUnknown || iid == deployment2::IID_IDeploymentSession2) {
        *out = static_cast<deployment2::IDeploymentSession2*>(this);
    } else if (iid == com::IID_IExternalConnection) {
        *out = static_cast<com::IExternalConnection*>(this);
    } else {
        *out = nullptr;
        return bp::E_NOINTERFACE;
    }
    AddRef();
    return bp::S_OK;
}

ULONG Session::AddRef() {
    ModuleObject* module = ModuleObject::instance();
    // The lock belongs to the module, not to the session, so it can still be released after
    // Release() has deleted the object.
    std::lock_guard g(module->lock());
    if (refs_++ == 0) utils::writeLine(STDERR_FILENO, "Session: AddRef on already zeroed");
    return static_cast<ULONG>(refs_);
}

ULONG Session::Release() {
    ModuleObject* module = ModuleObject::instance();
    std::lock_guard g(module->lock());
    if (refs_ == 0) {
        utils::writeLine(STDERR_FILENO, "Session: Release on already deleted");
        return 0;
    }
    // Kept in a local because refs_ no longer exists once the object is deleted, yet the count is
    // still returned.
    const std::int32_t left = --refs_;
    if (left == 0) {
        // Removal and deletion both happen under the module lock, so code that looks for a session
        // under that lock does not meet one that is half gone.
        module->removeSession(this);
        delete this;
    }
    return static_cast<ULONG>(left);
}

DWORD Session::AddConnection(DWORD type, DWORD) {
    // Other connection types are not counted: they get the current strong count back unchanged.
    if (type != com::EXTCONN_STRONG) return static_cast<DWORD>(strong_.load());
    utils::writeLine(STDERR_FILENO, "Session external connection ADD");
    return static_cast<DWORD>(++strong_);
}

DWORD Session::ReleaseConnection(DWORD type, DWORD, BOOL lastReleaseCloses) {
    if (type != com::EXTCONN_STRONG) return static_cast<DWORD>(strong_.load());
    utils::writeLine(STDERR_FILENO, "Session external connection RELEASE");
    const std::int32_t left = --strong_;
    if (left == 0 && lastReleaseCloses) {
        // The client is gone: its running execution stops at its next step and is rolled back.
        clientGone_->store(true);
        // The flag is raised before the stop is asked for, so a task that reacts to the stop
        // already finds the client gone. The wait makes this call last until the task has ended.
        AsyncTaskStop(this);
        AsyncTaskWait(this);
    }
    return static_cast<DWORD>(left);
}

// Hands out shared ownership of a constant tree. Configure() swaps the pointer and leaves the old
// tree as it is, so a task that holds one keeps reading consistent values.
std::shared_ptr<const ptree> Session::configuration() const {
    std::lock_guard g(stateLock_);
    return configuration_;
}

std::u16string Session::targetUserSid() const {
    std::lock_guard g(stateLock_);
    return sid_;
}

void Session::clearActiveTransaction(std::int64_t id) noexcept {
    std::int64_t expected = id;
    // Compare and clear are one atomic step: with 7 active, clearing 5 leaves 7 and clearing 7
    // stores 0. The strong form is needed because there is no loop to repeat a spurious failure.
    activeTransaction_.compare_exchange_strong(expected, 0);
}

bool Session::verifyActiveTransaction() {
    // An identifier of 0 stands for no active transaction.
    if (activeTransaction_.load() != 0) return true;
    LOG_TO(log_, error) << "No active transaction. Stopping further processing";
    return false;
}

HRESULT Session::SetExpediteExit() {
    if (ModuleObject* module = ModuleObject::instance()) module->setExpediteExit();
    return bp::S_OK;
}

// Takes the client's settings as INI text and its parameters as JSON. An exception from any step,
// be it parsing, a missing targetUserSID or a foreign SID, ends in one place as status Error with
// E_FAIL.
HRESULT Session::Configure(BSTR aConfiguration, BSTR aFSParams, unsigned* aStatus) {
    if (!aStatus) return bp::E_POINTER;
    try {
        const std::string ini = BW::Winsupport::fromBSTR(aConfiguration);
        ptree tree;
        std::istringstream in(ini);
        boost::property_tree::ini_parser::read_ini(in, tree);
        // Must come after the parsing and before the tree is shared as constant, so that no reader
        // sees folders chosen by the client.
        applyServiceFolders(tree, uid_);
        auto config = std::make_shared<const ptree>(std::move(tree));
        {
            std::lock_guard g(stateLock_);
            configuration_ = config;
        }

        const nlohmann::json params = utils::parseJson(BW::Winsupport::fromBSTR(aFSParams));
        const std::string sidText = params.at("targetUserSID").get<std::string>();
        const auto sid = bp::Sid::parse(sidText);
        const auto sidUid = sid ? sid->uid() : std::nullopt;
        // A text that is no SID, or a SID that maps to no uid, is refused in the same way as
        // another user's SID.
        if (!sidUid || *sidUid != uid_)
            throw std::runtime_error("targetUserSID " + sidText + " is not the caller's user");
        {
            std::lock_guard g(stateLock_);
            // Stores the text built from the uid, not the one the client sent, so the spelling
            // stays the service's own.
            sid_ = sidOf(uid_);
        }

        std::string levelWarning;
        const auto levels =
            loggingutils::logLevelsOrDefault(config->get<std::string>("context.loglevel", "default"), &levelWarning);
        // Without a file level no user log is set up here. The warning about the level waits until
        // after the set-up so that it can reach that log.
        if (levels.files) {
            initializeUserLogging(uid_, gid_, fs::path(config->get<std::string>("log.group-folder")), *levels.files);
            if (!levelWarning.empty()) LOG_TO(log_, warning) << levelWarning;
        }
        LOG_TO(log_, info) << "Service Configure";
        // The user's log must not show the configuration's secrets.
        LOG_TO_PAYLOAD(log_, info, Configuration::fromIniText(ini)->toRedactedIniText()) << "";
        *aStatus = static_cast<unsigned>(deployment2::Status::OK);
        return bp::S_OK;
    } catch (const std::exception& e) {
        LOG_TO(log_, error) << "Deployment configure error: " << e.what();
        *aStatus = static_cast<unsigned>(deployment2::Status::Error);
        return bp::E_FAIL;
    }
}

// The result speaks of permission alone. On false the caller must not start its own task, because
// the client has been given its answer here and *status is already written.
bool Session::rootWriteAllowed(const char* method, IDeploymentClient2* client, unsigned* status) {
    const Authorization verdict = authorizeRootWrite({pid_, startTime_, uid_, gid_}, true);
    if (verdict.allowed) {
        // Root and the service's own user skip the log line and the folder set-up below.
        if (uid_ == 0 || uid_ == ::geteuid()) return true;
        LOG_TO(log_, info) << method << ": writing for all users is allowed (" << verdict.how << ")";
        // An allowed user's first request may come before any set-up made the service's folders.
        try {
            const auto config = configuration();
            if (!serviceFoldersReady(*config)) runMandatorySetup(*config, uid_, gid_, SetupParts::Service);
        } catch (const std::exception& e) {
            // A failed set-up is logged but does not turn the permission into a refusal.
            LOG_TO(log_, error) << method << ": the service's folders cannot be set up: " << e.what();
        }
        return true;
    }
    LOG_TO(log_, error) << method << ": " << kNotAllowedText << " (" << verdict.how << ")";
    // Answered without the worker: a refused user must not keep others' work from it.
    *status = static_cast<unsigned>(AsyncTaskAnswer(this, client, deployment2::Status::Error, kNotAllowedText)
                                        ? deployment2::Status::OK
                                        : deployment2::Status::ServiceBusy);
    return false;
}

// ---- Diagnostics ----------------------------------------------------------------------------

HRESULT Session::SomeMethod(int a, int* b) { return ImmediateCall(a, b); }

// Multiplies by ten without signed overflow, which would be undefined: 5 gives 50, and 2147483647
// gives -10.
HRESULT Session::ImmediateCall(int a, int* b) {
    if (!b) return bp::E_POINTER;
    *b = static_cast<int>(static_cast<std::uint32_t>(a) * 10u);  // wraps as 32-bit arithmetic does
    return bp::S_OK;
}

// Starts a job that reports progress 100 times, 100 ms apart, so about ten seconds plus the
// client's own time, and then calls back with ten times `a`. A result of S_OK means only that the
// job was started.
HRESULT Session::UseCallback(int a, IDeploymentClient2* client) {
    bp::HANDLE mutex = openServiceMutex(uid_);
    if (!mutex) return bp::E_NOINTERFACE;
    if (!client) {
        bp::closeHandle(mutex);
        return bp::E_POINTER;
    }
    // This reference belongs to the job, which uses the session after the call has returned. It is
    // given back at the job's end, or below when no thread could be had.
    AddRef();
    auto job = [self = this, client = ComPtr<IDeploymentClient2>(client), mutex, a] {
        ClientCallLine line;
        const auto limit = clientAnswerLimit();
        // The user's task may hold the mutex; the job does not wait for it (nor for a client that
        // stops answering) without end, which would keep the session and its server alive.
        const bp::DWORD wait = bp::waitForSingleObject(mutex, static_cast<bp::DWORD>(limit.count()));
        // An abandoned mutex counts as owned: its last holder ended without releasing it, and the
        // wait still passes ownership on.
        const bool owned = wait == bp::WAIT_OBJECT_0 || wait == bp::WAIT_ABANDONED_0;
        bool completed = owned;
        if (!owned) {
            utils::writeLine(STDERR_FILENO, "ERROR: Service mutex already locked");
            // Without the mutex the client still hears back, with 0, and the progress loop is
            // skipped.
            line.call([client] { return client->Callback(0); });
        }
        for (int i = 1; completed && i <= 100; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            // A failed report means the client can no longer be reached, so the job ends without a
            // final call-back.
            if (bp::failed(line.call([client, i] { return client->CBProgressReport(i); }))) {
                utils::writeLine(STDERR_FILENO, "CLIENT LOST");
                utils::writeLine(STDERR_FILENO, "CALLBACK FAILED");
                completed = false;
                break;
            }
            const ModuleObject* module = ModuleObject::instance();
            // Looked at after each report, so a stopping service waits for about one step of this
            // job, not for the whole run. The client gets 0 as the final value.
            if (module && module->isExiting()) {
                utils::writeLine(STDERR_FILENO, "STOPPING BACKGROUND JOB");
                line.call([client] { return client->Callback(0); });
                completed = false;
                break;
            }
        }
        if (completed)
            line.call([client, a] { return client->Callback(static_cast<int>(static_cast<std::uint32_t>(a) * 10u)); });
        // Released only when the wait gave ownership, whereas the handle is closed in both cases.
        // The session's reference goes last, as it may delete the session.
        if (owned) bp::releaseMutex(mutex);
        bp::closeHandle(mutex);
        self->Release();
    };
    // Without a thread the job never runs: what it was to give back is given back here, and the
    // caller learns that no call-back follows.
    HRESULT noThread = bp::S_OK;
    try {
        // A false return means that the service is stopping and takes no new threads; failing to
        // create one arrives as an exception. Both cases need the same clean-up.
        if (!bw::bm::utils::startOwnedThread(std::move(job))) noThread = bp::CO_E_SERVER_STOPPING;
    } catch (const std::exception& e) {
        utils::writeLine(STDERR_FILENO, std::string("ERROR: No thread for the call-back job: ") + e.what());
        noThread = bp::E_OUTOFMEMORY;
    }
    // The job owned the mutex handle and one session reference as plain values, which its
    // destruction does not give back. The client's reference sits in a ComPtr and goes by itself.
    if (noThread != bp::S_OK) {
        bp::closeHandle(mutex);
        Release();
    }
    return noThread;
}

// Runs a dummy task of 100 steps that reports 0 to 99 and touches nothing of the session. The
// first argument is not used. A busy service is told through *retcode, while the call itself still
// returns S_OK.
HRESULT Session::AsyncCall(int, IDeploymentClient2* client, unsigned* retcode) {
    if (!retcode || !client) return bp::E_POINTER;
    TaskBody body = [](const ProgressCallback& progress) -> TaskResult {
        for (std::uint32_t i = 0; i < 100; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            // A false answer from the progress call-back is the request to stop, so the task can
            // end between any two steps.
            if (!progress(i, "Worker progress...")) {
                utils::writeLine(STDERR_FILENO, "Requested stop");
                return {deployment2::Status::Error, "INTERRUPTED"};
            }
        }
        return {deployment2::Status::OK, "SUCCESS"};
    };
    *retcode = static_cast<unsigned>(AsyncTaskStart(this, client, std::move(body), TaskKind::Diagnostic)
                                         ? deployment2::Status::OK
                                         : deployment2::Status::ServiceBusy);
    return bp::S_OK;
}

}  // namespace bw::bm::deployment_service
