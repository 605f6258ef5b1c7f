/*
 * Runs one deployment operation per call: it begins, commits or rolls back a transaction, or
 * installs, uninstalls or forgets a product under one. startTransaction makes the journal for the
 * id that the later calls name, so it comes first. Installs and uninstalls check their input and
 * the service folders, work out groups of commands, pass them to an executive and change the
 * install record last. A commit or rollback with the same id then ends the transaction.
 */
#include "install/Installer2.h"

#include "bmcore/config/Configuration.h"
#include "bmcore/logging/Log.h"
#include "bmcore/transactional/Journal.h"
#include "common/UniqueFd.h"
#include "install/ByteProgress.h"
#include "install/ExecCommands.h"
#include "install/ExecutiveCommit.h"
#include "install/ExecutiveRollback.h"
#include "install/ExecutiveT.h"
#include "install/FSManager.h"
#include "install/InstallPaths.h"
#include "install/InstallProc3.h"
#include "install/LegacyUninstall.h"
#include "install/SourceArchive.h"
#include "install/UninstallProc2.h"
#include "platform/KnownFolders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/property_tree/ptree.hpp>

#include <cerrno>
#include <iterator>
#include <stdexcept>
#include <utility>

namespace bw::bm::install {

namespace {

namespace fs = std::filesystem;
using utils::UniqueFd;

constexpr std::uint64_t kReadChunk = 16 * 1024;

// One operation's progress: a byte count within a range and the text of the current stage.
class InstallerProgress {
public:
    // `total` is the number of work units expected; `from` and `to` bound the percentages this
    // operation covers. Installs and uninstalls use 0 to 90 and leave 90 to 100 to the commit.
    InstallerProgress(Installer2::Progress callback, std::uint64_t total, std::uint64_t from, std::uint64_t to)
            : callback_(std::move(callback)) {
        bytes_.init(total, from, to);
    }
    void stage(std::string text) { stage_ = std::move(text); }
    // What the executive and the journal replays are handed.
    std::function<bool(std::uint64_t)> adapter() {
        // The lambda keeps a bare `this`, so this object must outlive whatever holds the adapter.
        // The methods below declare it before the executive, which is therefore destroyed first.
        // With an empty callback the units are still counted.
        return [this](std::uint64_t units) {
            bytes_.add(units);
            if (callback_) callback_(deployment2::ReportKind::Progress, bytes_.percent(), stage_);
            return true;
        };
    }

private:
    Installer2::Progress callback_;
    ByteProgress bytes_;
    std::string stage_;
};

void copyTreeInto(const boost::property_tree::ptree& tree, const std::string& prefix, Configuration& out) {
    for (const auto& [name, child] : tree) {
        const std::string key = prefix.empty() ? name : prefix + "." + name;
        // A node that only groups children gets no key of its own: `deployment` with a child
        // `database-path` yields just `deployment.database-path`. A leaf is stored even when its
        // text is empty.
        if (!child.data().empty() || child.empty()) out.putString(key, child.data());
        copyTreeInto(child, key, out);
    }
}

// A folder of the service's own: reached from the system root without a link, every element
// owned by the service's user and writable by no one else. With `makeLast`, a missing last element
// is made (0755): the transactions folder of a user who never had one.
fs::path checkedServiceFolder(const Configuration& configuration, const std::string& key, bool makeLast = false) {
    const fs::path folder = configuration.getPath(key);
    const fs::path root = bw::platform::systemRoot();
    const auto refuse = [&](const std::string& why) {
        throw std::runtime_error("The service folder " + folder.string() + " " + why);
    };
    if (!folder.is_absolute()) refuse("is not an absolute path");
    auto at = folder.begin();
    // Compares element by element, not as a string prefix: with the root /srv/data, the folder
    // /srv/database is refused. Empty elements, such as a trailing slash gives, are skipped.
    for (const fs::path& part : root) {
        if (part.empty()) continue;
        while (at != folder.end() && at->empty()) ++at;
        if (at == folder.end() || *at != part) refuse("is not below the system root");
        ++at;
    }
    UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) refuse("cannot be reached");
    const uid_t self = ::geteuid();
    // Each element is opened relative to the directory just checked, so renaming a parent
    // meanwhile cannot redirect the walk. For the root /srv and the folder /srv/a/b, it checks
    // `a`, then `b`.
    for (; at != folder.end(); ++at) {
        const std::string name = at->string();
        if (name.empty()) continue;
        if (name == "." || name == "..") refuse("is not a plain path");
        UniqueFd next(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // A missing parent is still refused. EEXIST counts as success because another process may
        // have made the folder in between; the reopened directory then goes through the same owner
        // and mode checks.
        if (!next && errno == ENOENT && makeLast && std::next(at) == folder.end() &&
            (::mkdirat(dir.get(), name.c_str(), 0755) == 0 || errno == EEXIST))
            next = UniqueFd(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) refuse(errno == ELOOP || errno == ENOTDIR ? "is reached through a link or a file" : "is missing");
        struct stat st {};
        if (::fstat(next.get(), &st) != 0) refuse("cannot be examined");
        if (st.st_uid != self) refuse("is not owned by the service");
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) refuse("is writable by others");
        dir = std::move(next);
    }
    return folder;
}

// The install record as it is now: empty when there is none or it cannot be opened.
std::string readRecordText(const fs::path& path) {
    // O_NONBLOCK keeps the open from hanging on a FIFO, which the regular-file test then turns
    // into an empty result.
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return {};
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    // Refuses an oversized file before reading it; the test in the loop covers a file that grows
    // meanwhile.
    if (static_cast<std::uint64_t>(st.st_size) > kMaxReadFileSize)
        throw std::runtime_error("The install record " + path.string() + " is too large");
    std::string text;
    char buffer[kReadChunk];
    while (true) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > kMaxReadFileSize)
            throw std::runtime_error("The install record " + path.string() + " is too large");
    }
    return text;
}

// The package, opened once: a regular file reached without a final link.
UniqueFd openPackageFile(const fs::path& package) {
    UniqueFd fd(::open(package.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        throw std::runtime_error("Can't read the file being verified");
    // O_NONBLOCK served only to open without waiting on a FIFO. It is cleared once the file is
    // known to be regular, so later reads through this descriptor block normally.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        throw std::runtime_error("Can't read the file being verified");
    return fd;
}

bool extraIs(const Installer2::StringMap& extras, const std::string& key, const std::string& value) {
    const auto found = extras.find(key);
    return found != extras.end() && found->second == value;
}

}  // namespace

std::string readWholeStream(IDataStream& stream) {
    std::string text;
    // The stream's stated size is only a hint for the reservation, capped so that a huge value
    // cannot claim that much memory up front. It does not limit the loop.
    text.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(stream.size(), kMaxReadFileSize)));
    stream.open();
    try {
        char buffer[kReadChunk];
        while (const std::uint64_t n = stream.read(buffer, sizeof buffer))
            text.append(buffer, static_cast<std::size_t>(n));
    } catch (...) {
        stream.close();
        throw;
    }
    stream.close();
    return text;
}

Installer2::Installer2(const boost::property_tree::ptree& configuration, sigverifier::KeyProvider keys)
        : configuration_(std::make_unique<Configuration>()), keys_(std::move(keys)) {
    copyTreeInto(configuration, "", *configuration_);
}

// Defined here because the header only forward-declares Configuration, and destroying the
// unique_ptr needs the complete type.
Installer2::~Installer2() = default;

// Constructing the journal is what creates it, so the object can go at once. Its name is the id in
// decimal. Only this method lets a missing transactions folder be made.
void Installer2::createJournal(const Configuration& configuration, std::uint64_t id) {
    const fs::path folder = checkedServiceFolder(configuration, "deployment.transactions-path", true);
    transactional::Journal journal(std::to_string(id), folder);
}

void Installer2::startTransaction(std::uint64_t id) {
    LOG(trace) << "[install] Installer2::startTransaction " << id;
    createJournal(*configuration_, id);
}

void Installer2::commitTransaction(std::uint64_t id, Progress progress) {
    LOG(trace) << "[install] Installer2::commitTransaction " << id;
    // Called for its checks alone: a missing or unsuitable folder throws before the commit starts.
    checkedServiceFolder(*configuration_, "deployment.transactions-path");
    InstallerProgress operation(std::move(progress), 1000000, 90, 100);
    operation.stage("Committing transaction");
    ExecuteCommit(*configuration_, id, operation.adapter());
}

void Installer2::rollbackTransaction(std::uint64_t id, Progress progress) {
    LOG(trace) << "[install] Installer2::rollbackTransaction " << id;
    checkedServiceFolder(*configuration_, "deployment.transactions-path");
    InstallerProgress operation(std::move(progress), 1000000, 0, 100);
    operation.stage("Rolling back transaction");
    ExecuteRollback(*configuration_, id, operation.adapter());
}

void Installer2::installPackage(std::uint64_t id, const fs::path& package, const std::string& signature,
                                const Instances& instances, const StringMap& variables, const StringMap& extras,
                                Progress progress) {
    // Root installs only what the signed package itself says.
    if (extras.count("custom-manifest-data"))
        throw std::runtime_error("An install manifest sent with the call is not accepted");
    // The same descriptor serves the verification and the archive, so replacing the file at that
    // path in between does not change what is installed.
    UniqueFd fd = openPackageFile(package);
    const int verified = keys_ ? verifySignatureFd(fd.get(), signature, package.string(), keys_)
                               : verifySignatureFd(fd.get(), signature, package.string());
    // The steps below parse package content, so any result but kSignatureValid has to end the call
    // here.
    if (verified != kSignatureValid) throw std::runtime_error("Package verification failed");

    const fs::path database = checkedServiceFolder(*configuration_, "deployment.database-path");
    checkedServiceFolder(*configuration_, "deployment.transactions-path");
    const auto archive = openSourceArchive(fd.get(), package);
    fd = UniqueFd();
    const auto manifestStream = archive->openStream("manifest");
    const std::string manifest = readWholeStream(*manifestStream);

    internal::InstallProc3 proc(manifest, archive);
    proc.selectComponent(instances, variables);
    const auto groups = proc.getGroupedCommands();
    // The progress object needs the total at construction, so the weights are summed before the
    // first group runs: groups of 300 and 100 give 400 units.
    std::uint64_t total = 0;
    for (const auto& group : groups) total += group->weight();

    InstallerProgress operation(std::move(progress), total, 0, 90);
    ExecutiveT executive(*configuration_, id);
    executive.setProgress(operation.adapter());
    for (const auto& group : groups) {
        operation.stage("Installing " + group->name);
        group->accept(executive);
    }
    operation.stage("Registering installation");
    // The record is a file named after the instance id. Its change goes through the same executive
    // as the groups and so runs under the same transaction id. The lambda refers to `proc`, which
    // must still be alive when accept uses it.
    const exec_commands::ModifyTextFile record(
        database / proc.instanceId(), [&proc](const std::optional<std::string>& current) -> std::optional<std::string> {
            return proc.makeInstallRecord(current);
        });
    record.accept(executive);
}

void Installer2::uninstallPackage(std::uint64_t id, const std::string& productInstanceId, const Instances& instances,
                                  const StringMap& extras, Progress progress) {
    Instances legacy;
    Instances recorded;
    // With instances `a` and `b` and only `a_LegacyData` in the extras, `a` goes to the legacy
    // list and `b` to the recorded one.
    for (const std::string& instance : instances)
        (extras.count(instance + "_LegacyData") ? legacy : recorded).push_back(instance);
    // The legacy removal takes no transaction id and writes no journal. If it throws, the recorded
    // instances stay untouched. The callback is not moved here because the next call still needs
    // it.
    if (!legacy.empty()) internal::uninstallLegacyProduct(productInstanceId, legacy, extras, progress);
    if (!recorded.empty()) uninstallPackageBM(id, productInstanceId, recorded, extras, std::move(progress));
}

void Installer2::uninstallPackageBM(std::uint64_t id, const std::string& productInstanceId, const Instances& instances,
                                    const StringMap& extras, Progress progress) {
    if (extraIs(extras, "verb", "Forget")) {
        forgetPackage(id, productInstanceId, instances, extras, std::move(progress));
        return;
    }
    // The id becomes a file name below the database folder, so it is checked before the path is
    // built.
    checkInstanceId(productInstanceId);
    const fs::path recordPath = checkedServiceFolder(*configuration_, "deployment.database-path") / productInstanceId;
    checkedServiceFolder(*configuration_, "deployment.transactions-path");
    const std::string text = readRecordText(recordPath);
    internal::UninstallProc2 proc(text, extraIs(extras, "mode", "strict"));
    proc.selectInstance(instances);
    std::uint64_t total = 0;
    for (const auto& group : proc.groups()) total += group->weight();

    InstallerProgress operation(std::move(progress), total, 0, 90);
    ExecutiveT executive(*configuration_, id);
    executive.setProgress(operation.adapter());
    for (const auto& group : proc.groups()) {
        operation.stage("Uninstalling " + group->name);
        group->accept(executive);
    }
    operation.stage("Unregistering installation");
    // `proc` holds what is needed to produce the reduced record, so the current content handed to
    // the lambda is ignored. Running this after the groups keeps the instances on record if a
    // removal throws.
    const exec_commands::ModifyTextFile record(
        recordPath, [&proc](const std::optional<std::string>&) { return proc.makeReducedRecord(); });
    record.accept(executive);
}

void Installer2::forgetPackage(std::uint64_t id, const std::string& productInstanceId, const Instances& instances,
                               const StringMap& extras, Progress progress) {
    checkInstanceId(productInstanceId);
    const fs::path recordPath = checkedServiceFolder(*configuration_, "deployment.database-path") / productInstanceId;
    checkedServiceFolder(*configuration_, "deployment.transactions-path");
    const std::string text = readRecordText(recordPath);
    internal::UninstallProc2 proc(text, extraIs(extras, "mode", "strict"));
    proc.selectInstance(instances);

    // No group is run, so no weights are summed: the total is 1 and the range the full 0 to 100.
    InstallerProgress operation(std::move(progress), 1, 0, 100);
    ExecutiveT executive(*configuration_, id);
    executive.setProgress(operation.adapter());
    operation.stage("Unregistering installation");
    const exec_commands::ModifyTextFile record(
        recordPath, [&proc](const std::optional<std::string>&) { return proc.makeReducedRecord(); });
    record.accept(executive);
}

}  // namespace bw::bm::install
