/*
 * Drives package downloads through a real transaction and checks the file, the request sent and
 * the progress reported, with a loopback server as the package service. Each scenario builds its
 * own rig, installs the server's answer, opens a transaction and hands that transaction to
 * `getPackage`. The archive lands in the downloader's cache under the instance id plus ".zip" and
 * belongs to the transaction, so it can be read only until the transaction ends. The remaining
 * tests cover the refusals: bad answers, ids unfit as file names, the offline delivery and a
 * downloader of the wrong type.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "CoreAppFixture.h"
#include "TestZip.h"
#include "bmcore/app/BmCoreApp.h"
#include "bmcore/app/PackageDelivery.h"
#include "bmcore/config/Configuration.h"
#include "bmcore/network/Account.h"
#include "bmcore/sysinfo/bwsysinfo.h"
#include "bmcore/transactional/Actor.h"
#include "bmcore/transactional/Coordinator.h"
#include "bmcore/update/TransactionalDownloader.h"
#include "bmcore/zep/store/PlatformInfo.h"
#include "support/HttpTestServer.h"
#include "support/TestSupport.h"

namespace bw::bm {
namespace {

constexpr const char* kDeliveryToken = "delivery-token";
constexpr const char* kDeliveryRoute = "/package/download";

// Logged in as far as the requests are concerned.
class DeliveryApp : public test::RecordingCoreApp {
public:
    using test::RecordingCoreApp::RecordingCoreApp;
    // The same constant is compared with the Authorization header later, so a matching header
    // shows that the token came from this account.
    std::optional<Account> account() const override { return Account{kDeliveryToken, "tester", "t@example.test"}; }
};

// The loopback service, the application and a journal coordinator whose transactions download
// through the real transactional downloader.
struct DeliveryRig {
    // Member order matters: the configuration needs the server's URL, and the application, the
    // coordinator and the cache path need the configuration. Destruction runs the other way round,
    // so the server outlives everything that talks to it.
    test::HttpTestServer server;
    std::shared_ptr<Configuration> config = test::coreAppConfiguration(server.url());
    std::unique_ptr<DeliveryApp> app = std::make_unique<FinalCoreApp<DeliveryApp>>(*config);
    // The loader captures its own shared pointer to the configuration, which keeps the object
    // alive for as long as the loader exists. `getPackage` depends on the key
    // "package_downloader": the last test puts another actor under it and the call fails.
    transactional::Coordinator coordinator{test::makeTempDir("journals"),
                                           {{"package_downloader", transactional::ActorLoader([c = config] {
                                                 return std::make_shared<TransactionalDownloader>(*c);
                                             })}}};
    std::filesystem::path cache = config->getPath("downloader.cache");
    // Built once per rig, so the bytes served and the bytes expected in the cache are the same
    // string.
    std::string archive = zipBytes();

    static std::string zipBytes() {
        const auto path = test::makeTempDir("zip") / "package.zip";
        test::writeZip(path, {test::ZipEntry::unixFile("manifest.json", "{\"id\": \"prod\"}"),
                              test::ZipEntry::unixFile("payload/data.bin", std::string(64 * 1024, 'x'))});
        return test::readFile(path);
    }

    // Passing nullptr as `signatureHeader` leaves the header out altogether. Only status 200
    // carries the archive; a 404, for instance, has the body "refused".
    test::HttpAnswer answer(int status = 200, const char* signatureHeader = "signature") const {
        test::HttpAnswer a;
        a.status = status;
        a.body = status == 200 ? archive : "refused";
        a.contentType = "application/zip";
        if (signatureHeader) a.headers.emplace_back(signatureHeader, "c2lnbmF0dXJl");
        return a;
    }
};

std::vector<std::string> deliveryCacheFiles(const std::filesystem::path& cache) {
    std::vector<std::string> names;
    // `directory_iterator` throws on a missing directory, so a cache that was never created counts
    // as empty here.
    if (!std::filesystem::exists(cache)) return names;
    for (const auto& entry : std::filesystem::directory_iterator(cache))
        names.push_back(entry.path().filename().string());
    return names;
}

TEST(PackageDelivery, DownloadsIntoTheTransactionEndToEnd) {
    // The second pass never calls `commit`, so leaving the inner block rolls the transaction back.
    // Both endings must remove the archive.
    for (const bool commit : {true, false}) {
        SCOPED_TRACE(commit ? "commit" : "rollback");
        DeliveryRig rig;
        rig.server.route(kDeliveryRoute, rig.answer());
        std::vector<PackageTransferProgress> seen;
        PackageDeliveryOnline delivery(rig.app.get());
        // Declared outside the block because the path is checked again after the transaction and
        // the package are gone.
        std::filesystem::path path;
        {
            auto transaction = rig.coordinator.startTransaction();
            const Package package = delivery.getPackage(
                "prod-1.2_x", "host-28", [&seen](const PackageTransferProgress& p) { seen.push_back(p); }, transaction);
            path = package.path;
            EXPECT_EQ(package.path, rig.cache / "prod-1.2_x.zip");
            EXPECT_EQ(package.signature, "c2lnbmF0dXJl");
            EXPECT_EQ(test::readFile(package.path), rig.archive);
            if (commit) transaction.commit();
        }
        EXPECT_FALSE(std::filesystem::exists(path)) << "the transaction's end removes the archive";
        EXPECT_TRUE(deliveryCacheFiles(rig.cache).empty());

        const auto requests = rig.server.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "GET");
        EXPECT_EQ(requests[0].path, kDeliveryRoute);
        // Compared as a list of pairs, so the order of the parameters counts as well as their
        // values. The system values come from calls at run time, which lets the test pass on
        // different machines.
        const std::vector<std::pair<std::string, std::string>> query = {
            {"os-name", "Linux"},
            {"os-version", sysinfo::getOSVersion().toString()},
            {"hardware-architecture", zep::architectureName(zep::currentArchitecture())},
            {"network-settings", sysinfo::getProxySettings()},
            {"instance-id", "prod-1.2_x"},
            {"host-instance-id", "host-28"},
        };
        EXPECT_EQ(requests[0].query, query);
        EXPECT_EQ(requests[0].header("Accept"), "application/zip, application/octet-stream");
        EXPECT_EQ(requests[0].header("Authorization"), std::string("Bearer ") + kDeliveryToken);

        // Has to be an ASSERT: `back()` on an empty vector is undefined.
        ASSERT_FALSE(seen.empty());
        const auto size = static_cast<std::int64_t>(rig.archive.size());
        EXPECT_EQ(seen.back().total, size);
        EXPECT_EQ(seen.back().received, size);
        for (const auto& p : seen) EXPECT_LE(p.received, size);
    }
}

TEST(PackageDelivery, FailedDownloads) {
    struct Case {
        const char* name;
        int status;
        const char* signatureHeader;
        bool closing;
        const char* error;        // contained in the failure's text
        bool fileUntilRollback;   // the archive stays with the transaction until it ends
        std::size_t deniedCalls;  // cppAuthenticatedAccessDenied
    };
    // A 200 without the signature header fails only after the body has been stored, so the file is
    // still there until rollback. With 404 or 401 no file appears at all. A 401 is reported to the
    // application once, but not while it is closing.
    const Case cases[] = {
        {"no signature", 200, nullptr, false, "Downloaded file missing signature.", true, 0},
        {"other header only", 200, "X-Signature-Hint", false, "Downloaded file missing signature.", true, 0},
        {"not found", 404, "signature", false, "Unable to download file.", false, 0},
        {"refused token", 401, nullptr, false, "Unable to download file.", false, 1},
        {"refused token while closing", 401, nullptr, true, "Unable to download file.", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeliveryRig rig;
        rig.server.route(kDeliveryRoute, rig.answer(c.status, c.signatureHeader));
        PackageDeliveryOnline delivery(rig.app.get());
        rig.app->setClosingForTest(c.closing);
        {
            // The exception is caught inside this block, so the transaction is still open when the
            // file's presence is checked; the rollback comes at the closing brace.
            auto transaction = rig.coordinator.startTransaction();
            const std::string failure = test::failureOf([&] {
                delivery.getPackage(
                    "prod", "host", [](const PackageTransferProgress&) {}, transaction);
            });
            EXPECT_NE(failure.find(c.error), std::string::npos) << failure;
            EXPECT_EQ(std::filesystem::exists(rig.cache / "prod.zip"), c.fileUntilRollback);
        }
        EXPECT_TRUE(deliveryCacheFiles(rig.cache).empty()) << "the rollback leaves nothing";
        EXPECT_EQ(rig.app->count("cppAuthenticatedAccessDenied"), c.deniedCalls);
        rig.app->setClosingForTest(false);
    }
}

TEST(PackageDelivery, TheDownloadTimeOutReplacesTheGeneralOne) {
    DeliveryRig rig;
    rig.config->putInteger("serverorigin.timeout-seconds", 1);
    rig.config->putInteger("serverorigin.download-timeout-seconds", 5);
    auto slow = rig.answer();
    // Two seconds lies between the two limits: the general limit of 1 would end the request, the
    // download limit of 5 lets it finish.
    slow.delay = std::chrono::seconds(2);
    rig.server.route(kDeliveryRoute, slow);
    PackageDeliveryOnline delivery(rig.app.get());
    auto transaction = rig.coordinator.startTransaction();
    const Package package = delivery.getPackage(
        "slow", "host", [](const PackageTransferProgress&) {}, transaction);
    EXPECT_EQ(test::readFile(package.path), rig.archive);
}

TEST(PackageDelivery, InstanceIdsMustBePlainFileNames) {
    DeliveryRig rig;
    rig.server.route(kDeliveryRoute, rig.answer());
    PackageDeliveryOnline delivery(rig.app.get());
    // The literal is split after \x01 because a hex escape takes every hex digit that follows, and
    // "b" would be read as part of it. The id with a NUL passes its length, 3, since the string
    // would otherwise end after "a".
    const std::string refused[] = {"", ".", "..", "../x", "a/b", std::string("a\x01") + "b", "a\\b", "a b",
                                   std::string("a\0b", 3), std::string(256, 'a'),
                                   // With ".zip" the file name would pass the 255 bytes a name may have.
                                   std::string(252, 'a'), std::string(255, 'a')};
    for (const auto& id : refused) {
        SCOPED_TRACE(id);
        auto transaction = rig.coordinator.startTransaction();
        EXPECT_THROW(delivery.getPackage(
                         id, "host", [](const PackageTransferProgress&) {}, transaction),
                     std::invalid_argument);
    }
    // Must come before the accepted ids, which do send requests.
    EXPECT_TRUE(rig.server.requests().empty()) << "nothing is asked for a refused id";

    // 251 characters plus the 4 of ".zip" make exactly 255, the longest name allowed; 252 would
    // make 256. "..." is an ordinary file name, unlike "." and "..".
    const std::string accepted[] = {"a", "prod-1.2_x", "...", std::string(251, 'b')};
    for (const auto& id : accepted) {
        SCOPED_TRACE(id);
        auto transaction = rig.coordinator.startTransaction();
        const auto package = delivery.getPackage(
            id, "host", [](const PackageTransferProgress&) {}, transaction);
        EXPECT_EQ(package.path.filename().string(), id + ".zip");
        EXPECT_EQ(package.path.parent_path(), rig.cache);
    }
    EXPECT_EQ(rig.server.requests().size(), std::size(accepted));
}

TEST(PackageDelivery, OfflineRefusesAndTheApplicationStartsOffline) {
    DeliveryRig rig;
    auto transaction = rig.coordinator.startTransaction();
    // The rig's account is present here too, so the refusal comes from the delivery object in
    // place and not from a missing account.
    const auto delivery = rig.app->packageDelivery();
    ASSERT_NE(delivery, nullptr);
    EXPECT_EQ(test::failureOf([&] {
                  delivery->getPackage(
                      "prod", "host", [](const PackageTransferProgress&) {}, transaction);
              }),
              "Cannot get package because user is not logged in.");
    // A swapped delivery does not free the one a caller holds.
    rig.app->setPackageDelivery(std::make_shared<PackageDeliveryOnline>(rig.app.get()));
    // Reads the held object after the swap, so it also shows that the object is still alive and
    // unchanged.
    EXPECT_NE(dynamic_cast<PackageDeliveryOffline*>(delivery.get()), nullptr);
    EXPECT_NE(dynamic_cast<PackageDeliveryOnline*>(rig.app->packageDelivery().get()), nullptr);
    EXPECT_TRUE(rig.server.requests().empty());
}

TEST(PackageDelivery, TheDownloaderMustBeTheTransactionalOne) {
    class OtherActor : public transactional::Actor {
    public:
        // The empty steps let a transaction start and end normally with this actor, leaving its
        // type as the only thing wrong.
        void start(std::uint64_t) override {}
        void commit(std::uint64_t) override {}
        void rollback(std::uint64_t) override {}
    };
    DeliveryRig rig;
    rig.coordinator.setActorLoaders(
        {{"package_downloader", transactional::ActorLoader([] { return std::make_shared<OtherActor>(); })}});
    PackageDeliveryOnline delivery(rig.app.get());
    auto transaction = rig.coordinator.startTransaction();
    // `std::bad_cast` is what a failed `dynamic_cast` to a reference throws.
    EXPECT_THROW(delivery.getPackage(
                     "prod", "host", [](const PackageTransferProgress&) {}, transaction),
                 std::bad_cast);
    // The wrong actor is still in place, yet the error differs: the empty progress function is
    // refused before the downloader is cast.
    EXPECT_THROW(delivery.getPackage("prod", "host", PackageProgressFunction(), transaction), std::invalid_argument);
    EXPECT_TRUE(rig.server.requests().empty());
}

}  // namespace
}  // namespace bw::bm
