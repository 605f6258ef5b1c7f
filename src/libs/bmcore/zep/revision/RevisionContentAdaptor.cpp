/*
 * Carries package revisions between this machine and the package service, either packed as one
 * archive or file by file. An upload opens a transaction, has a deployment build the manifest,
 * posts that manifest to create the revision, sends the content to the targets named in the reply
 * and commits last. A deploy goes the other way: it completes a plan of steps, checks it and
 * settles the mode before it opens a transaction, then runs the plan through a shared helper that
 * commits or tells the caller how it failed. Progress is one running count that repeated transfers
 * advance and that stays within its total.
 */
#include "bmcore/zep/revision/RevisionContentAdaptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <limits>
#include <random>
#include <stdexcept>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bmcore/logging/Log.h"
#include "bmcore/network/Network.h"
#include "bmcore/sysinfo/bwsysinfo.h"
#include "bmcore/transactional/Transaction.h"
#include "bmcore/zep/deploy/Hash.h"
#include "bmcore/zep/deployment/BundleDeployment.h"
#include "bmcore/zep/deployment/DeploymentActor.h"
#include "bmcore/zep/fscompat/SystemQueries.h"
#include "bmcore/zep/revision/DeploymentModeResolution.h"
#include "bmcore/zep/store/Folders.h"
#include "bmcore/zep/store/PlatformInfo.h"
#include "common/FileIo.h"
#include "common/JsonParse.h"
#include "deployment2/bundle/DeploymentPlanJson.h"
#include "deployment2/client/futuristic.h"

namespace bw::bm::zep {

namespace {

// Removes a temporary file or folder on every way out.
class AdaptorTempRemover {
public:
    // The path need not exist, now or later: removing a missing path counts as success. Callers
    // can therefore set up the removal before they create anything there.
    explicit AdaptorTempRemover(std::filesystem::path path) : path_(std::move(path)) {}
    ~AdaptorTempRemover() {
        if (path_.empty()) return;
        std::error_code ec;
        // The overload with an error code is used because an exception leaving a destructor during
        // unwinding would end the program. A failed removal is only logged.
        std::filesystem::remove_all(path_, ec);
        if (ec) LOG(error) << "[zep] Unable to remove temporary path " << path_.string() << ": " << ec.message();
    }
    // A copy would remove the path when it went out of scope, while the original still relied on
    // it.
    AdaptorTempRemover(const AdaptorTempRemover&) = delete;
    AdaptorTempRemover& operator=(const AdaptorTempRemover&) = delete;

private:
    std::filesystem::path path_;
};

// A file of our own, created 0600 (never through a link), closed on every way out.
class AdaptorOutputFile {
public:
    // A failed open leaves fd_ negative and the reason in errno, so callers check isOpen at once,
    // before another call can change errno. A file already at the path is emptied.
    explicit AdaptorOutputFile(const std::filesystem::path& path)
            : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600)) {}
    ~AdaptorOutputFile() { close(); }
    AdaptorOutputFile(const AdaptorOutputFile&) = delete;
    AdaptorOutputFile& operator=(const AdaptorOutputFile&) = delete;

    bool isOpen() const noexcept { return fd_ >= 0; }
    // Each call overwrites error_, so a later successful write would clear an earlier failure. The
    // download callbacks stop the transfer at the first false, which keeps that failure for
    // throwIfNotWritten.
    bool write(std::string_view data) {
        error_ = utils::writeAll(fd_, data);
        return error_ == 0;
    }
    // Can be called repeatedly: once the descriptor is given up, further calls return true. That
    // lets throwIfNotWritten close early and the destructor close again without effect.
    bool close() {
        if (fd_ < 0) return true;
        const int result = ::close(fd_);
        // Given up even when close failed, because the number may already belong to another file
        // and closing it twice could hit that one.
        fd_ = -1;
        // An earlier write error stays, being the first cause; the close's own error counts only
        // when the writes went well.
        if (result != 0 && error_ == 0) error_ = errno;
        return result == 0;
    }
    // Why the last write or the close failed (an errno value); 0 when none did.
    int error() const noexcept { return error_; }

private:
    int fd_ = -1;
    int error_ = 0;
};

// A write or close that failed says so before the transfer's own failure, which only follows from it.
void throwIfNotWritten(AdaptorOutputFile& file, const std::filesystem::path& target) {
    // Closing comes before the check because some file systems report a failed write only at
    // close, such as a full quota on a network mount.
    const bool closed = file.close();
    if (file.error() != 0)
        throw std::system_error(file.error(), std::generic_category(), "Cannot write " + target.string());
    if (!closed) throw std::runtime_error("close");
}

// Reads a setting in whole seconds and returns milliseconds, so 300 becomes 300000. Zero passes
// through as zero; a negative value is refused with the key in the message.
std::chrono::milliseconds adaptorTimeout(const Configuration& configuration, const char* key) {
    const std::int64_t seconds = configuration.getInteger(key);
    // Refused rather than overflowed when made milliseconds.
    if (seconds < 0 || seconds > std::numeric_limits<std::int64_t>::max() / 1000)
        throw std::runtime_error(std::string("Invalid value of ") + key + ".");
    return std::chrono::milliseconds(seconds * 1000);
}

// A count of the create reply as an integer of type T: a whole number within T's range, or a
// floating value truncated into it. Anything else is the JSON library's type error, never a
// value converted out of range.
template <class T>
T adaptorReplyCount(const nlohmann::json& value) {
    // This test has to come before is_number_integer, which is also true for unsigned values. With
    // T as int32, 3000000000 fails in_range and goes on to the type error at the end.
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (std::in_range<T>(n)) return static_cast<T>(n);
    } else if (value.is_number_integer()) {
        // Reached by negative numbers in parsed JSON. With T as int32, -1 is returned as it is;
        // with T as uint64 it is refused instead of wrapping to a huge count.
        const auto n = value.get<std::int64_t>();
        if (std::in_range<T>(n)) return static_cast<T>(n);
    } else if (value.is_number_float()) {
        // The upper bound is built from half the maximum because max() + 1 would overflow T, and
        // max() itself may round when made a double. For int32 this gives (1073741823 + 1) * 2.0 =
        // 2147483648.0, the first value that no longer fits.
        const double n = value.get<double>();
        // Both bounds are exact powers of two, so the comparisons are exact.
        const double above = static_cast<double>(std::numeric_limits<T>::max() / 2 + 1) * 2.0;
        // One below the minimum, exclusive, since truncation goes towards zero. For an unsigned T
        // it is -1.0, so -0.5 still passes and becomes 0.
        const double below = static_cast<double>(std::numeric_limits<T>::min()) - 1.0;
        // NaN fails both comparisons and ends in the type error. Casting a floating value that is
        // out of range would be undefined behaviour.
        if (n > below && n < above) return static_cast<T>(n);
    } else {
        return value.get<T>();  // other kinds as the library reads them, or its type error
    }
    // Reached by numbers of a fitting kind but outside T's range. Since it is a JSON exception,
    // the handler in createRemoteRevision turns it into the same message as a missing field.
    throw nlohmann::json::type_error::create(302, "type must be number within range, but is " + value.dump(), &value);
}

// The limit keeps the seconds times 1000 within unsigned as well: with 32 bits, 4294967 is the
// largest value accepted.
unsigned adaptorUploadTimeoutSeconds(const Configuration& configuration) {
    const std::int64_t seconds = configuration.getInteger("serverorigin.upload-timeout-seconds");
    if (seconds < 0 || seconds > static_cast<std::int64_t>(std::numeric_limits<unsigned>::max() / 1000))
        throw std::runtime_error("Invalid value of serverorigin.upload-timeout-seconds.");
    return static_cast<unsigned>(seconds);
}

// Returns a reference into the given flow, which must outlive its use. Any other kind of flow
// throws, so callers need no null check.
const HttpTargetSingle& adaptorSingleTarget(const UploadFlow& flow) {
    const auto* target = std::get_if<HttpTargetSingle>(&flow);
    if (target == nullptr) throw std::logic_error("Invalid upload flow, only 'http-single' is supported.");
    return *target;
}

// Automatic mode is worked out from the plan's steps, so the plan has to be complete when this is
// called. A mode given explicitly is kept as it is.
DeploymentMode adaptorDeployMode(DeploymentMode mode, const DeploymentPlan& plan) {
    return mode == DeploymentMode::auto_ ? resolveDeploymentMode(plan.steps) : mode;
}

// A plan for the service travels in one call: one the pipe cannot carry is refused in words here,
// before anything is fetched, started or written.
void requirePlanFitsTheService(const DeploymentPlan& plan, DeploymentMode mode) {
    // The returned count is dropped on purpose; the call is made for the exception it raises on a
    // plan that does not fit. Other modes do not send the plan and skip the check.
    if (mode == DeploymentMode::service) (void)deployment2::executeArgumentsUnits(plan);
}

// Calls `visit` with the remote source of each step that adds or modifies a file, in plan order.
template <typename Visit>
void forEachRemoteSource(DeploymentPlan& plan, Visit visit) {
    // nameRemoteSources and downloadRemoteSource both number their files through this walk. Its
    // order and its filter must stay the same for both, or the names measured would differ from
    // the names used.
    for (auto& [path, queue] : plan.steps) {
        for (DeploymentPlan::Step& step : queue) {
            if (!std::holds_alternative<DeploymentPlan::AddFile>(step.operation) &&
                !std::holds_alternative<DeploymentPlan::ModifyFile>(step.operation))
                continue;
            // A step whose content comes from elsewhere, such as a known local file, is passed
            // over and takes no number.
            if (auto* remote = std::get_if<DeploymentPlan::RemoteSource>(&step.source())) visit(*remote);
        }
    }
}

// The names downloadRemoteSource gives the downloads ("0", "1", ... in plan order).
void nameRemoteSources(DeploymentPlan& plan, const std::filesystem::path& folder) {
    // Counts remote sources and not steps: with a remote, a local and a remote source, the remote
    // ones become 0 and 1. It sets paths only; the files come later.
    std::uint64_t counter = 0;
    forEachRemoteSource(
        plan, [&](DeploymentPlan::RemoteSource& remote) { remote.path = folder / std::to_string(counter++); });
}

// The bytes a deployment fetches: the manifest size of every file the plan takes from the
// service.
std::uint64_t remoteSourceBytes(const DeploymentPlan& plan, const Manifest& manifest) {
    // Walks the steps itself because forEachRemoteSource needs a plan it may change. A pattern
    // that occurs in two steps counts twice, just as it is downloaded twice.
    std::uint64_t total = 0;
    for (const auto& [path, queue] : plan.steps) {
        for (const DeploymentPlan::Step& step : queue) {
            if (!std::holds_alternative<DeploymentPlan::AddFile>(step.operation) &&
                !std::holds_alternative<DeploymentPlan::ModifyFile>(step.operation))
                continue;
            const auto* remote = std::get_if<DeploymentPlan::RemoteSource>(&step.source());
            if (remote == nullptr) continue;
            const auto entry = manifest.files.find(remote->pattern);
            // A pattern missing from the manifest adds nothing here; downloadRemoteSource raises
            // the error for it when its turn comes.
            if (entry != manifest.files.end()) total += entry->second.size;
        }
    }
    return total;
}

// Makes the deployment in `transaction` once `prepare` has run (the downloads that belong to it),
// runs `plan` and commits; a failure first tells the context which way the transaction went.
template <class Emitter, class Prepare>
RevisionContentAdaptor::ContentResult adaptorDeployInTransaction(transactional::Transaction& transaction,
                                                                 const Emitter& emitter, DeploymentMode mode,
                                                                 DeploymentPlan& plan,
                                                                 RevisionContentAdaptor::DeployContext& context,
                                                                 Prepare&& prepare) {
    // Declared outside the try block so that the handlers can still ask it. It stays null when
    // getting the actor, the downloads or make itself fail.
    std::shared_ptr<BundleDeployment> deployment;
    // Asked after this returns (ChangeIntentGuard): it holds the deployment itself.
    const auto undoUncertain = [&deployment] {
        // The shared pointer is captured by value, which keeps the deployment alive for as long as
        // someone holds the returned function. Without a deployment the answer is false, as
        // nothing was run.
        return std::function<bool()>([deployment] { return deployment && deployment->undoUncertain(); });
    };
    const auto failed = [&] {
        if (context.onFailure) context.onFailure(transaction.journal().commitMarked(), undoUncertain());
    };
    try {
        // The actor is obtained first, so that a failure to get one comes before any time is spent
        // in prepare.
        auto actor = transaction.getDeploymentActor();
        prepare();
        deployment = actor->make(transaction.id(), emitter, mode);
        // The last call to the context before the plan runs. It hands over the transaction's id
        // and journal path, so whatever the caller must record about them is in place before files
        // change.
        if (context.beforeFirstFile) context.beforeFirstFile(transaction.id(), transaction.journal().path());
        // The plan is moved away here. Anything that reads it, such as the downloads in prepare,
        // has to be finished by now.
        deployment->execute(std::move(plan));

        // The manifest leaves the context at this point and travels in the result. The file
        // downloads read context.manifest, which is another reason why prepare runs earlier.
        RevisionContentAdaptor::ContentResult result{context.revisionId, std::move(context.manifest)};
        // Called before the commit, so an exception thrown by the callback still reaches the
        // handlers below with the transaction uncommitted.
        if (context.onDeployed) context.onDeployed(result);
        // A throw from the commit lands in the same handlers. That is why they ask the journal for
        // its commit mark and do not take every failure for a rollback.
        transaction.commit();
        return result;
    } catch (const std::exception& e) {
        // The context hears of the failure before the crash handling below, which is given the
        // transaction and might change what there is to report.
        failed();
        deployment2::settleServiceCrash(transaction, e, undoUncertain());
        throw;
    } catch (...) {
        // For exceptions not derived from std::exception. There is no exception object to hand to
        // settleServiceCrash, so only the context is told.
        failed();
        throw;
    }
}

}  // namespace

RevisionContentAdaptor::~RevisionContentAdaptor() = default;

// The transaction starter is kept as a callable and invoked anew in each upload or deploy, so one
// adaptor can serve several of them in turn.
PackageStoreRevisionContentAdaptorBase::PackageStoreRevisionContentAdaptorBase(
    const Configuration& configuration, ApplicationHost::StartTransaction startTransaction, Emitter emitter,
    PreAccess preAccess)
        : configuration_(configuration),
          startTransaction_(std::move(startTransaction)),
          emitter_(std::move(emitter)),
          preAccess_(std::move(preAccess)) {}

// Addresses are built by appending "/cpp/zep/..." directly, so a slash at the end of the setting
// would appear doubled.
std::string PackageStoreRevisionContentAdaptorBase::serverOrigin() const {
    return configuration_.getString("serverorigin.zep");
}

// An upload has no plan to judge the mode by, so automatic mode looks at where the files lie. One
// file under the program files folder is enough to choose the service, since the mode applies to
// the whole deployment. An empty set of files gives the default mode.
DeploymentMode PackageStoreRevisionContentAdaptorBase::resolveUploadMode(DeploymentMode mode,
                                                                         const FileDiscoveryResult& files) {
    if (mode != DeploymentMode::auto_) return mode;
    const std::filesystem::path programFiles(programFilesFolder().string());
    for (const auto& [key, entry] : files.files)
        if (isPathPrefix(programFiles, entry.value)) return DeploymentMode::service;
    return DeploymentMode::default_;
}

// Returns a name of four groups of four hex digits, such as 3fa9-01bc-77de-c204, which makes 64
// random bits. Only the parent folder is created; the caller decides whether the path becomes a
// file or a folder.
std::filesystem::path PackageStoreRevisionContentAdaptorBase::freshTempPath() const {
    const std::filesystem::path folder = configuration_.getPath("zep.temp_dir");
    ensureDirectory(folder);
    static constexpr char hexDigits[] = "0123456789abcdef";
    std::random_device device;
    // Both ends are inclusive, so the results 0 to 15 match the sixteen digits and do not reach
    // the string's terminating zero.
    std::uniform_int_distribution<int> digit(0, 15);
    std::string name;
    for (int group = 0; group < 4; ++group) {
        if (group != 0) name.push_back('-');
        for (int i = 0; i < 4; ++i) name.push_back(hexDigits[digit(device)]);
    }
    return folder / name;
}

void PackageStoreRevisionContentAdaptorBase::report(const std::string& step, std::uint64_t current,
                                                    std::uint64_t total) const {
    if (!emitter_.listener()) return;
    emitter_.emit(Progress{step, static_cast<std::int64_t>(current), static_cast<std::int64_t>(total)});
}

// Moves the shared progress to `current`, held to the total, and emits only when that changes the
// number. With a total of 100, a count of 130 is reported as 100 and a following 140 is silent. A
// negative total is treated as 0.
void PackageStoreRevisionContentAdaptorBase::reportCapped(Progress& progress, std::uint64_t current) const {
    const auto total = static_cast<std::uint64_t>(std::max<std::int64_t>(progress.total, 0));
    const auto capped = static_cast<std::int64_t>(std::min(current, total));
    // Because an unchanged value is silent, the opening event at 0 does not come from here;
    // callers send it through report.
    if (capped == progress.current) return;
    progress.current = capped;
    report(progress.step, static_cast<std::uint64_t>(progress.current), static_cast<std::uint64_t>(progress.total));
}

// Both adaptors create a revision through this call; a null archive means the content will follow
// file by file. The reply is returned as text because each adaptor expects different fields in it.
std::string PackageStoreRevisionContentAdaptorBase::postCreateRevision(const UploadTarget& target,
                                                                       const Manifest& manifest,
                                                                       const std::filesystem::path* archive) const {
    std::uint64_t archiveSize = 0;
    if (archive != nullptr) {
        // Measured before the request is built, so an empty archive is refused before the service
        // creates a revision for it.
        archiveSize = std::filesystem::file_size(*archive);
        if (archiveSize == 0) throw std::runtime_error("Created package must not be empty.");
    }
    const std::string address =
        fmt::format("{}/cpp/zep/packages/{}", serverOrigin(), packageServicePathSegment(target.packageId));

    const auto platform = getPlatformInfo();
    const auto version = configuration_.find("application.version");
    http::Multipart parts;
    parts.push_back(http::Part::buffer("manifest", nlohmann::json(manifest).dump(), "manifest.json"));
    parts.push_back(http::Part::text("created_with[platform][os]", operatingSystemName(currentOperatingSystem())));
    parts.push_back(http::Part::text("created_with[platform][arch]", architectureName(currentArchitecture())));
    // Reading with at() turns a missing platform entry into an exception, so no request goes out
    // with that field blank.
    parts.push_back(http::Part::text("created_with[platform][version]", platform.at("version")));
    parts.push_back(http::Part::text("created_with[platform][locale]", platform.at("locale")));
    parts.push_back(http::Part::text("created_with[tool]", "BM " + version.value_or("4.2.6")));
    parts.push_back(http::Part::text("created_with[hardware_uid]", sysinfo::getMachineIdentifier()));
    if (archive != nullptr) parts.push_back(http::Part::text("package[size]", std::to_string(archiveSize)));
    // Each constraint becomes a part of its own; the closing [] in the name marks the value as a
    // list item.
    for (const auto& [name, value] : target.constraints)
        parts.push_back(http::Part::text(fmt::format("constraints[{}][]", name), value));

    http::Session session = Network::configureSession();
    session.setUrl(address);
    session.updateHeader({{"accept", "application/json"}});
    // Without an interceptor the request is sent as it is, and the service decides whether to
    // accept it.
    if (auto auth = Network::authInterceptor()) session.addInterceptor(auth);
    // The request carries the manifest only: its bytes are not the revision's, whose upload
    // reports "Upload" against the content's own size once that is known.
    session.setMultipart(std::move(parts));
    const http::Response response = session.Post();
    Network::throwIfFailed(response);
    return response.text;
}

// ---- archives -----------------------------------------------------------------------------------

RevisionContentArchiveAdaptor::RevisionCreationResult RevisionContentArchiveAdaptor::createRemoteRevision(
    const UploadTarget& target, const Manifest& manifest, const std::filesystem::path& archive) const {
    // Posted outside the try block, so that network and service errors keep their own messages and
    // only a malformed reply is reworded.
    const std::string body = postCreateRevision(target, manifest, &archive);
    RevisionCreationResult result;
    try {
        const nlohmann::json reply = utils::parseJson(body);
        result.id = idToString(reply.at("resource_package_revision_id"));
        reply.at("upload_to").get_to(result.uploadTo);
    } catch (const nlohmann::json::exception& e) {
        LOG(error) << "[zep] Error parsing package create body. " << e.what();
        throw std::runtime_error("Error parsing package create body.");
    }
    // adaptorSingleTarget throws here for an unsupported flow, so a reply that
    // uploadArchiveContent could not use is rejected before any content is sent.
    if (result.id.empty() || adaptorSingleTarget(result.uploadTo).url.empty())
        throw std::runtime_error("Invalid package create response.");
    return result;
}

void RevisionContentArchiveAdaptor::uploadArchiveContent(const RevisionCreationResult& created,
                                                         const std::filesystem::path& archive) const {
    const HttpTargetSingle& target = adaptorSingleTarget(created.uploadTo);
    // The total is the archive's size on disk. The total passed to the callback is ignored, so
    // that every event refers to the same number.
    const std::uint64_t size = std::filesystem::file_size(archive);
    Progress progress{"Upload", 0, static_cast<std::int64_t>(size)};
    report(progress.step, 0, size);
    uploadToTarget(target, archive, adaptorUploadTimeoutSeconds(configuration_),
                   [&](std::uint64_t sent, std::uint64_t) { reportCapped(progress, sent); });
    // Brings the count to the full size if the last callback fell short of it; otherwise this is
    // silent.
    reportCapped(progress, size);
}

void RevisionContentArchiveAdaptor::downloadArchiveContent(const std::string& address,
                                                           const std::filesystem::path& target) const {
    try {
        // Lives inside the try block so that it is closed before the handler below removes the
        // file.
        AdaptorOutputFile file(target);
        if (!file.isOpen()) throw std::system_error(errno, std::generic_category(), "open");
        // The size is the answer's: nothing is reported before it is known.
        Progress progress{"Download", 0, 0};
        std::uint64_t received = 0;
        http::Session session = Network::configureSession();
        session.setUrl(address);
        session.updateHeader({{"accept", "application/x-gtar, application/zip, application/octet-stream"}});
        session.setTimeout(adaptorTimeout(configuration_, "serverorigin.download-timeout-seconds"));
        if (auto auth = Network::authInterceptor()) session.addInterceptor(auth);
        session.setProgressCallback(
            [&](std::int64_t downloadTotal, std::int64_t downloadNow, std::int64_t, std::int64_t) {
                // A total of zero means that the size is not known yet. Returning true lets the
                // transfer go on.
                if (downloadTotal <= 0) return true;
                // A total of 0 doubles as the mark that the opening event has not been sent, so
                // that event goes out once.
                if (progress.total == 0) {
                    progress.total = downloadTotal;
                    report(progress.step, 0, static_cast<std::uint64_t>(downloadTotal));
                }
                // Raised to at least 0 before the cast, since a negative count would become a huge
                // unsigned one and be reported as complete.
                reportCapped(progress, static_cast<std::uint64_t>(std::max<std::int64_t>(downloadNow, 0)));
                return true;
            });
        // Returning false after a failed write stops the transfer. throwIfNotWritten then names
        // the disk error, which the response alone would show only as an interrupted download.
        const http::Response response = session.Download([&](std::string_view data) {
            received += data.size();
            return file.write(data);
        });
        throwIfNotWritten(file, target);
        Network::throwIfFailed(response);
        // What arrived is the whole: an answer without its size reports once, here.
        progress.total = static_cast<std::int64_t>(received);
        // If the answer gave no size and 5000 bytes came, this sends a single event of 5000 out of
        // 5000. If the size was known and already reached, nothing is sent.
        reportCapped(progress, received);
    } catch (const std::exception& e) {
        LOG(error) << "[zep] Archive download failed. " << e.what();
        std::error_code ec;
        // Removes a partial file. Errors of the removal are ignored, so they cannot replace the
        // failure being reported.
        std::filesystem::remove(target, ec);
        // The cause goes with it, so that the person learns why (a full disk, a broken connection).
        std::throw_with_nested(std::runtime_error("Unable to download revision content."));
    }
}

RevisionContentAdaptor::ContentResult RevisionContentArchiveAdaptor::upload(
    UploadContext context, const InstallationEnvironment& environment, const FileDiscoveryResult& files,
    const InstalledPackageInstance* /*installed*/, ManifestCallback manifestCallback) {
    // An upload needs the transaction to obtain a deployment actor and the id its deployment runs
    // under.
    transactional::Transaction transaction = startTransaction_();
    auto actor = transaction.getDeploymentActor();
    auto deployment = actor->make(transaction.id(), emitter_, resolveUploadMode(context.mode, files));
    auto [manifest, archive] = deployment->createArchive(environment, files.files);
    // Takes charge of the archive as soon as it exists, so that the checks and network calls below
    // can throw without leaving it behind.
    AdaptorTempRemover removeArchive(archive);
    if (manifest.files.empty()) throw std::runtime_error("Manifest contains no files.");
    // Runs before the service is contacted, so a callback that throws prevents the revision from
    // being created.
    if (manifestCallback) manifestCallback(manifest);
    const RevisionCreationResult created = createRemoteRevision(context.target, manifest, archive);
    uploadArchiveContent(created, archive);
    // Reached only after the content has been sent; a failure above leaves the transaction
    // uncommitted.
    transaction.commit();
    return ContentResult{created.id, std::move(manifest)};
}

RevisionContentAdaptor::ContentResult RevisionContentArchiveAdaptor::deploy(DeployContext context) {
    const std::string address =
        fmt::format("{}/cpp/zep/packages/{}/{}/download", serverOrigin(), packageServicePathSegment(context.packageId),
                    packageServicePathSegment(context.revisionId));
    const std::filesystem::path archive = freshTempPath();
    // Declared before the transaction and therefore destroyed after it, so the archive still
    // exists while a failed transaction is being undone.
    AdaptorTempRemover removeArchive(archive);

    // The plan names the archive before it is fetched, so that one the service could not take is
    // refused before anything is downloaded.
    DeploymentPlan plan(preAccess_);
    // Without an installed instance there is nothing of it to remove, and the plan holds only what
    // the calls below add.
    if (context.installedInstance != nullptr)
        plan.addRemovals(context.installedInstance->environment, context.installedInstance->manifest);
    for (const auto& [environment, manifest] : context.recordedRevisions)
        plan.addRecordedRemovals(environment, manifest);
    if (context.priorFiles) plan.keepPriorFiles(*context.priorFiles);
    // An archive can only be fetched whole: with 12 files in the manifest, 12 known ones avoid the
    // download, while 11 still fetch everything. The comparison is by count, so knownFiles must
    // hold only files of this manifest.
    const bool allKnown = context.knownFiles.size() == context.manifest.files.size();
    if (allKnown)
        plan.addKnownFiles(context.environment, context.manifest, context.knownFiles);
    else
        plan.addArchive(context.environment, context.manifest, archive);
    // Runs once the removals and additions are both in the plan, since a conflict can lie between
    // the two.
    plan.checkConflicts();
    if (context.installOverrides.force_permissions) forcePermissions(plan, *context.installOverrides.force_permissions);
    // Follows forcePermissions, so the directories added here keep the permissions this call gives
    // them instead of the forced ones.
    if (context.deploymentOptions.allow_create_destination_dirs) plan.addMissingDestinationDirectories();
    // Settled after the last change to the plan, because automatic mode depends on its final
    // steps.
    const DeploymentMode mode = adaptorDeployMode(context.deploymentOptions.mode, plan);
    requirePlanFitsTheService(plan, mode);
    // Fetched before the transaction starts, so a failed download leaves no transaction to undo.
    if (!allKnown) downloadArchiveContent(address, archive);

    transactional::Transaction transaction = startTransaction_();
    // The archive is already in place, so there is nothing left to prepare.
    return adaptorDeployInTransaction(transaction, emitter_, mode, plan, context, [] {});
}

// ---- file references ----------------------------------------------------------------------------

RevisionContentFileRefAdaptor::RevisionCreationResult RevisionContentFileRefAdaptor::createRemoteRevision(
    const UploadTarget& target, const Manifest& manifest) const {
    const std::string body = postCreateRevision(target, manifest, nullptr);
    RevisionCreationResult result;
    try {
        const nlohmann::json reply = utils::parseJson(body);
        result.id = idToString(reply.at("resource_package_revision_id"));
        // Kept signed, so a negative count gets through here; the loop in upload then treats it as
        // having no further batch.
        result.batchCount = adaptorReplyCount<std::int32_t>(reply.at("batch_count"));
        result.fileCount = adaptorReplyCount<std::int32_t>(reply.at("file_count"));
        result.fileSize = adaptorReplyCount<std::uint64_t>(reply.at("file_size"));
        const nlohmann::json& batch = reply.at("batch");
        // A null batch leaves the result's batch as it was constructed. The kind of each target is
        // checked later, in uploadBatch.
        if (!batch.is_null()) result.batch = readBatchTargets(batch);
    } catch (const nlohmann::json::exception& e) {
        LOG(error) << "[zep] Error parsing package create body. " << e.what();
        throw std::runtime_error("Error parsing package create body.");
    }
    // Batches are requested by revision id, so an empty one would make those addresses
    // meaningless.
    if (result.id.empty()) throw std::runtime_error("Invalid package create response.");
    return result;
}

std::optional<BatchTargets> RevisionContentFileRefAdaptor::readBatch(const std::string& packageId,
                                                                     const std::string& revisionId,
                                                                     std::uint32_t number) const {
    http::Session session = Network::configureSession();
    session.setUrl(fmt::format("{}/cpp/zep/packages/{}/{}/batch/{}", serverOrigin(),
                               packageServicePathSegment(packageId), packageServicePathSegment(revisionId), number));
    session.updateHeader({{"accept", "application/json"}});
    if (auto auth = Network::authInterceptor()) session.addInterceptor(auth);
    const http::Response response = session.Get();
    Network::throwIfFailed(response);
    const nlohmann::json reply = Network::parseAnswer(response.text);
    const nlohmann::json& batch = reply.at("batch");
    // A null batch is a valid answer and not an error: the caller skips this number and asks for
    // the next.
    if (batch.is_null()) return std::nullopt;
    return readBatchTargets(batch);
}

// Sends the files of one batch one after another. `progress` is shared by all batches of the
// upload, so its count carries on from the previous batch.
void RevisionContentFileRefAdaptor::uploadBatch(const BatchTargets& batch, const Manifest& manifest,
                                                const FileDiscoveryResult& files, Progress& progress) const {
    const unsigned timeout = adaptorUploadTimeoutSeconds(configuration_);
    for (const auto& [key, flow] : batch) {
        const PatternSingular pattern(key);
        // A key in the reply must be found both in the manifest and among the discovered files
        // before its file is sent. Either one missing ends the upload.
        if (manifest.files.count(pattern) == 0) throw std::runtime_error("Batch file key doesnt exist in manifest.");
        const auto source = files.files.find(pattern);
        if (source == files.files.end()) throw std::runtime_error("Invalid file key for batch upload.");
        const HttpTargetSingle& target = adaptorSingleTarget(flow);
        report(progress.step, static_cast<std::uint64_t>(progress.current), static_cast<std::uint64_t>(progress.total));
        // The count reached before this file. The callback counts from zero for each file, so with
        // a base of 300 and 50 bytes sent the event says 350.
        const std::uint64_t base = static_cast<std::uint64_t>(progress.current);
        uploadToTarget(target, source->second.value, timeout,
                       [&](std::uint64_t sent, std::uint64_t) { reportCapped(progress, base + sent); });
    }
}

RevisionContentAdaptor::ContentResult RevisionContentFileRefAdaptor::upload(
    UploadContext context, const InstallationEnvironment& environment, const FileDiscoveryResult& files,
    const InstalledPackageInstance* /*installed*/, ManifestCallback manifestCallback) {
    transactional::Transaction transaction = startTransaction_();
    auto actor = transaction.getDeploymentActor();
    auto deployment = actor->make(transaction.id(), emitter_, resolveUploadMode(context.mode, files));
    // Only the manifest is built, without an archive, so there is no temporary file to clean up.
    // The files are later sent from their original places.
    Manifest manifest = deployment->createManifest(environment, files.files);
    if (manifest.files.empty()) throw std::runtime_error("Manifest contains no files.");
    if (manifestCallback) manifestCallback(manifest);
    const RevisionCreationResult created = createRemoteRevision(context.target, manifest);
    // The service says how many bytes it expects; the first event waits for that number.
    Progress progress{"Upload", 0, static_cast<std::int64_t>(created.fileSize)};
    report(progress.step, 0, created.fileSize);
    // The first batch arrives with the create reply, which saves a request; the loop below fetches
    // the others.
    uploadBatch(created.batch, manifest, files, progress);
    // A negative count means no further batch, never a wrap-around to billions of them.
    const std::int64_t batchCount = created.batchCount;
    // Starts at 1 because batch 0 has just been sent. A count of 3 fetches batches 1 and 2, while
    // 1, 0 or a negative count fetches none.
    for (std::int64_t number = 1; number < batchCount; ++number) {
        // A null batch sends nothing: sending the previous one again would repeat its files.
        if (auto batch = readBatch(context.target.packageId, created.id, static_cast<std::uint32_t>(number)))
            uploadBatch(*batch, manifest, files, progress);
    }
    // Closes any gap left when the bytes sent add up to less than the size the service announced.
    reportCapped(progress, static_cast<std::uint64_t>(progress.total));
    transaction.commit();
    return ContentResult{created.id, std::move(manifest)};
}

// Fetches one file into `target`, hashing it as it arrives so that it need not be read again. It
// returns only if size and hash match the manifest entry; otherwise the file is removed and the
// cause is nested in the exception.
void RevisionContentFileRefAdaptor::downloadContent(const std::string& address, const PatternSingular& key,
                                                    const std::filesystem::path& target,
                                                    const Manifest::FileEntry& expected, Progress& progress) const {
    try {
        AdaptorOutputFile file(target);
        if (!file.isOpen()) throw std::system_error(errno, std::generic_category(), "open");
        Hash hash("sha256");
        std::uint64_t received = 0;
        // What earlier files have contributed. It is fixed here because progress.current moves
        // while this file arrives.
        const std::int64_t base = progress.current;
        http::Session session = Network::configureSession();
        session.setUrl(address);
        // Every file of a revision is requested from the same address; the X-ZEP-Filename header
        // says which one is wanted.
        session.updateHeader({{"accept", "application/octet-stream, */*"},
                              {"Content-Type", "application/json"},
                              {"X-ZEP-Filename", key.text()}});
        session.setTimeout(adaptorTimeout(configuration_, "serverorigin.download-timeout-seconds"));
        if (auto auth = Network::authInterceptor()) session.addInterceptor(auth);
        // Tells a stop made here apart from a failed write or a broken connection, which also end
        // the transfer early.
        bool tooLong = false;
        // Comparing with the bytes still missing avoids an overflowing sum, and the difference
        // cannot wrap because received never passes the expected size. With 100 expected and 90
        // received, a block of 20 exceeds the remaining 10 and stops the transfer.
        const http::Response response = session.Download([&](std::string_view data) {
            // More bytes than the manifest names: stop at once instead of filling the disk.
            if (data.size() > expected.size - received) {
                tooLong = true;
                return false;
            }
            // Written first, so that the hash and the count cover only bytes that reached the
            // file.
            if (!file.write(data)) return false;
            hash.update(data.data(), data.size());
            received += data.size();
            reportCapped(progress, static_cast<std::uint64_t>(base) + received);
            return true;
        });
        throwIfNotWritten(file, target);
        // Checked before the response, because a transfer stopped by the callback may look like a
        // network failure and hide the real reason.
        if (tooLong) throw std::runtime_error("The file is longer than its manifest entry.");
        Network::throwIfFailed(response);
        // Catches a file that is too short, which the check during the transfer cannot see.
        if (received != expected.size) throw std::runtime_error("The file's size differs from its manifest entry.");
        if (hash.finalise() != expected.hash)
            throw std::runtime_error("The file's hash differs from its manifest entry.");
    } catch (const std::exception& e) {
        LOG(error) << "[zep] File download failed. " << e.what();
        std::error_code ec;
        std::filesystem::remove(target, ec);
        std::throw_with_nested(std::runtime_error("Unable to download revision file content."));
    }
}

void RevisionContentFileRefAdaptor::downloadRemoteSource(DeploymentPlan& plan, const std::string& address,
                                                         const Manifest& manifest, const std::filesystem::path& folder,
                                                         Progress& progress) const {
    std::uint64_t counter = 0;
    forEachRemoteSource(plan, [&](DeploymentPlan::RemoteSource& remote) {
        // Plan and manifest should agree, so a source without an entry is a logic error. Without
        // the entry there would be no size or hash to hold the download to.
        const auto entry = manifest.files.find(remote.pattern);
        if (entry == manifest.files.end())
            throw std::logic_error("Remote source doesnt exist in manifest: " + remote.pattern.text());
        // Sets the same path that nameRemoteSources gave, as both count from zero over the same
        // walk.
        remote.path = folder / std::to_string(counter++);
        downloadContent(address, remote.pattern, remote.path, entry->second, progress);
    });
}

RevisionContentAdaptor::ContentResult RevisionContentFileRefAdaptor::deploy(DeployContext context) {
    // Only a name so far: the folder itself is created in the preparation step below, after the
    // plan has been accepted.
    const std::filesystem::path folder = freshTempPath();
    // Declared before the transaction, so that a rollback runs while the downloads still exist.
    AdaptorTempRemover removeFolder(folder);

    DeploymentPlan plan(preAccess_);
    if (context.installedInstance != nullptr)
        plan.addRemovals(context.installedInstance->environment, context.installedInstance->manifest);
    for (const auto& [environment, manifest] : context.recordedRevisions)
        plan.addRecordedRemovals(environment, manifest);
    if (context.priorFiles) plan.keepPriorFiles(*context.priorFiles);

    // Files can be fetched singly, so a partly known set still saves its share of the download,
    // unlike with an archive.
    plan.addFileReferences(context.environment, context.manifest, context.knownFiles);
    plan.checkConflicts();
    if (context.installOverrides.force_permissions) forcePermissions(plan, *context.installOverrides.force_permissions);
    if (context.deploymentOptions.allow_create_destination_dirs) plan.addMissingDestinationDirectories();
    // Named as their downloads will be, so that the plan measured is the plan sent.
    nameRemoteSources(plan, folder);
    const DeploymentMode mode = adaptorDeployMode(context.deploymentOptions.mode, plan);
    requirePlanFitsTheService(plan, mode);

    transactional::Transaction transaction = startTransaction_();
    // Runs inside the helper before the plan is moved into execute, which is why it can still read
    // the plan and fill in its files by reference.
    return adaptorDeployInTransaction(transaction, emitter_, mode, plan, context, [&] {
        // The total is exactly what the plan fetches, each file at its manifest size (which its
        // download is held to); with nothing to fetch there is no download to report.
        const std::uint64_t total = remoteSourceBytes(plan, context.manifest);
        Progress progress{"Download", 0, static_cast<std::int64_t>(total)};
        if (total > 0) report(progress.step, 0, total);
        ensureDirectory(folder);
        const std::string address =
            fmt::format("{}/cpp/zep/packages/{}/{}/download-file", serverOrigin(),
                        packageServicePathSegment(context.packageId), packageServicePathSegment(context.revisionId));
        downloadRemoteSource(plan, address, context.manifest, folder, progress);
    });
}

// Changes only the last step of each path, since that one decides what remains there. For a
// removal followed by an added file the file gets the permissions; a path that ends in a removal
// is left alone.
void forcePermissions(DeploymentPlan& plan, const FilePermissions& permissions) {
    for (auto& [path, queue] : plan.steps) {
        // checkConflicts may leave a path without steps; there is nothing to change there.
        if (queue.empty()) continue;
        std::visit(
            [&permissions](auto& operation) {
                using Kind = std::decay_t<decltype(operation)>;
                // Decided at compile time, so the assignment is compiled only for the kinds listed
                // and the others need no permissions member.
                if constexpr (std::is_same_v<Kind, DeploymentPlan::AddFile> ||
                              std::is_same_v<Kind, DeploymentPlan::ModifyFile> ||
                              std::is_same_v<Kind, DeploymentPlan::AddDirectory> ||
                              std::is_same_v<Kind, DeploymentPlan::ModifyDirectory>)
                    operation.permissions = permissions;
            },
            queue.back().operation);
    }
}

}  // namespace bw::bm::zep
