#pragma once
// Where product package archives come from. While the user is logged in the application holds a
// PackageDeliveryOnline, which downloads the archive into the caller's transaction; while logged
// out a PackageDeliveryOffline, which refuses.
//
//     auto delivery = app.packageDelivery();  // held for the whole call
//     auto package = delivery->getPackage(instanceId, hostInstanceId, progress, transaction);
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace bw::bm {

class BmCoreApp;

namespace transactional {
class Transaction;
}

// As the HTTP transfer reports it; 0 while unknown.
struct PackageTransferProgress {
    std::int64_t total = 0;
    std::int64_t received = 0;
};

struct Package {
    std::filesystem::path path;  // the archive, owned by the transaction that downloaded it
    std::string signature;       // the response's Signature header
};

using PackageProgressFunction = std::function<void(const PackageTransferProgress&)>;

class PackageDelivery {
public:
    PackageDelivery() = default;
    virtual ~PackageDelivery();
    PackageDelivery(const PackageDelivery&) = delete;
    PackageDelivery& operator=(const PackageDelivery&) = delete;

    // Blocks for the whole download; `progress` is called on the calling thread.
    virtual Package getPackage(const std::string& instanceId, const std::string& hostInstanceId,
                               const PackageProgressFunction& progress, transactional::Transaction& transaction) = 0;
};

class PackageDeliveryOnline : public PackageDelivery {
public:
    // `coreApp` is not owned; it gives the configuration and hears of a refused token.
    explicit PackageDeliveryOnline(BmCoreApp* coreApp);

    // GET <serverorigin.package>/package/download into "<downloader.cache>/<instanceId>.zip"
    // through the transaction's "package_downloader" actor. An instance id that cannot be a file
    // name gives std::invalid_argument before any request; an empty `progress` too. The
    // downloader's exceptions pass through; std::runtime_error "Downloaded file missing
    // signature." when the answer has no Signature header (the file stays with the transaction).
    Package getPackage(const std::string& instanceId, const std::string& hostInstanceId,
                       const PackageProgressFunction& progress, transactional::Transaction& transaction) override;

private:
    BmCoreApp* coreApp_;
};

class PackageDeliveryOffline : public PackageDelivery {
public:
    // Always std::runtime_error "Cannot get package because user is not logged in.".
    Package getPackage(const std::string& instanceId, const std::string& hostInstanceId,
                       const PackageProgressFunction& progress, transactional::Transaction& transaction) override;
};

// os-name, os-version, hardware-architecture, network-settings, in this order.
std::vector<std::pair<std::string, std::string>> systemInfoParameters();

// An instance id becomes a file name with ".zip" added: [A-Za-z0-9._-]{1,251}, not "." or "..".
// Else std::invalid_argument.
void checkPackageInstanceId(const std::string& instanceId);

}  // namespace bw::bm
