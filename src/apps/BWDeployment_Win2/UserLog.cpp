/*
 * Gives each uid its own log sink and routes records to it by a context string. A logger from
 * loggerForUid stamps that string on its records, and the filter set in initializeUserLogging lets
 * only matching ones through to the files. The backend takes on the user's identity for each
 * record it writes. The sinks are kept in one map under a mutex, so that setting up a uid again
 * replaces its sink instead of adding a second one.
 */
#include "UserLog.h"

#include <sys/stat.h>

#include <boost/log/expressions.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/make_shared.hpp>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "bmcore/logging/Attributes.h"
#include "bmcore/logging/Formatter.h"
#include "bmcore/logging/LoggingSetup.h"
#include "bmcore/logging/files/LoggingGroup.h"
#include "bmcore/logging/files/RotatingLogFiles.h"
#include "platform/FsIdentity.h"

namespace bw::bm::deployment_service {

namespace fs = std::filesystem;
namespace sinks = boost::log::sinks;
namespace expr = boost::log::expressions;

namespace {

// Used both to stamp records and to filter them, so the two always agree; uid 1000 gives "uid
// 1000".
std::string contextOf(uid_t uid) { return "uid " + std::to_string(uid); }

// Writes, opens and rotates the user's files with the user's rights.
class UserFileBackend : public loggingutils::RotatingLogFiles {
public:
    UserFileBackend(uid_t uid, gid_t gid, Options options)
            : RotatingLogFiles(std::move(options)), uid_(uid), gid_(gid) {}
    // The identity is held for the whole base call because that call may also open or rotate a
    // file, not just write to it.
    void consume(const boost::log::record_view& rec, const string_type& formatted) {
        bw::platform::ScopedFsIdentity as(uid_, gid_);
        RotatingLogFiles::consume(rec, formatted);
    }

private:
    uid_t uid_;
    gid_t gid_;
};
using UserSink = sinks::synchronous_sink<UserFileBackend>;

// Guards the map and also the detaching and attaching below, so two set-ups cannot mix their
// steps.
std::mutex g_sinksLock;
std::map<uid_t, boost::shared_ptr<UserSink>> g_sinks;

void requireUserFolder(const fs::path& folder, uid_t uid) {
    struct stat st {};
    // lstat does not follow a link, so a link to a folder fails the S_ISDIR test below even when
    // its target belongs to the user.
    if (::lstat(folder.c_str(), &st) != 0)
        throw std::system_error(errno, std::generic_category(), "Cannot use the log folder " + folder.string());
    if (!S_ISDIR(st.st_mode) || st.st_uid != uid)
        throw std::runtime_error("The log folder " + folder.string() + " is not a folder of the user");
}

}  // namespace

bw::log::Logger loggerForUid(uid_t uid) { return bw::log::Logger().withContext(contextOf(uid)); }

void initializeUserLogging(uid_t uid, gid_t gid, const fs::path& sessionFolder, bw::log::Severity minimum) {
    const loggingutils::FileSinkSettings settings = loggingutils::processLogSettings();
    const fs::path moduleFolder = sessionFolder / "Deployment";
    boost::shared_ptr<UserSink> sink;
    {
        bw::platform::ScopedFsIdentity as(uid, gid);
        requireUserFolder(sessionFolder, uid);
        // A folder that already exists is fine here; the check after it decides whether it is a
        // real folder of this user.
        if (::mkdir(moduleFolder.c_str(), 0700) != 0 && errno != EEXIST)
            throw std::system_error(errno, std::generic_category(), "Cannot create " + moduleFolder.string());
        requireUserFolder(moduleFolder, uid);

        // A count of zero or less becomes 1, which also keeps the division below valid. With
        // 10000000 bytes in total and 5 files, each file rotates at 2000000.
        const int fileCount = settings.fileCount > 0 ? settings.fileCount : 1;
        loggingutils::RotatingLogFiles::Options options;
        options.folder = moduleFolder;
        options.extension = settings.extension;
        options.rotationSize = static_cast<std::uintmax_t>(settings.totalBytes / fileCount);
        options.fileCount = static_cast<std::size_t>(fileCount);
        options.append = true;
        options.keepFirstFile = settings.keepFirstFile;
        // Whatever the settings say, group and others never get write permission: 0666 becomes
        // 0644.
        options.mode = static_cast<mode_t>(settings.filePermissions & fs::perms::mask) & 0755;
        // Letting the sink go happens outside the user's rights: the backend only closes its file then.
        auto backend = boost::make_shared<UserFileBackend>(uid, gid, std::move(options));
        sink = boost::make_shared<UserSink>(backend);
    }
    sink->set_formatter(loggingutils::makeFormatter());
    sink->set_filter(expr::attr<std::string>(bw::log::attr::context()) == contextOf(uid) &&
                     expr::attr<bw::log::Severity>(bw::log::attr::severity()) >= minimum);

    {
        // The folder checks and the making of the new sink come before this point, so a failure
        // there leaves the old sink attached.
        std::lock_guard g(g_sinksLock);
        loggingutils::LoggingSetup::setupCore();
        auto& slot = g_sinks[uid];
        // The old sink is detached before the new one is attached; with both in place, each record
        // of this uid could be written twice. The slot is null the first time.
        if (slot) loggingutils::LoggingSetup::detachSink(slot);
        slot = sink;
        loggingutils::LoggingSetup setup(loggingutils::LoggingSetup::keepSinks);
        setup.attachSink(sink);
    }
    // Sent through the new sink, so it is subject to its filter: a minimum above info keeps it out
    // of the files.
    LOG_TO(loggerForUid(uid), info) << "Initialized logging for module Deployment";
}

}  // namespace bw::bm::deployment_service
