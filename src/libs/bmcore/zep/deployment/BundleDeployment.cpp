#include "bmcore/zep/deployment/BundleDeployment.h"

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "bmcore/logging/Log.h"
#include "bmcore/transactional/Coordinator.h"
#include "bmcore/transactional/Journal.h"
#include "bmcore/zep/fscompat/SystemQueries.h"
#include "bmcore/zep/store/Folders.h"
#include "common/JsonParse.h"
#include "common/QuotedPath.h"
#include "common/UniqueFd.h"
#include "deployment2/client/futuristic.h"

namespace bw::bm::zep {

namespace {

namespace bdfs = std::filesystem;

// Sets the journal aside (never deleted) and throws the error a person can act on: nothing can
// finish the transaction any more, so the next start must not find it again.
[[noreturn]] void setDamagedDirectJournalAside(std::uint64_t transactionId, const bdfs::path& journal,
                                               const std::string& reason) {
    // Only under its lock: another run of the program may be finishing it right now. A live journal
    // is a regular file; anything else at its name (a link) is nobody's and cannot be locked.
    std::error_code statEc;
    const utils::UniqueFd lock = bdfs::is_regular_file(bdfs::symlink_status(journal, statEc))
                                     ? transactional::lockPendingJournal(journal)
                                     : utils::UniqueFd();
    const bdfs::path folder =
        transactional::deepestCommonFolder(transactional::readableFoldersOfDamagedJournal(journal));
    const std::optional<bdfs::path> aside = transactional::setJournalAside(journal);
    std::string text =
        "The deployment journal of transaction " + std::to_string(transactionId) + " cannot be read (" + reason + ")";
    text += aside ? "; it was set aside as " + utils::quotedPath(*aside) + "." : "; it could not be set aside.";
    text += folder.empty() ? std::string(" The files it changed may be incomplete")
                           : " The folder " + utils::quotedPath(folder) + " may be incomplete";
    text += ": reinstall the plug-in that was being changed there.";
    LOG(error) << "[zep.deploy] " << text;
    throw std::runtime_error(text);
}

transactional::Journal openDirectBundleJournal(const Configuration& configuration, std::uint64_t transactionId) {
    const bdfs::path folder = configuration.getPath("zep.root_dir") / directTransactionsFolder;
    ensureDirectory(folder);
    const std::string name = std::to_string(transactionId);
    const bdfs::path file = folder / name;
    std::error_code ec;
    if (bdfs::symlink_status(file, ec).type() == bdfs::file_type::not_found) {
        // The transaction's number is given: a log left of an earlier journal of it must not block it.
        transactional::setLeftoverSideFilesAside(file);
        return transactional::Journal(name, folder);
    }
    // Left by an earlier run: its records are what a rollback or commit must finish. A journal gets
    // its name only once its table is in it, so an empty file there is none: opened, it would become
    // an empty journal, and the files it changed would stay with the rollback reported done.
    if (bdfs::is_regular_file(bdfs::symlink_status(file, ec)) && bdfs::file_size(file, ec) == 0 && !ec)
        setDamagedDirectJournalAside(transactionId, file, "the file is empty");
    try {
        return transactional::Journal(transactional::PendingFile{}, file);
    } catch (const transactional::JournalDamaged& e) {
        setDamagedDirectJournalAside(transactionId, file, e.what());
    } catch (const transactional::JournalInUse&) {
        throw;
    } catch (const std::exception& e) {
        // Not damage (descriptors, I/O, a full disk): the journal is kept to finish the transaction
        // at a later try.
        const std::string text = "The deployment journal of transaction " + std::to_string(transactionId) +
                                 " cannot be opened now (" + e.what() + "); it is kept for a later try.";
        LOG(error) << "[zep.deploy] " << text;
        throw std::runtime_error(text);
    }
}

// A deployment without a listener (made to finish a journal of an earlier run) has nobody to tell.
Emitter emitterDroppingWithoutListener(const Emitter& emitter) {
    if (emitter.listener()) return emitter;
    return Emitter(emitter.source(), [](const Event<Progress>&) { return true; });
}

void emitServiceBundleProgress(const Emitter& emitter, deployment2::ReportKind kind,
                               const deployment2::DeployProgress& progress) {
    if (kind != deployment2::ReportKind::Bundle || !emitter.listener()) return;
    try {
        emitter.emit(Progress{progress.text, static_cast<std::int64_t>(progress.current),
                              static_cast<std::int64_t>(progress.total)});
    } catch (const std::exception& e) {
        // Runs on the service's call-back thread: nothing above it could handle the failure.
        LOG(error) << "[zep.deploy] Progress listener failed: " << e.what();
    } catch (...) {
        LOG(error) << "[zep.deploy] Progress listener failed";
    }
}

nlohmann::json parseServiceReply(const std::string& text) { return utils::parseJson(text); }

[[noreturn]] void throwInvalidServiceReply() {
    std::throw_with_nested(std::runtime_error("Invalid response from deployment service."));
}

}  // namespace

BundleDeployment::BundleDeployment(const Configuration& configuration, std::uint64_t transactionId, Emitter emitter)
        : configuration_(configuration), transactionId_(transactionId), emitter_(std::move(emitter)) {}

BundleDeployment::~BundleDeployment() = default;

DirectBundleDeployment::DirectBundleDeployment(const Configuration& configuration, std::uint64_t transactionId,
                                               Emitter emitter)
        : BundleDeployment(configuration, transactionId, std::move(emitter)),
          implementation_(std::in_place, openDirectBundleJournal(configuration_, transactionId_),
                          emitterDroppingWithoutListener(emitter_), currentFilesystemUser()) {}

BundleDeploymentImpl& DirectBundleDeployment::implementation() {
    if (!implementation_) {
        throw std::logic_error("The deployment of transaction " + std::to_string(transactionId_) +
                               " is already committed or rolled back.");
    }
    return *implementation_;
}

std::pair<Manifest, std::filesystem::path> DirectBundleDeployment::createArchive(
    const InstallationEnvironment& environment, const ManifestSourceEntries& files) {
    return implementation().createArchive(environment, files, configuration_.getPath("zep.temp_dir"));
}

Manifest DirectBundleDeployment::createManifest(const InstallationEnvironment& environment,
                                                const ManifestSourceEntries& files) {
    return implementation().createManifest(environment, files);
}

std::vector<std::filesystem::path> DirectBundleDeployment::execute(DeploymentPlan plan) {
    BundleDeploymentImpl& implementation = this->implementation();
    // As the service does: every path is reached from its plug-in folder (or, while that is still
    // to be made, from the nearest folder above it that is there) without passing a link.
    if (!plan.folders.empty()) {
        std::vector<bdfs::path> roots;
        for (const bdfs::path& folder : plan.folders) {
            bdfs::path there = folder.lexically_normal();
            std::error_code ec;
            while (there.has_relative_path() && !bdfs::is_directory(there, ec)) there = there.parent_path();
            roots.push_back(there);
        }
        // Where the archives it makes wait,
        if (configuration_.contains("zep.temp_dir"))
            if (const bdfs::path temp = configuration_.getPath("zep.temp_dir"); temp.is_absolute())
                roots.push_back(temp);
        // and where the journal parks the files it moves aside: on a volume others may write, a
        // folder whose name is chosen as it runs, which a later start must reach to finish it.
        implementation.setFileRoots(BundleDeploymentImpl::confinedRoots(
            std::move(roots), std::vector<bdfs::path>(plan.folders.begin(), plan.folders.end()), {}));
    }
    return implementation.execute(plan);
}

// The journal file is deleted as the implementation goes: a file left after its transaction ended
// would be taken, at a later start, for an unfinished deployment of a new transaction with this id.
// Ending it again the same way does nothing more; the other way is refused.
bool DirectBundleDeployment::rollback() {
    if (!implementation_ && !committed_) return false;
    const bool forward = implementation().rollback();
    // An earlier walk stopped at a link: what now stands there may not be the folder the steps were
    // made in (an empty one will do for the walk), so the folders, not the journal, tell the side.
    if (implementation_->journal().linkMet()) undoUncertain_ = true;
    implementation_.reset();
    committed_ = forward;
    return forward;
}

void DirectBundleDeployment::commit() {
    if (!implementation_ && committed_) return;
    implementation().commit();
    implementation_.reset();
    committed_ = true;
}

ZEPServiceClient::ZEPServiceClient(Reporter reporter) : reporter_(std::move(reporter)) {}

void ZEPServiceClient::reportProgress(deployment2::ReportKind kind, const deployment2::DeployProgress& progress) {
    if (reporter_) reporter_(kind, progress);
}

void ZEPServiceClient::Complete(deployment2::Status status, const std::string& text) {
    try {
        promise_.set_value(deployment2::DeploymentCompletion{status, text});
    } catch (const std::exception& e) {
        LOG(warning) << "[zep.deploy] Possible sync error in service callback: " << e.what();
    }
}

ServiceBundleDeployment::ServiceBundleDeployment(const Configuration& configuration, std::uint64_t transactionId,
                                                 Emitter emitter, deployment2::ServiceFactory serviceFactory)
        : BundleDeployment(configuration, transactionId, std::move(emitter)),
          serviceFactory_(std::move(serviceFactory)) {
    const std::filesystem::path folder = configuration_.getPath("zep.root_dir") / serviceTransactionsFolder;
    ensureDirectory(folder);
    // The owner's bits only: the folder stays private to the user like the rest of the root.
    ensurePermissions(folder, std::filesystem::perms::owner_all);
}

std::pair<std::shared_ptr<deployment2::IService>, std::shared_ptr<ZEPServiceClient>>
ServiceBundleDeployment::connect() {
    std::shared_ptr<deployment2::IService> service = serviceFactory_ ? serviceFactory_(configuration_) : nullptr;
    if (!service) throw std::runtime_error("Failed to connect/configure the service");
    // The client may outlive this deployment (the service keeps it until it completes), so the
    // reporter holds its own copy of the emitter.
    auto client = std::make_shared<ZEPServiceClient>(
        [emitter = emitter_](deployment2::ReportKind kind, const deployment2::DeployProgress& progress) {
            emitServiceBundleProgress(emitter, kind, progress);
        });
    return {std::move(service), std::move(client)};
}

deployment2::DeploymentCompletion ServiceBundleDeployment::callOnce(const char* operation, const Call& start) {
    LOG(trace) << "[zep.deploy] ServiceBundleDeployment::" << operation << "()";
    auto [service, client] = connect();
    std::future<deployment2::DeploymentCompletion> completion = client->future();
    const deployment2::Status status = start(*service, client);
    if (status != deployment2::Status::OK) {
        if (std::string_view(operation) == "execute") {
            LOG(info) << "[zep.deploy] ServiceBundleDeployment::execute error " << static_cast<std::uint32_t>(status);
        }
        // A busy service was reached: it finishes earlier work (another task, or the rollback of
        // a client that has gone), which only time ends.
        throw std::runtime_error(status == deployment2::Status::ServiceBusy
                                     ? "Unable to connect to deployment service. It is busy finishing earlier work; "
                                       "try again in a moment."
                                     : "Unable to connect to deployment service.");
    }
    service->WatchClient(client);
    deployment2::DeploymentCompletion result = completion.get();
    if (deployment2::serviceWentSilent(result)) serviceSilent_ = true;
    if (serviceEndedDuring(result)) {
        // Not a refusal: the service died, and what it began is now undone.
        const std::string_view name(operation);
        if (name == "rollback" || name == "commit")
            LOG(error) << "[zep] The deployment service ended during the " << name << " of transaction "
                       << transactionId_ << ".";
        else
            LOG(error) << "[zep] The deployment service ended during transaction " << transactionId_
                       << "; rolling back.";
    }
    return result;
}

bool ServiceBundleDeployment::serviceEndedDuring(const deployment2::DeploymentCompletion& result) {
    return result.status == deployment2::Status::ServiceUnavailable && result.text == deployment2::serviceCrashedText;
}

std::string ServiceBundleDeployment::call(const char* operation, const Call& start) {
    const std::string_view name(operation);
    if (serviceSilent_)
        throw std::runtime_error(
            "The deployment service stopped answering during this change, which is settled when "
            "the service answers again or at the next start of Brindle Manager.");
    if (name != "rollback" && name != "commit") {
        deployment2::DeploymentCompletion result = callOnce(operation, start);
        if (result.status != deployment2::Status::OK) {
            std::string text = "Error communicating with deployment service. " + result.text;
            // The change is undone after this; what the person can do about the cause is said here.
            if (result.text.find("disk is full") != std::string::npos)
                text += ". Free some disk space, then try again.";
            throw std::runtime_error(text);
        }
        return std::move(result.text);
    }
    // The service's journal outlives it: when the service died under the call, or a dying one
    // could not be reached, a new service, started on demand, finishes the undo or the commit from
    // where the dead one stopped, so that the folder is whole again now and not only at the next
    // start. Once only: a service that keeps failing is reported.
    std::optional<deployment2::DeploymentCompletion> result;
    try {
        result = callOnce(operation, start);
    } catch (const std::exception& e) {
        LOG(warning) << "[zep] The deployment service could not take the " << name << " of transaction "
                     << transactionId_ << ": " << e.what();
    }
    if (!result || serviceEndedDuring(*result)) {
        LOG(info) << "[zep] A new deployment service finishes the " << name << " of transaction " << transactionId_
                  << ".";
        result = callOnce(operation, start);
    }
    if (result->status == deployment2::Status::RolledBackAlready && name == "rollback") {
        // The service undid it on its own (its client gone, or the service stopping): done.
        LOG(info) << "[zep.deploy] " << result->text;
        return {};
    }
    if (result->status == deployment2::Status::RolledBackInPart && name == "rollback") {
        // The service's own undo stopped at a damaged journal: nothing is left to undo, and the
        // folders, not this answer, tell which side the change left.
        LOG(error) << "[zep.deploy] " << result->text;
        undoUncertain_ = true;
        return {};
    }
    if (result->status != deployment2::Status::OK)
        throw std::runtime_error("Error communicating with deployment service. " + result->text);
    return std::move(result->text);
}

std::pair<Manifest, std::filesystem::path> ServiceBundleDeployment::createArchive(
    const InstallationEnvironment& environment, const ManifestSourceEntries& files) {
    const std::string text =
        call("createArchive", [&](deployment2::IService& service, std::shared_ptr<deployment2::IClient> client) {
            return service.ZEPCreate(transactionId_, environment, files, true, std::move(client));
        });
    try {
        const nlohmann::json reply = parseServiceReply(text);
        std::filesystem::path path(reply.at("path").get<std::string>());
        return {reply.at("manifest").get<Manifest>(), std::move(path)};
    } catch (const nlohmann::json::exception&) {
        throwInvalidServiceReply();
    }
}

Manifest ServiceBundleDeployment::createManifest(const InstallationEnvironment& environment,
                                                 const ManifestSourceEntries& files) {
    const std::string text =
        call("createManifest", [&](deployment2::IService& service, std::shared_ptr<deployment2::IClient> client) {
            return service.ZEPCreate(transactionId_, environment, files, false, std::move(client));
        });
    try {
        return parseServiceReply(text).at("manifest").get<Manifest>();
    } catch (const nlohmann::json::exception&) {
        throwInvalidServiceReply();
    }
}

std::vector<std::filesystem::path> ServiceBundleDeployment::execute(DeploymentPlan plan) {
    const std::string text =
        call("execute", [&](deployment2::IService& service, std::shared_ptr<deployment2::IClient> client) {
            return service.ZEPExecute(transactionId_, std::move(plan), std::move(client));
        });
    try {
        std::vector<std::filesystem::path> paths;
        for (const std::string& path : parseServiceReply(text).at("paths").get<std::vector<std::string>>()) {
            paths.emplace_back(path);
        }
        return paths;
    } catch (const nlohmann::json::exception&) {
        throwInvalidServiceReply();
    }
}

bool ServiceBundleDeployment::journalPresent() const {
    const std::filesystem::path journal =
        configuration_.getPath("zep.root_dir") / serviceTransactionsFolder / std::to_string(transactionId_);
    std::error_code ec;
    if (std::filesystem::symlink_status(journal, ec).type() != std::filesystem::file_type::not_found) return true;
    LOG(trace) << "[zep.deploy] ServiceBundleDeployment: no journal of transaction " << transactionId_
               << ", nothing for the service to finish";
    return false;
}

bool ServiceBundleDeployment::rollback() {
    if (!journalPresent()) return false;
    const std::string text =
        call("rollback", [&](deployment2::IService& service, std::shared_ptr<deployment2::IClient> client) {
            return service.ZEPRollback(transactionId_, std::move(client));
        });
    // The service answers a rollback it finished forward (its commit had begun) with "committed".
    if (text.empty()) return false;
    try {
        const nlohmann::json reply = parseServiceReply(text);
        return reply.is_object() && reply.value("committed", false);
    } catch (const std::exception&) {
        return false;
    }
}

void ServiceBundleDeployment::commit() {
    if (!journalPresent()) return;
    call("commit", [&](deployment2::IService& service, std::shared_ptr<deployment2::IClient> client) {
        return service.ZEPCommit(transactionId_, std::move(client));
    });
}

void ServiceBundleDeployment::setAside() {
    if (!journalPresent()) return;
    call("setAside", [&](deployment2::IService& service, std::shared_ptr<deployment2::IClient> client) {
        return service.ZEPSetAside(transactionId_, std::move(client));
    });
}

}  // namespace bw::bm::zep
