// The usage-data and log uploads.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <exception>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bmcore/app/BmCoreApp.h"
#include "bmcore/app/BuildStamp.h"
#include "bmcore/config/UsageReporting.h"
#include "bmcore/logging/Log.h"
#include "bmcore/logging/LogNoThrow.h"
#include "bmcore/logging/files/LogCollection.h"
#include "bmcore/logging/files/ProcessLogging.h"
#include "bmcore/network/Network.h"
#include "bmcore/sysinfo/bwsysinfo.h"
#include "bmcore/zep/store/PlatformInfo.h"
#include "common/ExceptionText.h"
#include "common/JsonParse.h"
#include "jsonroller/JsonRoller.h"
#include "jsonroller/usagedata/SessionFolder.h"

namespace bw::bm {

namespace {

namespace fs = std::filesystem;

// One lock per session folder: a page upload and an automated one of the same session would
// otherwise write, post and remove the same archive file at once.
class UploadSessionLocks {
public:
    // The map holds weak references, so the caller must keep the returned pointer for as long as
    // it holds the mutex. Once the last holder lets go, the next call for the same folder makes a
    // new one.
    static std::shared_ptr<std::mutex> forSession(const fs::path& session) {
        static UploadSessionLocks locks;
        std::lock_guard guard(locks.mutex_);
        // Spellings of one folder must give one key: "/logs/a/../b" and "/logs/b" both become
        // "/logs/b".
        const std::string key = fs::absolute(session).lexically_normal().string();
        // Entries whose mutex nobody holds are dropped at each call, so the map does not grow with
        // every session ever sent. erase() returns the next iterator, hence the separate advance
        // in the other branch.
        for (auto it = locks.locks_.begin(); it != locks.locks_.end();) {
            if (it->second.expired())
                it = locks.locks_.erase(it);
            else
                ++it;
        }
        // A key seen for the first time gets an empty weak reference here, and lock() then gives
        // null, so one test is enough to decide that a mutex must be made.
        auto& slot = locks.locks_[key];
        auto lock = slot.lock();
        if (!lock) {
            lock = std::make_shared<std::mutex>();
            slot = lock;
        }
        return lock;
    }

private:
    // Held during the lookup in forSession() and not during an upload, so uploads of different
    // sessions do not wait for each other.
    std::mutex mutex_;
    std::map<std::string, std::weak_ptr<std::mutex>> locks_;
};

// "%F %T" of the session's time in UTC; gmtime_r because uploads run on several threads.
std::string uploadCreatedAtText(std::int64_t ticks) {
    // There are 10'000'000 ticks to a second, counted from the same epoch as time_t.
    std::int64_t seconds = ticks / 10'000'000;
    // Division rounds toward zero, which is one second late for a time before the epoch with a
    // fraction: -15'000'000 ticks give -1 with remainder -5'000'000, so the result is lowered to
    // -2.
    if (ticks % 10'000'000 < 0) --seconds;
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm utc{};
    if (!::gmtime_r(&time, &utc)) throw std::runtime_error("The session's time cannot be converted to UTC.");
    char text[64];
    const std::size_t length = std::strftime(text, sizeof text, "%F %T", &utc);
    return std::string(text, length);
}

// Removes the archive when the session's step ends, whatever its outcome.
class UploadArchiveRemover {
public:
    explicit UploadArchiveRemover(fs::path archive) : archive_(std::move(archive)) {}
    // With two copies, the first one destroyed would delete the archive while the other still
    // needs it.
    UploadArchiveRemover(const UploadArchiveRemover&) = delete;
    UploadArchiveRemover& operator=(const UploadArchiveRemover&) = delete;
    ~UploadArchiveRemover() {
        try {
            // A file that is already gone makes remove() return false, not throw. Other failures
            // are caught below, because an exception leaving a destructor would terminate the
            // process.
            fs::remove(archive_);
        } catch (const std::exception& e) {
            LOG_NOTHROW(error, "[app] Unable to delete log files for upload: " << utils::describeException(e));
        } catch (...) {
            LOG_NOTHROW(error, "[app] Unable to delete log files for upload: Unknown exception");
        }
    }

private:
    fs::path archive_;
};

bool uploadStatusOk(const http::Response& response) {
    return response.status_code >= 200 && response.status_code <= 299;
}

// What the person reads when the logs did not reach the service for a network failure: a stalled
// upload or a failed connection is not a run without logs, nor a refusal.
std::string uploadNetworkFailureText(const http::Error& error) {
    // The sentence built below adds its own full stop, so "Connection refused. " is first cut to
    // "Connection refused".
    std::string cause = error.message;
    while (!cause.empty() && (cause.back() == '.' || cause.back() == ' ')) cause.pop_back();
    // A search backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    const bool stalled = cause.rfind("The transfer stalled", 0) == 0;
    return (stalled ? "The upload of the logs stalled (" + cause + ")" : "The logs could not be sent: " + cause) +
           ". Check the network connection, then send them again.";
}

}  // namespace

nlohmann::json BmCoreApp::uploaderContext(const Configuration& configuration) {
    std::string application =
        configuration.getString("application.version") + " (" + std::string(buildstamp::commitHash) + ")";
    // isspace() is undefined for negative values, so each character is taken as unsigned char;
    // bytes above 127 would be negative where char is signed.
    const auto notBlank = [](unsigned char c) { return !std::isspace(c); };
    // With an empty version the text starts as " (abc)" and is trimmed to "(abc)".
    application.erase(application.begin(), std::find_if(application.begin(), application.end(), notBlank));
    application.erase(std::find_if(application.rbegin(), application.rend(), notBlank).base(), application.end());

    // Secrets of the table never leave the machine, neither in a log header nor in an upload.
    Configuration shown(configuration);
    for (const auto& [key, value] : shown.entries())
        if (Configuration::isSecretKey(key)) shown.putString(key, "<redacted>");

    nlohmann::json platform = nlohmann::json::object();
    platform["os-name"] = zep::operatingSystemName(zep::currentOperatingSystem());
    platform["os-version"] = sysinfo::getOSVersion().toString();
    platform["hardware-architecture"] = zep::architectureName(zep::currentArchitecture());
    platform["network-settings"] = sysinfo::getProxySettings();

    nlohmann::json context = nlohmann::json::object();
    context["application"] = std::move(application);
    // Parsed back from text so that the configuration is nested as JSON and does not arrive as one
    // quoted string.
    context["configuration"] = nlohmann::json::parse(shown.toJsonText());
    context["platform"] = std::move(platform);
    return context;
}

// Gives true when every chosen session was accepted and also when there was none to send. An
// unknown extent, a missing archive or a refusing status gives false, while a network failure is
// thrown once the loop has ended.
bool BmCoreApp::uploadLogs(const std::string& comment, const std::string& extent, const std::string& action) {
    std::vector<loggingutils::LoggingGroup> sessions;
    if (extent == "current") {
        sessions.push_back(mLoggingGroup);
    } else if (extent == "previous" || extent == "allpast") {
        const fs::path groupFolder = mConfig.getPath("log.group-folder");
        std::error_code ec;
        if (fs::is_directory(groupFolder, ec))
            sessions = loggingutils::listLoggingSessions(groupFolder, mLoggingGroup.path);
        // Keeps the last listed session: of four, the first three are erased. The size test also
        // protects an empty list, where end() - 1 would be invalid.
        if (extent == "previous" && sessions.size() > 1) sessions.erase(sessions.begin(), sessions.end() - 1);
    } else {
        LOG(error) << "[app] Unknown log sessions extent '" << extent << "'";
        return false;
    }

    const std::optional<Account> loaded = account();
    const std::string email = loaded ? loaded->email : std::string();
    if (sessions.empty()) return true;

    // Built once, since the same context goes with each session. uploaderContext() hides
    // configuration values by their key; the second pass runs over the whole context, the platform
    // part included.
    nlohmann::json context = uploaderContext(mConfig);
    loggingutils::redactCredentials(context);
    const std::string logText = nlohmann::json{{"uploader-context", std::move(context)}}.dump();
    const std::string url = getAppURL() + "/logs";

    std::optional<http::Error> networkFailure;
    for (const auto& session : sessions) {
        const std::string createdAt = uploadCreatedAtText(session.createdAt);
        // Declaration order matters here. Locals are destroyed in reverse, so the archive is
        // removed first, then the mutex is unlocked, and the pointer that keeps the mutex alive
        // goes last.
        const auto sessionLock = UploadSessionLocks::forSession(session.path);
        std::lock_guard sessionGuard(*sessionLock);

        const fs::path archive = loggingutils::createLogArchive(session);
        std::error_code ec;
        const fs::file_status status = fs::status(archive, ec);
        // An error from status() and a missing file are treated alike, and the sessions after this
        // one are not tried.
        if (ec || !fs::exists(status)) {
            LOG(error) << "[app] Log archive doesnt exist, upload not possible.";
            return false;
        }
        UploadArchiveRemover remover(archive);
        fs::permissions(archive, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);

        http::Session request = Network::configureSession();
        request.setUrl(url);
        if (auto auth = Network::authInterceptor()) request.addInterceptor(std::move(auth));
        request.setMultipart({
            http::Part::file("file", archive, archive.filename().string()),
            http::Part::text("email", email),
            http::Part::text("created_at", createdAt),
            http::Part::text("comment", comment),
            http::Part::text("action", action),
            http::Part::text("log_type", extent),
            http::Part::text("log", logText),
        });
        const http::Response response = request.Post();
        // A network failure does not end the run: the first error is kept for the message and the
        // next session is tried. The archive of this one is removed as the iteration ends.
        if (response.error) {
            LOG(error) << "[app] Cannot post logs, network error: " << response.error.message;
            if (!networkFailure) networkFailure = response.error;
            continue;
        }
        // A refusal ends the run at once and takes precedence: if the first session timed out and
        // the second gets 500, the result is false and the earlier timeout is not thrown.
        if (!uploadStatusOk(response)) {
            LOG(error) << "[app] Cannot post logs, http status: " << response.status_line;
            return false;
        }
        LOG(info) << "[app] Successfully posted logs from session " << createdAt;
    }
    if (networkFailure) throw std::runtime_error(uploadNetworkFailureText(*networkFailure));
    return true;
}

// Asks the server which extents it wants and passes each to uploadLogs(). Failures of the request
// or of the answer are logged and do not reach the caller.
void BmCoreApp::attemptAutomatedLogUpload() {
    http::Session request = Network::configureSession();
    request.setUrl(getAppURL() + "/logs/automated");
    if (auto auth = Network::authInterceptor()) request.addInterceptor(std::move(auth));
    const http::Response response = request.Get();
    if (response.error) {
        LOG(error) << "[app] Cannot check automated log upload, network error: " << response.error.message;
        return;
    }
    if (!uploadStatusOk(response)) {
        LOG(warning) << "[app] Cannot check automated log upload, http status: " << response.status_line;
        return;
    }
    try {
        // The whole answer is read before anything is sent: a malformed list sends nothing.
        const nlohmann::json answer = utils::parseJson(response.text);
        // Throws a type error when the answer is valid JSON but not an object, which ends in the
        // JSON handler below.
        const auto& members = answer.get_ref<const nlohmann::json::object_t&>();
        std::vector<std::string> extents;
        // Without "log_types" the list stays empty and nothing is uploaded.
        if (const auto found = members.find("log_types"); found != members.end())
            extents = found->second.get<std::vector<std::string>>();
        for (const auto& extent : extents) {
            try {
                // The result is not needed, because uploadLogs() logs each case in which it
                // returns false.
                uploadLogs("", extent, "automated");
            } catch (const std::exception& e) {
                // Logged as it failed; the other extents are still sent.
                LOG(warning) << "[app] The automated upload of the '" << extent << "' logs failed: " << e.what();
            }
        }
    } catch (const nlohmann::json::exception&) {
        // JSON exceptions derive from std::exception, so this handler has to come before the
        // general one or the payload would not be logged.
        LOG_PAYLOAD(error, response.text) << "'/logs/automated' endpoint didnt return valid json:";
    } catch (const std::exception& e) {
        LOG(error) << "[app] Error while processing '/logs/automated' response: " << e.what();
    } catch (...) {
        LOG(error) << "[app] Error while processing '/logs/automated' response: Unknown exception";
    }
}

void BmCoreApp::triggerUsageDataUpload() {
    if (!UsageReporting::isUsageReportingEnabled(mConfig)) return;
    usagedata::sessionfolder::UploadSettings settings;
    settings.sessionsFolder = mConfig.getPath("usage.prefix");
    settings.archiveFolder = mConfig.getPath("usage.cache");
    const std::int64_t attempts = mConfig.getInteger("usage.usage-upload-max-attempts");
    // Clamped before the cast so that the value cannot wrap: -5 becomes 0 and 5'000'000'000
    // becomes the largest int.
    settings.maxAttempts = static_cast<int>(std::clamp<std::int64_t>(attempts, 0, std::numeric_limits<int>::max()));
    settings.url = mConfig.getString("serverorigin.usage") + "/usage/upload";
    const std::int64_t seconds = mConfig.getInteger("serverorigin.timeout-seconds");
    // Checked before multiplying, as signed overflow is undefined; the largest accepted value
    // still fits in 64 bits once turned into milliseconds.
    if (seconds < 0 || seconds > std::numeric_limits<std::int64_t>::max() / 1000)
        throw std::runtime_error("serverorigin.timeout-seconds is out of range: " + std::to_string(seconds));
    settings.timeout = std::chrono::milliseconds(seconds * 1000);
    settings.roller = jsonRoller();
    const auto [tried, uploaded] = usagedata::sessionfolder::uploadSessions(settings);
    LOG(info) << "[app] " << uploaded << " of " << tried << " uploads successful.";
}

}  // namespace bw::bm
