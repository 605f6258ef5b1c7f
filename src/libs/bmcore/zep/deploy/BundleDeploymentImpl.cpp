#include "bmcore/zep/deploy/BundleDeploymentImpl.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "bmcore/config/StandardFolders.h"
#include "bmcore/logging/Log.h"
#include "bmcore/transactional/Commit.h"
#include "bmcore/transactional/FileSteps.h"
#include "bmcore/transactional/JournaledFS.h"
#include "bmcore/transactional/Rollback.h"
#include "bmcore/transactional/StepHook.h"
#include "bmcore/transactional/Transaction.h"
#include "bmcore/zep/deploy/Hash.h"
#include "bmcore/zep/deploy/PluginBytes.h"
#include "bmcore/zep/fscompat/SystemQueries.h"
#include "common/FileIo.h"
#include "common/QuotedPath.h"
#include "common/StillWorking.h"
#include "common/UniqueFd.h"
#include "common/tarxzer/ArchiveReader.h"
#include "platform/BeneathRoot.h"
#include "platform/FsIdentity.h"
#include "platform/Sid.h"

namespace bw::bm::zep {

namespace {

namespace fs = std::filesystem;
using DeployStep = DeploymentPlan::Step;
using Fd = utils::UniqueFd;

constexpr std::size_t kDeployCopyBlock = 131072;

[[noreturn]] void deployFail(const std::string& what, const fs::path& path, int err) {
    throw fs::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

// Access bits of a new file or folder: the step's own, never writable by group or others; without
// them 0644 and 0755, whatever the umask.
mode_t deployModeFor(const FilePermissions& permissions, bool folder) {
    if (permissions.access) return static_cast<mode_t>(*permissions.access & 0755);
    return folder ? 0755 : 0644;
}

// `processOwns`: whatever the step asks, the new entry is the process's own (root writes; a step
// asking for the user was refused before any change).
uid_t deployOwnerUid(FileOwner owner, int parentFd, const std::string& userSid, const fs::path& path,
                     bool processOwns) {
    if (processOwns) {
        if (owner == FileOwner::user) deployFail("Unable to set file owner.", path, EPERM);
        return ::geteuid();
    }
    switch (owner) {
        case FileOwner::inherit: {
            struct stat st {};
            if (::fstat(parentFd, &st) != 0) deployFail("Unable to determine file owner.", path, errno);
            return st.st_uid;
        }
        case FileOwner::root: return 0;
        case FileOwner::user: {
            if (userSid.empty()) deployFail("Target user SID is empty.", path, EINVAL);
            const auto sid = platform::Sid::parse(userSid);
            if (!sid) deployFail("Failed to convert string SID to SID for User.", path, EINVAL);
            const auto uid = sid->uid();
            if (!uid) deployFail("Unable to set file owner, target owner SID is invalid.", path, EINVAL);
            return *uid;
        }
    }
    deployFail("Unable get sid, unknown owner type.", path, EINVAL);
}

// A new file made at the path itself (never under another name that a crash could leave behind),
// failing when anything is there; owner and mode are set through the descriptor.
Fd deployCreateNewFile(const transactional::FileRoots& roots, const fs::path& path, const FilePermissions& permissions,
                       const std::string& userSid, bool processOwns) {
    const transactional::FileRoots::Entry at = roots.locate(path);
    const uid_t uid = deployOwnerUid(permissions.owner, at.folder.get(), userSid, path, processOwns);
    Fd file(::openat(at.folder.get(), at.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) deployFail("Unable to create file.", path, errno);
    transactional::callStepHook("create");
    auto discard = [&] { ::unlinkat(at.folder.get(), at.name.c_str(), 0); };
    if (uid != ::geteuid() && ::fchown(file.get(), uid, static_cast<gid_t>(-1)) != 0) {
        const int err = errno;
        discard();
        deployFail("Unable to set file owner.", path, err);
    }
    if (::fchmod(file.get(), deployModeFor(permissions, false)) != 0) {
        const int err = errno;
        discard();
        deployFail("Unable to set file permissions.", path, err);
    }
    return file;
}

// A new folder, private until it has its owner and mode, all through its descriptor.
void deployCreateFolder(const transactional::FileRoots& roots, const fs::path& path, const FilePermissions& permissions,
                        const std::string& userSid, bool processOwns) {
    const transactional::FileRoots::Entry at = roots.locate(path);
    const uid_t uid = deployOwnerUid(permissions.owner, at.folder.get(), userSid, path, processOwns);
    if (::mkdirat(at.folder.get(), at.name.c_str(), 0700) != 0) deployFail("Unable to create directory.", path, errno);
    auto discard = [&] { ::unlinkat(at.folder.get(), at.name.c_str(), AT_REMOVEDIR); };
    const Fd made(::openat(at.folder.get(), at.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    int err = made ? 0 : errno;
    if (!err && uid != ::geteuid() && ::fchown(made.get(), uid, static_cast<gid_t>(-1)) != 0) err = errno;
    if (err) {
        discard();
        deployFail("Unable to set file owner.", path, err);
    }
    if (::fchmod(made.get(), deployModeFor(permissions, true)) != 0) {
        err = errno;
        discard();
        deployFail("Unable to set file permissions.", path, err);
    }
}

// The owner of an entry that is already there, changed through a descriptor of the entry itself.
void deploySetOwner(const transactional::FileRoots& roots, const fs::path& path, FileOwner owner,
                    const std::string& userSid, bool processOwns) {
    const transactional::FileRoots::Entry at = roots.locate(path);
    const uid_t uid = deployOwnerUid(owner, at.folder.get(), userSid, path, processOwns);
    const Fd entry(::openat(at.folder.get(), at.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!entry || ::fstat(entry.get(), &st) != 0) deployFail("Unable to set file owner.", path, errno);
    if (S_ISLNK(st.st_mode)) deployFail("Unable to set file owner.", path, ELOOP);
    if (st.st_uid != uid) {
        if (const int err = platform::setOwnerOf(entry.get(), uid, static_cast<gid_t>(-1)))
            deployFail("Unable to set file owner.", path, err);
    }
}

void deployWriteAll(int fd, const unsigned char* data, std::size_t size, const fs::path& path) {
    if (const int err = bm::utils::writeAll(fd, data, size)) deployFail("Unable to write file.", path, err);
}

// Writes the bytes of one new file and checks them against the step's hash on the way.
class DeployFileSink {
public:
    DeployFileSink(Fd file, const fs::path& path, const std::string& expectedHash)
            : file_(std::move(file)), path_(path), expected_(expectedHash) {
        if (!expected_.empty()) hash_.emplace("sha256");
    }

    void write(const unsigned char* data, std::size_t size) {
        deployWriteAll(file_.get(), data, size, path_);
        if (hash_) hash_->update(data, size);
        transactional::callStepHook("content");
    }

    void finish() {
        if (hash_) {
            const std::string got = hash_->finalise();
            if (got != expected_) {
                throw std::runtime_error("Deployed file digest differs from the plan, " + utils::quotedPath(path_) +
                                         ": expected " + expected_ + ", got " + got);
            }
        }
        if (::close(file_.release()) != 0) deployFail("Unable to write file.", path_, errno);
    }

private:
    Fd file_;
    fs::path path_;
    std::string expected_;
    std::optional<Hash> hash_;
};

// Refused as a digest that differs is, and before any byte is written: the plan's size is the
// manifest's, which the package store records as the installed file's.
void deployCheckSize(const DeployStep& step, std::uint64_t got) {
    const auto& expected = step.size;
    if (expected && *expected != got)
        throw std::runtime_error("Deployed file size differs from the plan, " + utils::quotedPath(step.path) +
                                 ": expected " + std::to_string(*expected) + ", got " + std::to_string(got));
}

// The digest of the first `size` bytes of the open file `fd` (its position stays where it is).
std::string deployDigestOf(int fd, std::uint64_t size, const fs::path& source) {
    Hash hash("sha256");
    std::vector<unsigned char> buffer(kDeployCopyBlock);
    for (std::uint64_t done = 0; done < size;) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - done));
        const ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) deployFail("Unable to read source file.", source, errno);
        if (n == 0) throw std::runtime_error("Source file changed while it was read, " + utils::quotedPath(source));
        hash.update(buffer.data(), static_cast<std::size_t>(n));
        done += static_cast<std::uint64_t>(n);
        utils::stillWorking("hash");
    }
    return hash.finalise();
}

// A file a removal may take: one that holds the bytes its record gives. Anything else there was
// put or changed by the person, and stays. A step that records no hash (a plan of an older
// version, a relocation's source) cannot tell, and takes the file as before.
bool deployHoldsRecordedBytes(const transactional::FileRoots& roots, const DeployStep& step) {
    const auto* removal = std::get_if<DeploymentPlan::RemoveFile>(&step.operation);
    if (removal == nullptr || removal->hash.empty()) return true;
    const transactional::FileRoots::Entry at = roots.locate(step.path);
    const Fd file(::openat(at.folder.get(), at.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    try {
        return holdsPluginBytes(deployDigestOf(file.get(), static_cast<std::uint64_t>(st.st_size), step.path),
                                {removal->hash});
    } catch (const std::exception& e) {
        LOG(warning) << "[zep.deploy] A file to remove cannot be read, so it stays: " << utils::quotedPath(step.path)
                     << ": " << e.what();
        return false;
    }
}

bool deployIsRegular(const transactional::FileRoots& roots, const fs::path& p) {
    const auto st = transactional::entryStatus(roots, p);
    return st && S_ISREG(st->st_mode);
}

bool deployIsDirectory(const transactional::FileRoots& roots, const fs::path& p) {
    const auto st = transactional::entryStatus(roots, p);
    return st && S_ISDIR(st->st_mode);
}

bool deployMissing(const transactional::FileRoots& roots, const fs::path& p) {
    return !transactional::entryStatus(roots, p).has_value();
}

bool deployIsEmptyFolder(const transactional::FileRoots& roots, const fs::path& p) {
    Fd folder = roots.openFolder(p);
    DIR* listing = ::fdopendir(folder.get());
    if (!listing) deployFail("Unable to list directory.", p, errno);
    folder.release();
    bool empty = true;
    errno = 0;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name(entry->d_name);
        if (name != "." && name != "..") {
            empty = false;
            break;
        }
    }
    ::closedir(listing);
    return empty;
}

bool deployWithin(const fs::path& root, const fs::path& path) {
    auto r = root.begin();
    auto p = path.begin();
    for (; r != root.end(); ++r, ++p) {
        if (r->empty()) continue;  // a trailing separator
        if (p == path.end() || *r != *p) return false;
    }
    return true;
}

// The path's text for a refusal: a NUL would cut the message wherever it travels as C text.
std::string deployShownPath(const fs::path& path) {
    std::string shown;
    for (char c : path.native()) {
        if (c == '\0')
            shown += "\\0";
        else
            shown.push_back(c);
    }
    return utils::quotedPath(fs::path(shown));
}

void deployCheckDestination(const fs::path& path, const std::vector<fs::path>& normalRoots,
                            const std::vector<fs::path>& excluded) {
    if (path.native().find('\0') != std::string::npos)
        throw std::runtime_error("Deployment destination holds a NUL character: " + deployShownPath(path));
    const fs::path normal = path.lexically_normal();
    bool inside = path.is_absolute() && normal == path;
    for (const auto& element : path) inside = inside && element != "..";
    const fs::path* root = nullptr;
    for (const fs::path& candidate : normalRoots) {
        if (inside && normal != candidate && deployWithin(candidate, normal)) root = &candidate;
    }
    if (!root) {
        throw std::runtime_error("Deployment destination is outside the allowed folders: " + utils::quotedPath(path));
    }
    // Every later change resolves the text below the root element by element: an empty or "."
    // element that the lexical comparison passes over must fail now, not halfway.
    std::string rootText = root->native();
    while (rootText.size() > 1 && rootText.back() == '/') rootText.pop_back();
    const std::string& text = path.native();
    const std::size_t skip = rootText == "/" ? 1 : rootText.size() + 1;
    const bool spelt = text.size() > skip && text.compare(0, rootText.size(), rootText) == 0 && text[skip - 1] == '/';
    std::vector<std::string> elements;
    if (!spelt || platform::BeneathRoot::split(text.substr(skip), elements) != 0)
        throw std::runtime_error("Deployment destination holds an empty, \".\" or \"..\" element: " +
                                 utils::quotedPath(path));
    for (const fs::path& folder : excluded) {
        if (normal == folder || deployWithin(folder, normal))
            throw std::runtime_error("Deployment destination lies in a folder of the system's own: " +
                                     utils::quotedPath(path));
    }
    // Where root parks moved files on a volume, whatever random name the folder has.
    for (const std::string& element : elements) {
        if (transactional::FileRoots::isParkingName(element))
            throw std::runtime_error("Deployment destination lies in a folder of the system's own: " +
                                     utils::quotedPath(path));
    }
    fs::path prefix;
    for (const auto& element : normal) {
        prefix /= element;
        struct stat st {};
        if (::lstat(prefix.c_str(), &st) != 0) break;
        if (S_ISLNK(st.st_mode)) {
            throw std::runtime_error("Deployment destination is reached through a symbolic link: " +
                                     utils::quotedPath(path));
        }
    }
}

void deployCheckSource(const fs::path& source) {
    if (source.native().find('\0') != std::string::npos)
        throw std::runtime_error("Deployment source holds a NUL character: " + deployShownPath(source));
}

}  // namespace

// Every destination inside an allowed folder and reached through no symbolic link, checked
// before anything changes. The execution acts on each step's own path, so those are checked too.
void checkDeploymentDestinations(const DeploymentPlan& plan, const std::vector<fs::path>& allowedRoots,
                                 const std::vector<fs::path>& excludedFolders) {
    std::vector<fs::path> normalRoots, excluded;
    for (const fs::path& root : allowedRoots) normalRoots.push_back(root.lexically_normal());
    for (const fs::path& folder : excludedFolders) excluded.push_back(folder.lexically_normal());
    for (const auto& [path, queue] : plan.steps) {
        if (queue.empty()) continue;
        deployCheckDestination(path, normalRoots, excluded);
        for (const DeployStep& step : queue) {
            if (step.path != path) deployCheckDestination(step.path, normalRoots, excluded);
            const bool removal = step.action() == DeploymentPlan::Action::Remove;
            // What root makes there is root's: no user ever holds a folder inside an allowed root.
            if (!removal && step.permissions().owner == FileOwner::user)
                throw std::runtime_error(
                    "A deployment into a protected folder cannot make a file or folder owned by the user: " +
                    utils::quotedPath(step.path));
            if (!step.isFile() || removal) continue;
            std::visit(
                [](const auto& source) {
                    using S = std::decay_t<decltype(source)>;
                    if constexpr (std::is_same_v<S, DeploymentPlan::ArchiveEntrySource>) {
                        if (source.archive) deployCheckSource(source.archive->path);
                    } else {
                        deployCheckSource(source.path);
                    }
                },
                step.source());
        }
    }
}

// fsuid, fsgid and the group list are per thread at the system-call level, so a root service
// reads and deletes sources with the caller's rights only while other threads keep theirs.
SourceIdentityScope::SourceIdentityScope(const std::optional<BundleDeploymentImpl::SourceIdentity>& identity) {
    if (!identity) return;
    savedGroups_.resize(static_cast<std::size_t>(std::max(0, ::getgroups(0, nullptr))));
    if (!savedGroups_.empty())
        savedGroups_.resize(static_cast<std::size_t>(
            std::max(0, ::getgroups(static_cast<int>(savedGroups_.size()), savedGroups_.data()))));
    // Looked up reentrantly: several service threads may deploy at once.
    std::vector<gid_t> groups = bw::platform::groupsOfUser(identity->uid, identity->gid);
    if (groups.empty()) groups.push_back(identity->gid);
    // The raw call changes this thread only; the library's wrapper would change every thread.
    if (::syscall(SYS_setgroups, groups.size(), groups.data()) != 0) {
        throw std::runtime_error("Unable to take the caller's groups for reading sources.");
    }
    active_ = true;
    savedGid_ = static_cast<gid_t>(::setfsgid(identity->gid));
    savedUid_ = static_cast<uid_t>(::setfsuid(identity->uid));
    if (static_cast<uid_t>(::setfsuid(identity->uid)) != identity->uid ||
        static_cast<gid_t>(::setfsgid(identity->gid)) != identity->gid) {
        restore();
        throw std::runtime_error("Unable to take the caller's rights for reading sources.");
    }
}

SourceIdentityScope::~SourceIdentityScope() { restore(); }

void SourceIdentityScope::restore() noexcept {
    if (!active_) return;
    active_ = false;
    ::setfsuid(savedUid_);
    ::setfsgid(savedGid_);
    ::syscall(SYS_setgroups, savedGroups_.size(), savedGroups_.data());
}

namespace {

// Temporary files of the journal are deleted with the source identity; the rest of the walk,
// and the journal's own rows, keep the process's rights.
class DeployTempFileVisitor : public transactional::IRecordVisitor {
public:
    DeployTempFileVisitor(transactional::IRecordVisitor& inner,
                          const std::optional<BundleDeploymentImpl::SourceIdentity>& identity)
            : inner_(inner), identity_(identity) {}
    void visitRecord(const transactional::DirectoryDelete& r) override { inner_.visitRecord(r); }
    void visitRecord(const transactional::DirectoryNew& r) override { inner_.visitRecord(r); }
    void visitRecord(const transactional::FileDelete& r) override { inner_.visitRecord(r); }
    void visitRecord(const transactional::FileNew& r) override { inner_.visitRecord(r); }
    void visitRecord(const transactional::Delegation& r) override { inner_.visitRecord(r); }
    void visitRecord(const transactional::FileTemp& r) override {
        if (!identity_) {
            inner_.visitRecord(r);
            return;
        }
        try {
            const SourceIdentityScope scope(identity_);
            if (!transactional::removeFileIfExists(*transactional::FileRoots::anywhere(), r.path))
                LOG(warning) << "[zep.deploy] Something other than a file stands at the temporary path "
                             << utils::quotedPath(r.path) << "; it was left in place.";
        } catch (const std::exception& e) {
            LOG(error) << "[zep.deploy] Temporary file cannot be deleted, " << utils::quotedPath(r.path) << ": "
                       << e.what();
        }
    }

private:
    transactional::IRecordVisitor& inner_;
    const std::optional<BundleDeploymentImpl::SourceIdentity>& identity_;
};

}  // namespace

// The working data of one execute call.
class BundleDeploymentImpl::Execution {
public:
    Execution(BundleDeploymentImpl& owner, const ExecuteOptions& options)
            : owner_(owner),
              identity_(options.sourceIdentity ? options.sourceIdentity : owner.sourceIdentity_),
              roots_(owner.fileRoots_),
              processOwns_(options.allowedRoots.has_value()),
              journaledFs_(owner.journal_) {
        journaledFs_.load();
        journaledFs_.setJournalTemp(true);
        if (processOwns_) journaledFs_.setServiceParkingFolder(serviceParkingFolder());
        journaledFs_.setRoots(roots_);
    }

    void runRemovals(std::vector<DeployStep> list, int stage);
    void runAdditions(std::vector<DeployStep> list, int stage);
    void syncWritten();

    std::vector<fs::path> result;

private:
    struct Batch {
        std::shared_ptr<DeploymentPlan::ArchiveSource> archive;
        std::vector<DeployStep> steps;
    };

    void count() {
        ++progress_.current;
        owner_.emitProgress(progress_);
    }
    void moveExistingAside(const DeployStep& step);
    void recordNewFile(const DeployStep& step);
    void writeFromLocal(const DeployStep& step, const fs::path& source, bool remote);
    void runBatch(Batch& batch);
    void touched(const fs::path& path) { folders_.insert(path.parent_path()); }
    void removeJournaled(const fs::path& path) {
        journaledFs_.removeFile(path);
        touched(path);
        const auto& records = owner_.journal_.records();
        if (const auto* moved = dynamic_cast<const transactional::FileDelete*>(records.back().get())) {
            touched(moved->tempPath);
        }
    }

    BundleDeploymentImpl& owner_;
    std::optional<SourceIdentity> identity_;
    std::shared_ptr<const transactional::FileRoots> roots_;
    bool processOwns_;  // root writes: whatever is made is the process's own
    transactional::JournaledFS journaledFs_;
    Progress progress_;
    std::set<fs::path> preRecorded_;  // new files whose FileNew record is already written
    std::set<fs::path> folders_;      // folders whose entries changed, flushed at the end
};

void BundleDeploymentImpl::Execution::runRemovals(std::vector<DeployStep> list, int stage) {
    LOG(trace) << "[zep.deploy] Executing deployment steps 'remove' " << list.size() << " on stage " << stage;
    progress_ = Progress{"Uninstall", 0, static_cast<std::int64_t>(list.size())};
    owner_.emitProgress(progress_);
    for (std::size_t i = list.size(); i-- > 0;) {
        const DeployStep& step = list[i];
        if (!step.isFile()) continue;
        if (deployIsRegular(*roots_, step.path) && !deployHoldsRecordedBytes(*roots_, step)) {
            LOG(warning) << "[zep.deploy] File left, it does not hold the bytes its record gives: "
                         << utils::quotedPath(step.path);
        } else if (deployIsRegular(*roots_, step.path)) {
            removeJournaled(step.path);
            result.push_back(step.path);
            LOG(trace) << "[zep.deploy] File removed, " << utils::quotedPath(step.path);
        } else {
            LOG(trace) << "[zep.deploy] File cannot be removed, " << utils::quotedPath(step.path);
        }
        count();
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
    }
    for (std::size_t i = list.size(); i-- > 0;) {
        const DeployStep& step = list[i];
        if (!deployIsDirectory(*roots_, step.path)) {
            LOG(trace) << "[zep.deploy] Directory cannot be removed, " << utils::quotedPath(step.path);
        } else if (deployIsEmptyFolder(*roots_, step.path)) {
            journaledFs_.removeDirectory(step.path);
            touched(step.path);
            LOG(trace) << "[zep.deploy] Directory removed, " << utils::quotedPath(step.path);
            result.push_back(step.path);
        } else {
            LOG(trace) << "[zep.deploy] Directory cannot be removed (not empty), " << utils::quotedPath(step.path);
        }
        count();
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
    }
    if (!list.empty()) LOG(error) << "[zep.deploy] Remove stage has steps remaining, " << list.size();
}

void BundleDeploymentImpl::Execution::moveExistingAside(const DeployStep& step) {
    if (!deployIsRegular(*roots_, step.path)) return;
    removeJournaled(step.path);
    if (step.action() == DeploymentPlan::Action::Modify) {
        LOG(trace) << "[zep.deploy] Deleted existing file, " << utils::quotedPath(step.path);
    } else {
        LOG(warning) << "[zep.deploy] Deleted existing file (unexpected), " << utils::quotedPath(step.path);
    }
}

void BundleDeploymentImpl::Execution::recordNewFile(const DeployStep& step) {
    // A record written with the list's new files covers this path once; a later step on the same
    // path replaces what the first made and needs its own.
    if (preRecorded_.erase(step.path) != 0) return;
    moveExistingAside(step);
    // Only a regular file is moved aside; a record over anything else would undo it.
    if (!deployMissing(*roots_, step.path)) deployFail("Unable to create file.", step.path, EEXIST);
    owner_.journal_.recordFileNew(transactional::FileNew{step.path});
}

void BundleDeploymentImpl::Execution::writeFromLocal(const DeployStep& step, const fs::path& source, bool remote) {
    const auto parent = transactional::entryStatus(*roots_, step.path.parent_path());
    if (parent && S_ISLNK(parent->st_mode)) deployFail("The path is reached through a symbolic link", step.path, ELOOP);
    if (!parent || !S_ISDIR(parent->st_mode)) {
        throw std::runtime_error("Deployment plan invariant violated: parent of '" + step.path.string() +
                                 "' is not a directory.");
    }
    if (source == step.path) {
        deploySetOwner(*roots_, step.path, step.permissions().owner, owner_.targetUserSid_, processOwns_);
        LOG(trace) << "[zep.deploy] File created no-op, " << utils::quotedPath(step.path);
        result.push_back(step.path);
        count();
        return;
    }
    Fd in;
    {
        const SourceIdentityScope identity(identity_);
        // Non-blocking, so that a named pipe is refused below instead of waiting for a writer.
        in = Fd(::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    }
    if (!in) deployFail("Unable to read source file.", source, errno);
    struct stat st {};
    if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) deployFail("Unable to read source file.", source, EINVAL);
    // The bytes the file had when opened are copied, however it grows meanwhile. A caller's file
    // read for root is checked before anything is made of it, so that a file of the wrong bytes
    // costs the destination's disk nothing.
    const auto declared = static_cast<std::uint64_t>(st.st_size);
    deployCheckSize(step, declared);
    if (identity_ && !step.hash().empty()) {
        const std::string got = deployDigestOf(in.get(), declared, source);
        if (got != step.hash())
            throw std::runtime_error("Deployed file digest differs from the plan, " + utils::quotedPath(step.path) +
                                     ": expected " + step.hash() + ", got " + got);
    }

    recordNewFile(step);
    DeployFileSink sink(
        deployCreateNewFile(*roots_, step.path, step.permissions(), owner_.targetUserSid_, processOwns_), step.path,
        step.hash());
    touched(step.path);
    std::vector<unsigned char> buffer(kDeployCopyBlock);
    for (std::uint64_t done = 0; done < declared;) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), declared - done));
        const ssize_t n = ::pread(in.get(), buffer.data(), want, static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            deployFail("Unable to read source file.", source, errno);
        }
        if (n == 0) throw std::runtime_error("Source file changed while it was read, " + utils::quotedPath(source));
        sink.write(buffer.data(), static_cast<std::size_t>(n));
        done += static_cast<std::uint64_t>(n);
    }
    sink.finish();
    LOG(trace) << "[zep.deploy] File created, " << utils::quotedPath(step.path);
    if (remote) {
        const SourceIdentityScope identity(identity_);
        if (::unlink(source.c_str()) != 0 && errno != ENOENT)
            deployFail("Unable to delete source file.", source, errno);
    }
    result.push_back(step.path);
    count();
}

void BundleDeploymentImpl::Execution::runBatch(Batch& batch) {
    std::optional<tarxzer::ArchiveReader> opened;
    {
        // The reader keeps the descriptor opened with the caller's rights.
        const SourceIdentityScope identity(identity_);
        // A named pipe would block the reader's own open: only a regular file is read, through
        // the descriptor checked here.
        const Fd archive(::open(batch.archive->path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        if (!archive) deployFail("Unable to open archive for reading.", batch.archive->path, errno);
        struct stat st {};
        if (::fstat(archive.get(), &st) != 0 || !S_ISREG(st.st_mode))
            deployFail("Unable to open archive for reading.", batch.archive->path, EINVAL);
        opened.emplace(fs::path("/proc/self/fd") / std::to_string(archive.get()));
    }
    tarxzer::ArchiveReader& reader = *opened;
    for (auto it = reader.begin(); it != reader.end() && !batch.steps.empty(); ++it) {
        auto& entry = *it;
        if (entry.type() != tarxzer::EntryType::regular) continue;
        const std::string name = entry.path();
        auto match = std::find_if(batch.steps.begin(), batch.steps.end(), [&](const DeployStep& s) {
            return std::get<DeploymentPlan::ArchiveEntrySource>(s.source()).pattern.text() == name;
        });
        if (match == batch.steps.end()) continue;
        const DeployStep step = *match;
        deployCheckSize(step, static_cast<std::uint64_t>(std::max<std::int64_t>(entry.size(), 0)));
        recordNewFile(step);
        DeployFileSink sink(
            deployCreateNewFile(*roots_, step.path, step.permissions(), owner_.targetUserSid_, processOwns_), step.path,
            step.hash());
        touched(step.path);
        entry.readContent([&](std::span<const unsigned char> block) { sink.write(block.data(), block.size()); });
        sink.finish();
        LOG(trace) << "[zep.deploy] File created, " << utils::quotedPath(step.path);
        result.push_back(step.path);
        count();
        batch.steps.erase(match);
    }
    if (!batch.steps.empty()) {
        LOG(error) << "[zep.deploy] Archive add has steps remaining, " << batch.steps.size();
        throw std::runtime_error(
            "Archive add has steps remaining, " + std::to_string(batch.steps.size()) + ": the archive " +
            utils::quotedPath(batch.archive->path) + " lacks " +
            std::get<DeploymentPlan::ArchiveEntrySource>(batch.steps.front().source()).pattern.text());
    }
}

void BundleDeploymentImpl::Execution::runAdditions(std::vector<DeployStep> list, int stage) {
    LOG(trace) << "[zep.deploy] Executing deployment steps 'add' " << list.size() << " on stage " << stage;
    progress_ = Progress{"Install", 0, static_cast<std::int64_t>(list.size())};
    owner_.emitProgress(progress_);

    std::vector<DeployStep> files;
    for (const DeployStep& step : list) {
        if (step.isFile()) {
            files.push_back(step);
            continue;
        }
        if (deployIsDirectory(*roots_, step.path)) {
            LOG(trace) << "[zep.deploy] Directory already exists, skipping, " << utils::quotedPath(step.path);
        } else {
            owner_.journal_.recordDirectoryNew(transactional::DirectoryNew{step.path});
            deployCreateFolder(*roots_, step.path, step.permissions(), owner_.targetUserSid_, processOwns_);
            touched(step.path);
            LOG(trace) << "[zep.deploy] Directory created, " << utils::quotedPath(step.path);
            result.push_back(step.path);
        }
        count();
    }

    // The records of brand-new files go to disk in one write: undoing one whose file was never
    // made does nothing, since each is made by a call that fails on an existing path.
    transactional::Journal::RecordList fresh;
    for (const DeployStep& step : files) {
        if (preRecorded_.count(step.path) == 0 && deployMissing(*roots_, step.path)) {
            preRecorded_.insert(step.path);
            fresh.push_back(std::make_shared<transactional::FileNew>(step.path));
        }
    }
    owner_.journal_.recordBatch(fresh);

    std::vector<Batch> batches;
    for (const DeployStep& step : files) {
        const auto& source = step.source();
        if (const auto* local = std::get_if<DeploymentPlan::FilesystemSource>(&source)) {
            writeFromLocal(step, local->path, false);
        } else if (const auto* remote = std::get_if<DeploymentPlan::RemoteSource>(&source)) {
            writeFromLocal(step, remote->path, true);
        } else {
            const auto& entry = std::get<DeploymentPlan::ArchiveEntrySource>(source);
            auto batch = std::find_if(batches.begin(), batches.end(),
                                      [&](const Batch& b) { return b.archive == entry.archive; });
            if (batch == batches.end()) {
                batches.push_back(Batch{entry.archive, {}});
                batch = batches.end() - 1;
            }
            batch->steps.push_back(step);
        }
    }
    for (Batch& batch : batches) runBatch(batch);
    preRecorded_.clear();
}

void BundleDeploymentImpl::Execution::syncWritten() {
    std::vector<fs::path> folders(folders_.begin(), folders_.end());
    transactional::syncFileSystems(*roots_, folders);
}

BundleDeploymentImpl::BundleDeploymentImpl(transactional::Journal journal, Emitter emitter, std::string targetUserSid)
        : journal_(std::move(journal)), emitter_(std::move(emitter)), targetUserSid_(std::move(targetUserSid)) {
    // A journal left by an earlier run is finished where its steps could act, never through a link
    // put in since.
    if (auto roots = journal_.recordedRoots()) fileRoots_ = std::move(roots);
    LOG(info) << "[zep.deploy] Bundle deployment running as " << (isLocalSystem() ? "Root" : "User");
}

void BundleDeploymentImpl::emitProgress(const Progress& progress) const {
    if (emitter_.listener()) emitter_.emit(progress);
}

std::vector<fs::path> BundleDeploymentImpl::execute(const DeploymentPlan& plan, const ExecuteOptions& options) {
    LOG(trace) << "[zep.deploy] BundleDeploymentImpl::execute()";
    if (options.allowedRoots) {
        checkDeploymentDestinations(plan, *options.allowedRoots, options.excludedFolders);
        // Root's writes go through descriptors of the allowed folders only.
        if (!fileRoots_->confined()) fileRoots_ = confinedRoots(*options.allowedRoots);
    }
    // Before the first change: whoever finishes the journal later acts beneath the same folders.
    journal_.recordRoots(*fileRoots_);
    Execution run(*this, options);

    std::vector<DeployStep> lists[2][2];  // [stage][0 removals, 1 additions]
    for (const auto& [path, queue] : plan.steps) {
        for (const DeployStep& step : queue) {
            const int stage = step.order == 0 ? 0 : 1;
            const int kind = step.action() == DeploymentPlan::Action::Remove ? 0 : 1;
            lists[stage][kind].push_back(step);
        }
    }
    LOG(trace) << "[zep.deploy] Deployment execution started.";
    for (int stage = 0; stage < 2; ++stage) {
        if (!lists[stage][0].empty()) run.runRemovals(std::move(lists[stage][0]), stage);
        if (!lists[stage][1].empty()) run.runAdditions(std::move(lists[stage][1]), stage);
    }
    // The transaction's commit mark must never reach the disk before what was deployed.
    run.syncWritten();
    LOG(trace) << "[zep.deploy] Deployment execution done.";
    return std::move(run.result);
}

std::shared_ptr<const transactional::FileRoots> BundleDeploymentImpl::confinedRoots(
    const std::vector<fs::path>& folders) {
    return confinedRoots(folders, folders, serviceParkingFolder());
}

std::shared_ptr<const transactional::FileRoots> BundleDeploymentImpl::confinedRoots(
    std::vector<fs::path> folders, const std::vector<fs::path>& destinations, const fs::path& serviceParking) {
    std::vector<fs::path> roots = std::move(folders);
    // Copies of the files moved aside wait in the folder the journalled removal picks for them.
    sysinfo::StorageInfo mounts;
    mounts.load();
    std::vector<fs::path> volumes;
    for (const fs::path& folder : destinations) {
        const fs::path parking = transactional::JournaledFS::parkingFolderFor(mounts, folder / "entry", serviceParking);
        roots.push_back(parking);
        // On a volume others may write the folder has a name of its own, which a later start
        // learns from the journal's records: any parking folder at that volume's root is reached.
        if (parking.filename() == ".bwtemp") volumes.push_back(parking.parent_path());
    }
    // Earlier versions parked root's files in root's home: a journal of theirs found after an
    // upgrade must still put them back or drop them. Nothing new is parked there.
    roots.push_back(defaultBaseFolder() / "journal_temp");
    return transactional::FileRoots::beneath(std::move(roots), std::move(volumes));
}

fs::path BundleDeploymentImpl::serviceParkingFolder() { return defaultDeploymentFolder() / "journal_temp"; }

void BundleDeploymentImpl::commit() {
    LOG(trace) << "[zep.deploy] BundleDeploymentImpl::commit()";
    // Once parked copies begin to go, only going forward keeps the folder whole; a rollback that
    // already put files back must be finished instead.
    if (!journal_.commitMarked() && journal_.pendingUndo() < journal_.records().size())
        throw std::runtime_error("The deployment's rollback has begun; it cannot be committed.");
    journal_.recordCommitMark();
    commitWalk();
}

void BundleDeploymentImpl::commitWalk() {
    transactional::Commit commitVisitor(0, nullptr, fileRoots_);
    DeployTempFileVisitor visitor(commitVisitor, sourceIdentity_);
    try {
        transactional::walkRecordsNewestFirst(journal_, visitor);
    } catch (...) {
        transactional::rethrowWithLinkMending(journal_);
    }
    journal_.dispose();
}

namespace {

// Tells the listener how far an undo is, step "Rollback", one count for each record undone: a long
// rollback must not look like the last state of the work it undoes.
class UndoProgressVisitor : public transactional::IRecordVisitor {
public:
    UndoProgressVisitor(transactional::IRecordVisitor& inner, const Emitter& emitter, std::size_t total)
            : inner_(inner), emitter_(emitter), progress_{"Rollback", 0, static_cast<std::int64_t>(total)} {
        tell();
    }
    void visitRecord(const transactional::DirectoryDelete& r) override { undo(r); }
    void visitRecord(const transactional::DirectoryNew& r) override { undo(r); }
    void visitRecord(const transactional::FileDelete& r) override { undo(r); }
    void visitRecord(const transactional::FileNew& r) override { undo(r); }
    void visitRecord(const transactional::Delegation& r) override { undo(r); }
    void visitRecord(const transactional::FileTemp& r) override { undo(r); }

private:
    template <class R>
    void undo(const R& record) {
        inner_.visitRecord(record);
        ++progress_.current;
        tell();
    }
    void tell() noexcept {
        if (!emitter_.listener()) return;
        try {
            emitter_.emit(progress_);
        } catch (const std::exception& e) {
            // The undo goes on whatever the listener does.
            LOG(warning) << "[zep.deploy] Rollback progress listener failed: " << e.what();
        } catch (...) {}
    }

    transactional::IRecordVisitor& inner_;
    const Emitter& emitter_;
    Progress progress_;
};

}  // namespace

bool BundleDeploymentImpl::rollback() {
    LOG(trace) << "[zep.deploy] BundleDeploymentImpl::rollback()";
    if (journal_.commitMarked()) {
        // Copies may already be deleted: undoing now would lose files, so the commit is finished.
        LOG(warning) << "[zep.deploy] The deployment was being committed; its commit is finished instead of a "
                        "rollback.";
        commitWalk();
        return true;
    }
    transactional::Rollback rollbackVisitor(0, nullptr, fileRoots_);
    DeployTempFileVisitor tempFiles(rollbackVisitor, sourceIdentity_);
    UndoProgressVisitor visitor(tempFiles, emitter_, journal_.pendingUndo());
    try {
        transactional::undoPendingRecords(journal_, visitor, *fileRoots_);
    } catch (...) {
        transactional::rethrowWithLinkMending(journal_);
    }
    journal_.dispose();
    return false;
}

}  // namespace bw::bm::zep
