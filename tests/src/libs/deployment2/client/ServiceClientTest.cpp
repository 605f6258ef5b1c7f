// The service client against the real service program (with the real install engine trusting a
// key made by the test), started on demand by the first proxy, the class registered in the
// test's sandbox.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "PackageTestSupport.h"
#include "TestSigningKey.h"
#include "bmcore/config/Configuration.h"
#include "bmcore/config/StandardFolders.h"
#include "bmcore/transactional/Coordinator.h"
#include "bmcore/transactional/Transaction.h"
#include "common/UniqueFd.h"
#include "deployment2/Interfaces.h"
#include "deployment2/client/Service.h"
#include "deployment2/client/futuristic.h"
#include "deployment2/client/win/WinService.h"
#include "deployment2/client/win/deployment.h"
#include "platform/KnownFolders.h"
#include "platform/Registry.h"
#include "platform/Synch.h"
#include "platform/com/Com.h"
#include "platform/com/Guid.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "support/TreeSnapshot.h"

namespace {

namespace fs = std::filesystem;
namespace bp = bw::platform;
namespace com = bw::platform::com;
namespace d2 = bw::bm::deployment2;
namespace tx = bw::bm::transactional;
using bw::test::sandbox;

// The system call thread `tid` of this process is blocked in; -1 while it runs.
long clientTestBlockedIn(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    return in >> number ? number : -1;
}

bool clientTestProcessGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// SIGKILL and wait until the process is gone.
void clientTestKill(pid_t pid) {
    ::kill(pid, SIGKILL);
    EXPECT_TRUE(bw::test::waitFor([&] { return clientTestProcessGone(pid); }, std::chrono::seconds(60)));
}

void clientTestRegisterClass() {
    const std::string key =
        "Software\\Classes\\CLSID\\" + com::toString(d2::CLSID_BWDeploymentService2) + "\\LocalServer32";
    bp::HKEY k = nullptr;
    ASSERT_EQ(bp::regCreateKeyEx(bp::HKEY_CURRENT_USER, key.c_str(), bp::KEY_ALL_ACCESS, &k), 0);
    ASSERT_EQ(bp::regSetValue(k, "", bp::RegValue::multi({BM_DEPLOYMENT_PROGRAM})), 0);
    bp::regCloseKey(k);
}

// As the package registers it: a service of the machine that clients find on its socket.
void clientTestRegisterMachineService() {
    const std::string key = "Software\\Classes\\CLSID\\" + com::toString(d2::CLSID_BWDeploymentService2);
    bp::HKEY k = nullptr;
    ASSERT_EQ(bp::regCreateKeyEx(bp::HKEY_LOCAL_MACHINE, key.c_str(), bp::KEY_ALL_ACCESS, &k), 0);
    ASSERT_EQ(bp::regSetValue(k, "LocalService", bp::RegValue::sz("Brindle Works Deployment Service")), 0);
    bp::regCloseKey(k);
}

std::shared_ptr<bw::bm::Configuration> clientTestConfiguration() {
    auto config = bw::bm::Configuration::createDefault();
    config->putPath("log.group-folder", bw::test::makeTempDir("logs"));
    return config;
}

// What the core program does once at start-up: the service makes the folders.
void clientTestMandatorySetup(const bw::bm::Configuration& config) {
    auto service = d2::makeService(config);
    ASSERT_EQ(service->MandatorySetup(), d2::Status::OK);
}

// As the core application opens a transaction: loaders installed for this one only, so that each
// transaction loads a new proxy.
tx::Transaction clientTestTransaction(tx::Coordinator& coordinator, const bw::bm::Configuration& config,
                                      std::atomic<int>* loads = nullptr) {
    coordinator.setActorLoaders({{d2::serviceActorName, tx::ActorLoader([&config, loads] {
                                      if (loads) ++*loads;
                                      return std::shared_ptr<tx::Actor>(d2::makeService(config));
                                  })}});
    tx::Transaction transaction = coordinator.startTransaction();
    coordinator.clearActorLoaders();
    return transaction;
}

// The progress a call received, and a hook run on the first report (on a call-back thread).
struct ClientTestProgress {
    std::mutex lock;
    std::vector<std::string> texts;
    std::function<void()> onFirst;
    // Run once, on the first report whose text holds `when`.
    std::string when;
    std::function<void()> onReport;

    d2::ProgressFunction function() {
        return [this](d2::ReportKind, const d2::DeployProgress& p) {
            std::function<void()> first;
            {
                std::lock_guard guard(lock);
                texts.push_back(std::to_string(p.current) + "/" + std::to_string(p.total) + " " + p.text);
                if (texts.size() == 1) first = onFirst;
                if (onReport && !when.empty() && p.text.find(when) != std::string::npos)
                    first = std::exchange(onReport, nullptr);
            }
            if (first) first();
        };
    }
    std::vector<std::string> taken() {
        std::lock_guard guard(lock);
        return texts;
    }
};

d2::ProgressFunction clientTestNoProgress() {
    return [](d2::ReportKind, const d2::DeployProgress&) {};
}

d2::DeploymentCompletion clientTestGet(d2::CompletionFuture& future) {
    EXPECT_EQ(future.wait_for(boost::chrono::seconds(120)), boost::future_status::ready);
    return future.get();
}

// A signed package of two instances into Program Files/Vendor, with its signature.
struct ClientTestPackage {
    bw::test::install::TestSigningKey key;
    fs::path programFiles = bp::knownFolderPath(bp::KnownFolder::ProgramFiles);
    fs::path vendor = programFiles / "Vendor";
    fs::path path = sandbox() / "tool.zip";
    std::string signature;

    ClientTestPackage() {
        const fs::path pem = sandbox() / "engine-key.pem";
        bw::test::writeFile(pem, key.publicPem());
        ::setenv("BM_TEST_ENGINE_KEY", pem.c_str(), 1);
        fs::create_directories(vendor);
        bw::test::install::writeManifestPackage(path, bw::test::install::twoInstanceManifest());
        signature = key.signatureOfFile(path);
    }
    d2::CompletionFuture install(d2::IService& service, const d2::ProgressFunction& progress) const {
        return d2::callAsync(service, &d2::IService::InstallPackage, path.string(), signature,
                             d2::StringList{"h1", "h2"}, d2::StringMap{{"ProgramFiles", programFiles.string()}},
                             d2::StringMap{}, progress);
    }
    bool installed() const { return fs::exists(vendor / "Tool/bin/tool") && fs::exists(vendor / "ToolTwo/bin/tool2"); }
};

class ServiceClient : public ::testing::Test {
protected:
    void SetUp() override {
        clientTestRegisterClass();
        config_ = clientTestConfiguration();
    }
    void TearDown() override {
        for (pid_t pid : servers_)
            if (!clientTestProcessGone(pid)) clientTestKill(pid);
    }
    std::shared_ptr<d2::WinService> make() {
        auto service = std::dynamic_pointer_cast<d2::WinService>(d2::makeService(*config_));
        EXPECT_NE(service, nullptr);
        if (auto pid = service->servicePid()) servers_.insert(*pid);
        return service;
    }
    pid_t pidOf(const d2::WinService& service) {
        const auto pid = service.servicePid();
        EXPECT_TRUE(pid.has_value());
        if (pid) servers_.insert(*pid);
        return pid.value_or(-1);
    }
    std::shared_ptr<bw::bm::Configuration> config_;
    std::set<pid_t> servers_;
};

TEST_F(ServiceClient, StartsUpAsTheCoreProgramDoesAndSetsUpTheFolders) {
    bw::test::LogCapture log;
    d2::Startup();
    {
        auto service = make();
        EXPECT_EQ(service->ImmediateCall(7), 70);
        EXPECT_EQ(service->MandatorySetup(), d2::Status::OK);
        service->SetExpediteExitMode();
    }
    d2::Shutdown();
    struct Folder {
        const char* key;
        uid_t owner;
        unsigned mode;
    };
    const Folder folders[] = {
        {"application.company-folder", ::geteuid(), 0700},
        {"application.base-folder", ::geteuid(), 0700},
        {"application.coordinator-journal-folder", ::geteuid(), 0700},
        {"application.settings-folder", ::geteuid(), 0700},
        {"downloader.prefix", ::geteuid(), 0700},
        {"downloader.cache", ::geteuid(), 0700},
    };
    for (const Folder& f : folders) {
        SCOPED_TRACE(f.key);
        struct stat st {};
        ASSERT_EQ(::lstat(config_->getPath(f.key).c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, f.owner);
        EXPECT_EQ(st.st_mode & 07777, f.mode);
    }
    // The service's own folders: root's, readable by all, whatever the client's configuration said.
    for (const char* name : {"", "database", "transactions"}) {
        SCOPED_TRACE(name);
        struct stat st {};
        ASSERT_EQ(::lstat((bw::bm::defaultDeploymentFolder() / name).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0755u);
    }
    EXPECT_FALSE(log.contains("[deployment] ERROR"));
    EXPECT_FALSE(log.contains("CoInitializeSecurity failed"));
    // The service logged the configuration it got, without its secrets.
    const std::string serviceLog = bw::test::readFile(config_->getPath("log.group-folder") / "Deployment/000.bwlog");
    EXPECT_NE(serviceLog.find("[securestore]"), std::string::npos) << serviceLog;
    EXPECT_EQ(serviceLog.find(config_->getString("securestore.entropy")), std::string::npos) << serviceLog;
}

// A real coordinator whose "deployment_module" loader makes a new proxy per load: a package
// installed in a transaction that is dropped leaves nothing; one committed stays.
TEST_F(ServiceClient, TransactionsOfTheCoordinatorRunInTheService) {
    const ClientTestPackage package;
    clientTestMandatorySetup(*config_);
    const bw::test::Tree before = bw::test::snapshot(package.programFiles);
    std::atomic<int> loads{0};
    tx::Coordinator coordinator(bw::test::makeTempDir("journals"));
    for (const bool commit : {false, true}) {
        SCOPED_TRACE(commit ? "committed" : "dropped");
        ClientTestProgress progress;
        {
            tx::Transaction transaction = clientTestTransaction(coordinator, *config_, &loads);
            auto service = transaction.delegateAs<d2::WinService>(d2::serviceActorName);
            ASSERT_NE(service, nullptr);
            pidOf(*service);
            d2::CompletionFuture future = package.install(*service, progress.function());
            const d2::DeploymentCompletion done = clientTestGet(future);
            EXPECT_EQ(done.status, d2::Status::OK) << done.text;
            EXPECT_TRUE(package.installed());
            if (commit) transaction.commit();
        }
        EXPECT_EQ(package.installed(), commit);
        if (!commit) EXPECT_EQ(bw::test::snapshot(package.programFiles), before);
        const auto texts = progress.taken();
        EXPECT_NE(std::find(texts.begin(), texts.end(), "90/100 Registering installation"), texts.end());
    }
    EXPECT_EQ(loads.load(), 2);
    EXPECT_EQ(bw::test::readFile(package.vendor / "Tool/bin/tool"), bw::test::install::payloadData("payload/bin/tool"));
}

// The service killed during a task: the call completes as crashed, also when a plain wait on the
// same mutex takes its abandoned state first; the actor's failure says so.
TEST_F(ServiceClient, AServiceKilledDuringATaskCompletesTheCallAsCrashed) {
    struct Case {
        const char* what;
        bool otherWaiter;
    };
    for (const Case c : {Case{"watch alone", false}, Case{"a plain wait takes the abandoned mutex", true}}) {
        SCOPED_TRACE(c.what);
        auto service = make();
        const pid_t pid = pidOf(*service);
        bp::UniqueHandle mutex(
            bp::openMutex(bp::MUTEX_ALL_ACCESS, false,
                          ("Global\\com.brindleworks.deployment.servicemutex." + std::to_string(::geteuid())).c_str()));
        ASSERT_TRUE(mutex);
        std::atomic<bp::DWORD> waited{0xFFFF};
        std::atomic<pid_t> waiterTid{0};
        std::thread waiter;
        ClientTestProgress progress;
        d2::CompletionFuture future = d2::callAsync(*service, &d2::IService::AsyncCall, 0, progress.function());
        ASSERT_TRUE(bw::test::waitFor([&] { return !progress.taken().empty(); }));
        if (c.otherWaiter) {
            // Blocked in the kernel on the mutex the task holds, it is woken first when the owner dies.
            waiter = std::thread([&] {
                waiterTid = static_cast<pid_t>(::gettid());
                waited = bp::waitForSingleObject(mutex.get(), bp::INFINITE);
                bp::releaseMutex(mutex.get());
            });
            ASSERT_TRUE(bw::test::waitFor([&] {
                const pid_t tid = waiterTid.load();
                return tid != 0 && clientTestBlockedIn(tid) == 202;
            }));
        }
        clientTestKill(pid);
        const d2::DeploymentCompletion done = clientTestGet(future);
        EXPECT_EQ(done.status, d2::Status::ServiceUnavailable);
        // What happened, and what the person can do about it.
        EXPECT_EQ(done.text.rfind("The service process has crashed. Try again: the change was undone", 0), 0u)
            << done.text;
        EXPECT_EQ(done.text, d2::serviceCrashedText);
        if (waiter.joinable()) waiter.join();
        if (c.otherWaiter) EXPECT_TRUE(waited == bp::WAIT_ABANDONED_0 || waited == bp::WAIT_OBJECT_0) << waited;
        EXPECT_TRUE(bw::test::waitFor([&] { return service->connectionEnded(); }));
        // The dead proxy answers at once, and its actor names the crash.
        EXPECT_EQ(
            service->TransactionStartAsync(1, std::make_shared<d2::detail::ServiceClient>(clientTestNoProgress())),
            d2::Status::ServiceUnavailable);
        d2::CompletionFuture crashed = d2::callAsync(*service, &d2::IService::AsyncCall, 0, clientTestNoProgress());
        EXPECT_EQ(bw::test::failureOf([&] { d2::waitForCompletion(std::move(crashed)); }),
                  "Deployment error<Error> Error immediately returned by asynchronous call");
    }
}

// A long step that reports nothing (the install held after its first report) keeps its call: the
// service's beat is heard, so a bound on its silence far shorter than the step does not end the call,
// and the install then completes. A worker stuck past its bound has no beat to hide behind: its call
// ends in words within the bound on silence.
TEST_F(ServiceClient, ALongStepWithoutReportsKeepsItsCallThroughTheServicesBeatAndAStuckOneEnds) {
    struct Case {
        const char* what;
        const char* stuckMs;  // the service's bound on a task without reports; null: its own (60 s)
        bool kept;
    };
    const Case cases[] = {
        {"a long step", nullptr, true},
        {"a stuck worker", "1000", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Before the service starts: it takes both from its environment.
        const fs::path release = sandbox() / (std::string("beat-release-") + (c.kept ? "kept" : "stuck"));
        ::setenv("BM_TEST_ENGINE_HOLD", release.c_str(), 1);
        if (c.stuckMs) ::setenv("BM_TEST_WORKER_STUCK_MS", c.stuckMs, 1);
        const ClientTestPackage package;
        clientTestMandatorySetup(*config_);
        config_->putInteger("deployment.service-silence-seconds", 3);
        tx::Coordinator coordinator(bw::test::makeTempDir("journals"));
        tx::Transaction transaction = clientTestTransaction(coordinator, *config_);
        auto service = transaction.delegateAs<d2::WinService>(d2::serviceActorName);
        ASSERT_NE(service, nullptr);
        const pid_t pid = pidOf(*service);
        ::unsetenv("BM_TEST_ENGINE_HOLD");
        ::unsetenv("BM_TEST_WORKER_STUCK_MS");
        ClientTestProgress progress;
        d2::CompletionFuture future = package.install(*service, progress.function());
        ASSERT_TRUE(bw::test::waitFor([&] { return !progress.taken().empty(); }));
        if (c.kept) {
            // Three times the bound without a report: the call still waits.
            EXPECT_FALSE(bw::test::waitFor([&] { return future.is_ready(); }, std::chrono::seconds(9)));
            bw::test::writeFile(release, "");
            const d2::DeploymentCompletion done = clientTestGet(future);
            EXPECT_EQ(done.status, d2::Status::OK) << done.text;
            EXPECT_TRUE(package.installed());
            EXPECT_FALSE(service->connectionEnded());
            transaction.commit();
        } else {
            const bool ended = bw::test::waitFor([&] { return future.is_ready(); }, std::chrono::seconds(30));
            // Let go either way: a worker its beat kept alive ends its call now.
            bw::test::writeFile(release, "");
            EXPECT_TRUE(ended) << "the beat kept the call of a stuck worker";
            const d2::DeploymentCompletion done = clientTestGet(future);
            EXPECT_TRUE(d2::serviceWentSilent(done)) << static_cast<int>(done.status) << " " << done.text;
            EXPECT_NE(done.text.find("Try again"), std::string::npos) << done.text;
        }
        // The next case's service starts with its own environment.
        clientTestKill(pid);
    }
}

// A package copied more slowly than the service's bound on a silent worker and the client's bound on
// silence (each chunk of the copy held 150 ms, a 3 MiB package: about three times the client's
// bound) keeps its call: the copy's chunks are signs of life, so the beat goes on and the install
// completes. A copy that stops at a chunk is still a stuck worker: its call ends in words within
// the bound on silence.
TEST_F(ServiceClient, APackageCopiedSlowerThanTheBoundsKeepsItsCallAndAStoppedCopyEndsIt) {
    struct Case {
        const char* what;
        const char* gate;  // BM_TEST_STEP_GATE of the service; %s: a FIFO nobody writes
        bool kept;
    };
    const Case cases[] = {
        {"a slow copy", "copy:150:slow:-", true},
        {"a stopped copy", "copy:3:pause:%s", false},
    };
    const std::chrono::seconds silence(3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path fifo = sandbox() / (std::string("copy-gate-") + (c.kept ? "slow" : "stopped"));
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        std::string gate = c.gate;
        if (const auto at = gate.find("%s"); at != std::string::npos) gate.replace(at, 2, fifo.string());
        ClientTestPackage package;
        // Stored whole and never installed: only its bytes count, each 64 KiB a chunk of the copy.
        std::vector<bw::test::ZipEntry> entries = bw::test::install::payloadEntries();
        entries.insert(entries.begin(),
                       bw::test::ZipEntry::unixFile("manifest", bw::test::install::twoInstanceManifest()));
        bw::test::ZipEntry padding = bw::test::ZipEntry::unixFile("padding.bin", std::string(3 << 20, '\0'));
        for (std::size_t i = 0; i < padding.data.size(); ++i)
            padding.data[i] = static_cast<char>((i * 2654435761u) >> 13);
        padding.deflate = false;
        entries.push_back(std::move(padding));
        bw::test::writeZip(package.path, entries);
        package.signature = package.key.signatureOfFile(package.path);
        // Before the service starts: it takes both from its environment.
        ::setenv("BM_TEST_STEP_GATE", gate.c_str(), 1);
        ::setenv("BM_TEST_WORKER_STUCK_MS", "1000", 1);
        clientTestMandatorySetup(*config_);
        config_->putInteger("deployment.service-silence-seconds", silence.count());
        tx::Coordinator coordinator(bw::test::makeTempDir("journals"));
        tx::Transaction transaction = clientTestTransaction(coordinator, *config_);
        auto service = transaction.delegateAs<d2::WinService>(d2::serviceActorName);
        ASSERT_NE(service, nullptr);
        const pid_t pid = pidOf(*service);
        ::unsetenv("BM_TEST_STEP_GATE");
        ::unsetenv("BM_TEST_WORKER_STUCK_MS");
        const auto started = std::chrono::steady_clock::now();
        d2::CompletionFuture future = package.install(*service, clientTestNoProgress());
        const d2::DeploymentCompletion done = clientTestGet(future);
        const auto took = std::chrono::steady_clock::now() - started;
        if (c.kept) {
            EXPECT_EQ(done.status, d2::Status::OK) << done.text;
            EXPECT_TRUE(package.installed());
            EXPECT_FALSE(service->connectionEnded());
            // The copy alone outlasted the client's bound twice over: the call was kept through it.
            EXPECT_GT(took, 2 * silence);
            if (done.status == d2::Status::OK) transaction.commit();
        } else {
            EXPECT_TRUE(d2::serviceWentSilent(done)) << static_cast<int>(done.status) << " " << done.text;
            EXPECT_NE(done.text.find("Try again"), std::string::npos) << done.text;
            // The worker's bound (1 s), then the client's: not a copy that could go on for ever.
            EXPECT_LT(took, std::chrono::seconds(30));
        }
        // The next case's service starts with its own environment.
        clientTestKill(pid);
    }
}

// A service stopped before it answered a call (stopped while idle, or while the call waits for its
// turn) holds the call itself: the call ends in words within the bound on silence all the same.
TEST_F(ServiceClient, AServiceStoppedBeforeItAnswersACallEndsItWithinTheBound) {
    const ClientTestPackage package;
    config_->putInteger("deployment.service-silence-seconds", 3);
    auto service = make();
    const pid_t pid = pidOf(*service);
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    auto started = std::async(std::launch::async, [&] { return package.install(*service, clientTestNoProgress()); });
    const bool returned = started.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!returned) clientTestKill(pid);  // so that the call, and the test with it, ends
    ASSERT_TRUE(returned) << "the call waited on the stopped service";
    d2::CompletionFuture future = started.get();
    const d2::DeploymentCompletion done = clientTestGet(future);
    EXPECT_TRUE(d2::serviceWentSilent(done)) << static_cast<int>(done.status) << " " << done.text;
    clientTestKill(pid);
}

// A transaction whose service died under it during an install is rolled back in the same run by a
// newly started service; the program goes on with the next transaction.
TEST_F(ServiceClient, ATransactionWhoseServiceDiedIsRolledBackByANewService) {
    const ClientTestPackage package;
    clientTestMandatorySetup(*config_);
    const bw::test::Tree before = bw::test::snapshot(package.programFiles);
    tx::Coordinator coordinator(bw::test::makeTempDir("journals"));
    {
        tx::Transaction transaction = clientTestTransaction(coordinator, *config_);
        auto service = transaction.delegateAs<d2::WinService>(d2::serviceActorName);
        ASSERT_NE(service, nullptr);
        const pid_t pid = pidOf(*service);
        ClientTestProgress progress;
        // Killed once the files are in place, before the install registers them.
        std::atomic<bool> filesThere{false};
        progress.when = "Registering installation";
        progress.onReport = [&] {
            filesThere = package.installed();
            clientTestKill(pid);
        };
        d2::CompletionFuture future = package.install(*service, progress.function());
        EXPECT_EQ(bw::test::failureOf([&] { d2::waitForCompletion(std::move(future)); }),
                  std::string("Deployment error<ServiceUnavailable> ") + d2::serviceCrashedText);
        EXPECT_TRUE(filesThere.load());
    }
    EXPECT_EQ(bw::test::snapshot(package.programFiles), before);
    EXPECT_TRUE(fs::is_empty(bw::bm::defaultDeploymentFolder() / "transactions" / std::to_string(::geteuid())));
    // The next transaction is served as usual.
    tx::Transaction next = clientTestTransaction(coordinator, *config_);
    auto service = next.delegateAs<d2::WinService>(d2::serviceActorName);
    ASSERT_NE(service, nullptr);
    pidOf(*service);
    d2::CompletionFuture future = package.install(*service, clientTestNoProgress());
    EXPECT_EQ(clientTestGet(future).status, d2::Status::OK);
    next.commit();
    EXPECT_TRUE(package.installed());
}

}  // namespace

// The core program of a run that dies: its service is killed during an install, then it ends
// without finishing its transaction. Writes the completion it got. Arguments: configuration INI,
// journal folder, result file, package, signature file, Program Files.
BM_TEST_CHILD(coreProgramDyingDuringAnInstall) {
    auto config = bw::bm::Configuration::fromIniText(bw::test::readFile(args.at(0)));
    d2::Startup();
    tx::Coordinator coordinator(args.at(1));
    coordinator.setActorLoaders({{d2::serviceActorName, tx::ActorLoader([&] {
                                      return std::shared_ptr<tx::Actor>(d2::makeService(*config));
                                  })}});
    auto* transaction = new tx::Transaction(coordinator.startTransaction());
    auto service = transaction->delegateAs<d2::WinService>(d2::serviceActorName);
    const pid_t pid = service->servicePid().value_or(-1);
    ClientTestProgress progress;
    progress.onFirst = [&] { clientTestKill(pid); };
    d2::CompletionFuture future = d2::callAsync(
        *service, &d2::IService::InstallPackage, args.at(3), bw::test::readFile(args.at(4)), d2::StringList{"h1", "h2"},
        d2::StringMap{{"ProgramFiles", args.at(5)}}, d2::StringMap{}, progress.function());
    const d2::DeploymentCompletion done = future.get();
    // The abandoned mutex can tell of the crash before the dying service has closed its endpoint;
    // the next run must not find that endpoint still open.
    if (!bw::test::waitFor([&] { return clientTestProcessGone(pid); }, std::chrono::seconds(60))) ::_exit(3);
    bw::test::writeFile(args.at(2), std::to_string(static_cast<unsigned>(done.status)) + " " + done.text);
    ::_exit(0);
}

namespace {

TEST_F(ServiceClient, AJournalLeftByADeadRunIsRolledBackThroughANewService) {
    const ClientTestPackage package;
    clientTestMandatorySetup(*config_);
    const fs::path programFiles = package.programFiles;
    const bw::test::Tree before = bw::test::snapshot(programFiles);
    const fs::path signature = sandbox() / "tool.sig";
    bw::test::writeFile(signature, package.signature);
    const fs::path ini = sandbox() / "core.ini";
    bw::test::writeFile(ini, config_->toIniText());
    const fs::path journals = bw::test::makeTempDir("journals");
    const fs::path result = sandbox() / "child-result.txt";
    const auto child = bw::test::spawnChild("coreProgramDyingDuringAnInstall",
                                            {ini.string(), journals.string(), result.string(), package.path.string(),
                                             signature.string(), programFiles.string()});
    ASSERT_EQ(bw::test::waitChild(child), 0);
    EXPECT_EQ(bw::test::readFile(result), std::string("1 ") + d2::serviceCrashedText);
    ASSERT_FALSE(fs::is_empty(journals));

    std::atomic<int> loads{0};
    tx::Coordinator coordinator(journals);
    coordinator.setActorLoaders({{d2::serviceActorName, tx::ActorLoader([&] {
                                      ++loads;
                                      auto service = d2::makeService(*config_);
                                      pidOf(*std::dynamic_pointer_cast<d2::WinService>(service));
                                      return std::shared_ptr<tx::Actor>(service);
                                  })}});
    {
        std::vector<tx::Transaction> pending = coordinator.rollbackPending();
        coordinator.clearActorLoaders();
        EXPECT_EQ(pending.size(), 1u);
    }
    EXPECT_EQ(loads.load(), 1);
    EXPECT_EQ(bw::test::snapshot(programFiles), before);
    EXPECT_TRUE(fs::is_empty(journals));
    EXPECT_TRUE(fs::is_empty(bw::bm::defaultDeploymentFolder() / "transactions" / std::to_string(::geteuid())));
}

// A start while another proxy's task runs is refused at once, without a watch.
TEST_F(ServiceClient, AStartWhileAnotherProxysTaskRunsIsRefusedAtOnce) {
    auto running = make();
    ClientTestProgress progress;
    d2::CompletionFuture first = d2::callAsync(*running, &d2::IService::AsyncCall, 0, progress.function());
    auto other = make();
    d2::CompletionFuture busy =
        d2::callAsync(*other, &d2::IService::TransactionStartAsync, std::uint64_t{5}, clientTestNoProgress());
    ASSERT_TRUE(busy.is_ready());
    const d2::DeploymentCompletion refused = busy.get();
    EXPECT_EQ(refused.status, d2::Status::ServiceBusy);
    EXPECT_EQ(refused.text, "Error immediately returned by asynchronous call");
    EXPECT_EQ(other->watchCount(), 0u);
    EXPECT_EQ(bw::test::failureOf([&] { other->start(5); }),
              "Deployment error<ServiceBusy> Error immediately returned by asynchronous call");
    EXPECT_FALSE(first.is_ready());  // refused while the first task still ran
    EXPECT_EQ(running->watchCount(), 1u);
    const d2::DeploymentCompletion done = clientTestGet(first);
    EXPECT_EQ(done.status, d2::Status::OK);
    EXPECT_EQ(done.text, "SUCCESS");
    const auto texts = progress.taken();
    ASSERT_EQ(texts.size(), 100u);
    EXPECT_EQ(texts.front().substr(0, 6), "0/100 ");
    EXPECT_EQ(texts.back().substr(0, 7), "99/100 ");
    // The finished watch is joined by the next one. The watch ends when the service lets its
    // mutex go, which may come after the completion.
    ASSERT_TRUE(bw::test::waitFor([&] { return running->activeWatchCount() == 0; }));
    EXPECT_EQ(running->watchCount(), 1u);
    d2::CompletionFuture again =
        d2::callAsync(*running, &d2::IService::TransactionStartAsync, std::uint64_t{6}, clientTestNoProgress());
    EXPECT_EQ(running->watchCount(), 1u);
    clientTestGet(again);
}

// Calls from several threads share the proxy's one worker; a proxy let go during a task returns
// once its threads are joined.
TEST_F(ServiceClient, CallsFromManyThreadsAreServedOneByOneAndAProxyGoesMidTask) {
    auto service = make();
    std::vector<std::thread> threads;
    std::atomic<int> right{0};
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i)
                if (service->ImmediateCall(t * 10 + i) == (t * 10 + i) * 10) ++right;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(right.load(), 30);

    d2::CompletionFuture future = d2::callAsync(*service, &d2::IService::AsyncCall, 0, clientTestNoProgress());
    EXPECT_EQ(service->watchCount(), 1u);
    const auto started = std::chrono::steady_clock::now();
    service.reset();
    // The task's ten seconds were not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
    // The service stopped the task of the session let go; nothing else completes the call.
    ASSERT_EQ(future.wait_for(boost::chrono::seconds(60)), boost::future_status::ready);
    const d2::DeploymentCompletion stopped = future.get();
    EXPECT_EQ(stopped.status, d2::Status::Error);
    EXPECT_EQ(stopped.text, "INTERRUPTED");
}

}  // namespace

// A server of another user (nobody) listening on the service's endpoint. Arguments: the endpoint,
// the file written once it listens.
BM_TEST_CHILD(clientTestForeignServer) {
    const std::string path = args.at(0);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd < 0 || path.size() >= sizeof address.sun_path) return 2;
    path.copy(address.sun_path, path.size());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return 3;
    std::ofstream ready(args.at(1));
    // The peer's identity is the one of the listen call.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) return 4;
    if (::listen(fd, 8) != 0) return 5;
    ready << "listening" << std::flush;
    ready.close();
    for (;;) ::pause();
}

namespace {

// Another user's server on the user's endpoint of the service, listening.
void clientTestStartForeignServer(std::optional<bw::test::ChildProcess>& foreign) {
    const fs::path ready = sandbox() / "foreign-ready";
    fs::remove(ready);
    foreign =
        bw::test::spawnChild("clientTestForeignServer",
                             {com::classEndpoint(d2::CLSID_BWDeploymentService2, false).string(), ready.string()});
    ASSERT_TRUE(bw::test::waitFor([&] { return fs::exists(ready) && bw::test::readFile(ready) == "listening"; }));
}

// A socket file left at `path` with nothing listening on it: connecting is refused.
void clientTestBindAndClose(const fs::path& path) {
    fs::create_directories(path.parent_path());
    const bw::bm::utils::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_TRUE(fd && path.native().size() < sizeof address.sun_path);
    path.native().copy(address.sun_path, path.native().size());
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << errno;
}

// A socket at `path` that takes connections and never answers them, as a stopped service's does.
bw::bm::utils::UniqueFd clientTestListenAndNeverAnswer(const fs::path& path) {
    fs::create_directories(path.parent_path());
    bw::bm::utils::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    EXPECT_TRUE(fd && path.native().size() < sizeof address.sun_path);
    path.native().copy(address.sun_path, path.native().size());
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << errno;
    EXPECT_EQ(::listen(fd.get(), 8), 0) << errno;
    return fd;
}

TEST_F(ServiceClient, AProxyThatCannotBeMadeSaysWhyAndLeavesNothingRunning) {
    std::optional<bw::test::ChildProcess> foreign;
    bw::bm::utils::UniqueFd silent;
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string message;
        std::string logged;
        bool onlyAsRoot = false;  // another uid's listener can be made by root only
    };
    const Case cases[] = {
        // First, while no server of the service listens there.
        {"the endpoint's server is another user's, systemd runs",
         [&foreign] {
             fs::create_directories(bp::systemRoot() / "run" / "systemd" / "system");
             clientTestStartForeignServer(foreign);
         },
         "Failed to connect/configure the service: the deployment service's socket is held by another user's "
         "program, not by the service. An administrator can restart it with \"systemctl restart "
         "brindle-deployment.socket\".",
         "error [deployment] ERROR: Failed to connect to the service: 0x80070005", true},
        {"the endpoint's server is another user's, no systemd", [&foreign] { clientTestStartForeignServer(foreign); },
         "Failed to connect/configure the service: the deployment service's socket is held by another user's "
         "program, not by the service. An administrator can end that program and start the service again.",
         "error [deployment] ERROR: Failed to connect to the service: 0x80070005", true},
        {"class not registered", [] { bp::regDeleteTree(bp::HKEY_CURRENT_USER, "Software\\Classes\\CLSID"); },
         "Failed to connect/configure the service: the deployment service is not installed (it is not registered "
         "on this computer). Install the brindle-manager package again, or ask your administrator to.",
         "error [deployment] ERROR: Failed to connect to the service: 0x80040154"},
        // Within the default time-out: a service that is not there is said at once, with the
        // advice for the computer's service manager.
        {"registered for all users, no socket, systemd runs",
         [] {
             bp::regDeleteTree(bp::HKEY_CURRENT_USER, "Software\\Classes\\CLSID");
             clientTestRegisterMachineService();
             fs::create_directories(bp::systemRoot() / "run" / "systemd" / "system");
         },
         "Failed to connect/configure the service: the deployment service is not running (nothing answers on its "
         "socket). An administrator can start it with \"systemctl enable --now brindle-deployment.socket\".",
         "error [deployment] ERROR: Failed to connect to the service: 0x80080005"},
        {"registered for all users, a socket nobody listens on, no systemd",
         [] {
             bp::regDeleteTree(bp::HKEY_CURRENT_USER, "Software\\Classes\\CLSID");
             clientTestRegisterMachineService();
             clientTestBindAndClose(com::classEndpoint(d2::CLSID_BWDeploymentService2, true));
         },
         "Failed to connect/configure the service: the deployment service is not running (nothing answers on its "
         "socket), and this computer does not run systemd, which would start it. An administrator can run "
         "\"/opt/Brindle Works/Brindle Manager/BWDeployment2\" as root from the computer's own service manager, "
         "handing it its socket as brindle-deployment.socket in /lib/systemd/system describes.",
         "error [deployment] ERROR: Failed to connect to the service: 0x80080005"},
        // A service that took the connection and stopped: said so, not taken for one that is not there.
        {"registered for all users, the socket takes the connection and says nothing, systemd runs",
         [&silent] {
             bp::regDeleteTree(bp::HKEY_CURRENT_USER, "Software\\Classes\\CLSID");
             clientTestRegisterMachineService();
             fs::create_directories(bp::systemRoot() / "run" / "systemd" / "system");
             silent = clientTestListenAndNeverAnswer(com::classEndpoint(d2::CLSID_BWDeploymentService2, true));
             com::coSetActivationTimeout(std::chrono::seconds(2));
         },
         "Failed to connect/configure the service: the deployment service does not answer: it took the connection "
         "but sent nothing back (it is stopped or stuck). Try again in a moment; if it still does not answer, an "
         "administrator can restart it with \"systemctl restart brindle-deployment.service\".",
         "error [deployment] ERROR: Failed to connect to the service: 0x8001011f"},
        {"registered for all users, the socket takes the connection and says nothing, no systemd",
         [&silent] {
             bp::regDeleteTree(bp::HKEY_CURRENT_USER, "Software\\Classes\\CLSID");
             clientTestRegisterMachineService();
             silent = clientTestListenAndNeverAnswer(com::classEndpoint(d2::CLSID_BWDeploymentService2, true));
             com::coSetActivationTimeout(std::chrono::seconds(2));
         },
         "Failed to connect/configure the service: the deployment service does not answer: it took the connection "
         "but sent nothing back (it is stopped or stuck). An administrator can end it and start it again.",
         "error [deployment] ERROR: Failed to connect to the service: 0x8001011f"},
        {"configuration refused (no log folder)", [this] { config_ = bw::bm::Configuration::createDefault(); },
         "Failed to connect/configure the service",
         "error [deployment] ERROR: Service configuration failed: 0x80004005"},
        {"mutex cannot be opened",
         [] {
             bp::setNamedObjectFaultHook([](const std::string& name) -> bp::DWORD {
                 return name.find("servicemutex") != std::string::npos ? 5 : 0;
             });
         },
         "ERROR: Can't create or open the service mutex", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.onlyAsRoot && ::geteuid() != 0) continue;
        clientTestRegisterClass();
        config_ = clientTestConfiguration();
        c.arrange();
        bw::test::LogCapture log;
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(bw::test::failureOf([&] { d2::makeService(*config_); }), c.message);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << "the failure waited";
        if (!c.logged.empty()) EXPECT_TRUE(log.contains(c.logged)) << log.text();
        bp::setNamedObjectFaultHook({});
        com::coSetActivationTimeout(std::chrono::seconds(60));
        silent.reset();
        bp::regDeleteTree(bp::HKEY_LOCAL_MACHINE, "Software\\Classes\\CLSID");
        fs::remove_all(bp::systemRoot() / "run" / "systemd");
        fs::remove(com::classEndpoint(d2::CLSID_BWDeploymentService2, true));
        if (foreign) {
            ::kill(foreign->pid, SIGKILL);
            bw::test::waitChild(*foreign);
            fs::remove(com::classEndpoint(d2::CLSID_BWDeploymentService2, false));
            foreign.reset();
        }
    }
}

}  // namespace

namespace {

// Connections waiting to be accepted on the listening socket bound at `path`; -1 when the kernel
// does not say.
int clientTestPendingConnections(const fs::path& path) {
    const bw::bm::utils::UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!fd) return -1;
    struct {
        nlmsghdr header;
        unix_diag_req request;
    } ask{};
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    ask.request.sdiag_family = AF_UNIX;
    ask.request.udiag_states = 1u << 10;  // listening
    ask.request.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_RQLEN;
    if (::send(fd.get(), &ask, sizeof ask, 0) != static_cast<ssize_t>(sizeof ask)) return -1;
    int found = -1;
    alignas(nlmsghdr) char buffer[65536];
    for (bool done = false; !done;) {
        ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
        if (n <= 0) break;
        for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, n); h = NLMSG_NEXT(h, n)) {
            if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
                done = true;
                break;
            }
            auto* message = static_cast<unix_diag_msg*>(NLMSG_DATA(h));
            int length = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *message));
            std::string name;
            int queued = -1;
            for (auto* a = reinterpret_cast<rtattr*>(message + 1); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
                if (a->rta_type == UNIX_DIAG_NAME)
                    name.assign(static_cast<const char*>(RTA_DATA(a)),
                                strnlen(static_cast<const char*>(RTA_DATA(a)), RTA_PAYLOAD(a)));
                if (a->rta_type == UNIX_DIAG_RQLEN)
                    queued = static_cast<int>(static_cast<const unix_diag_rqlen*>(RTA_DATA(a))->udiag_rqueue);
            }
            if (name == path.string()) found = queued;
        }
    }
    return found;
}

// A new core program may reach a server whose idle time has just run out: its connection is taken,
// and the server ends before it answers. The proxy is then served by the next server.
TEST_F(ServiceClient, ANewProxyReachingAServerThatEndsUnansweredIsServedByTheNextOne) {
    pid_t first = -1;
    {
        auto service = make();
        first = pidOf(*service);
    }
    const fs::path endpoint = com::classEndpoint(d2::CLSID_BWDeploymentService2, false);
    const fs::path serverLog = endpoint.string() + ".log";
    ASSERT_TRUE(bw::test::waitFor([&] { return bw::test::readFile(serverLog).find("Cooldown") != std::string::npos; }));
    // The server, on its way out, still listens: the new proxy's request waits in its queue.
    ASSERT_EQ(::kill(first, SIGSTOP), 0);
    std::shared_ptr<d2::WinService> next;
    std::string failure = "not made";
    std::thread connecting([&] { failure = bw::test::failureOf([&] { next = make(); }); });
    EXPECT_TRUE(bw::test::waitFor([&] { return clientTestPendingConnections(endpoint) == 1; }));
    clientTestKill(first);
    connecting.join();
    EXPECT_EQ(failure, "no failure");
    ASSERT_NE(next, nullptr);
    EXPECT_NE(pidOf(*next), first);
    EXPECT_EQ(next->ImmediateCall(4), 40);
    next->SetExpediteExitMode();
}

}  // namespace
