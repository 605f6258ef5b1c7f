/*
 * Fetches a product package archive when logged in and refuses when logged out. The online path
 * validates its arguments, prepares one session with time-out, authentication, system description
 * and progress, then has the transaction's download actor run it and store the file. The signature
 * is read from the answer's headers and passed on with the path; it is not verified here. Failures
 * leave as exceptions.
 */
#include "bmcore/app/PackageDelivery.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "bmcore/app/BmCoreApp.h"
#include "bmcore/config/Configuration.h"
#include "bmcore/logging/Log.h"
#include "bmcore/network/Network.h"
#include "bmcore/network/http/Session.h"
#include "bmcore/sysinfo/bwsysinfo.h"
#include "bmcore/transactional/Transaction.h"
#include "bmcore/update/TransactionalDownloader.h"
#include "bmcore/zep/store/PlatformInfo.h"

namespace bw::bm {

namespace {

// The upper bound keeps the multiplication by 1000 from overflowing, which is undefined for signed
// integers. A setting of 30 gives 30000 ms; 0 is accepted and passed on as 0 ms.
std::chrono::milliseconds packageDownloadTimeout(const Configuration& configuration) {
    const std::int64_t seconds = configuration.getInteger("serverorigin.download-timeout-seconds");
    if (seconds < 0 || seconds > std::numeric_limits<std::int64_t>::max() / 1000)
        throw std::runtime_error("serverorigin.download-timeout-seconds is out of range: " + std::to_string(seconds));
    return std::chrono::milliseconds(seconds * 1000);
}

}  // namespace

PackageDelivery::~PackageDelivery() = default;

// The ranges are spelled out so that the result does not depend on the locale. Separators are not
// among them, so the id cannot name another folder.
void checkPackageInstanceId(const std::string& instanceId) {
    const auto allowed = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    };
    // The stored name is the id with ".zip": together at most the 255 bytes of a file name.
    constexpr std::size_t longest = 255 - 4;
    // "." and ".." consist of allowed characters and need their own test. An id of 251 characters
    // makes a name of 255 bytes and passes; one of 252 is refused.
    bool valid = !instanceId.empty() && instanceId.size() <= longest && instanceId != "." && instanceId != "..";
    for (char c : instanceId) valid = valid && allowed(c);
    if (!valid) throw std::invalid_argument("The package instance id cannot be used as a file name.");
}

std::vector<std::pair<std::string, std::string>> systemInfoParameters() {
    return {
        {"os-name", zep::operatingSystemName(zep::currentOperatingSystem())},
        {"os-version", sysinfo::getOSVersion().toString()},
        {"hardware-architecture", zep::architectureName(zep::currentArchitecture())},
        {"network-settings", sysinfo::getProxySettings()},
    };
}

// Null is refused once here, so getPackage uses the pointer without a test.
PackageDeliveryOnline::PackageDeliveryOnline(BmCoreApp* coreApp) : coreApp_(coreApp) {
    if (!coreApp_) throw std::invalid_argument("A package delivery needs the application.");
}

Package PackageDeliveryOnline::getPackage(const std::string& instanceId, const std::string& hostInstanceId,
                                          const PackageProgressFunction& progress,
                                          transactional::Transaction& transaction) {
    checkPackageInstanceId(instanceId);
    if (!progress) throw std::invalid_argument("A package download needs a progress function.");
    const Configuration& configuration = coreApp_->configuration();

    http::Session session = Network::configureSession();
    session.updateHeader(http::Header{{"Accept", "application/zip, application/octet-stream"}});
    session.setUrl(configuration.getString("serverorigin.package") + "/package/download");
    session.setTimeout(packageDownloadTimeout(configuration));
    if (auto auth = Network::authInterceptor()) session.addInterceptor(std::move(auth));

    http::Parameters parameters;
    // The temporary vector lives until the loop ends, and each pair is copied into the parameters.
    for (auto& [key, value] : systemInfoParameters()) parameters.push_back({key, value});
    parameters.push_back({"instance-id", instanceId});
    parameters.push_back({"host-instance-id", hostInstanceId});
    session.setParameters(std::move(parameters));
    // Capturing the caller's function by reference is enough, because the session is local and the
    // download ends before this method returns. The last two numbers are ignored. The result is
    // true each time, so the progress function cannot stop the transfer through a return value.
    session.setProgressCallback([&progress](std::int64_t total, std::int64_t now, std::int64_t, std::int64_t) {
        progress(PackageTransferProgress{total, now});
        return true;
    });

    // Null here means that the transaction gave no actor of this type under that name.
    auto downloader = transaction.delegateAs<TransactionalDownloader>("package_downloader");
    if (!downloader) throw std::bad_cast();

    // The callback keeps its own copy of this reference and asks isCurrent before using the
    // pointer, since the application may change during a long download.
    const BmCoreApp::Ref app = coreApp_->ref();
    const auto [path, response] =
        downloader->download(transaction.id(), session, instanceId + ".zip", [app](const http::Response& answer) {
            // A refused token logs the user out; not once the application is going.
            if (!answer.error && answer.status_code == 401 && BmCoreApp::isCurrent(app))
                app.app->cppAuthenticatedAccessDenied();
        });
    // Looked up only after the download has returned, so the file already exists when this throws.
    const auto signature = response.header.find("Signature");
    if (signature == response.header.end()) throw std::runtime_error("Downloaded file missing signature.");
    return Package{path, signature->second};
}

// No argument is looked at: an unusable id gives the same runtime_error here, not
// invalid_argument.
Package PackageDeliveryOffline::getPackage(const std::string&, const std::string&, const PackageProgressFunction&,
                                           transactional::Transaction&) {
    throw std::runtime_error("Cannot get package because user is not logged in.");
}

}  // namespace bw::bm
