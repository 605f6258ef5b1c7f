// The deployment service with a recording install engine in place of the real one, chosen by the
// environment: BM_FAKE_ENGINE_LOG names the file each engine call appends a line to;
// BM_FAKE_ENGINE_FAIL names an operation ("start", "commit", "rollback", "install", "uninstall")
// that fails with "fake <op> failure". The package must carry the signature "good-signature"
// (else "Package verification failed"); its bytes are logged, read from the copy the engine got.
// BM_TEST_SERVICE_SDDL replaces the descriptor text of service mode. BM_TEST_ENGINE_KEY names a
// PEM public key: the real install engine is used instead, with that key as "BMTEST1" in place of
// the built-in table. BM_TEST_ENGINE_HOLD names a file: with the real engine, an install holds
// after its first progress report until that file exists, so that a test can end the service
// in the middle of an install. BM_TEST_CLIENT_ANSWER_MS shortens the time a client has to answer a
// call-back (and a call-back job to get the user's service mutex). BM_TEST_FINISH_HOLD_MS shortens the time the turn
// is kept for the commit or rollback of a transaction a task opened. BM_TEST_STEP_GATE="WHERE:N:ACTION:FIFO" acts at
// the N-th step WHERE of the journal's crash seam (transactional/StepHook.h): ACTION "pause" opens FIFO for reading and
// waits for one byte (a test, once its writer is connected, knows the service waits there), "kill" ends the service at
// once with SIGKILL, "stop" stops it (SIGSTOP) until a test continues or kills it; "slow" makes every step WHERE
// take N ms (FIFO unused). The same gate acts at the signs of life of long work (common/StillWorking.h):
// WHERE "copy" (each chunk of a package's copy), "hash" or "sync".
// BM_TEST_WORKER_STUCK_MS shortens the time a task may go without a report before the worker counts
// as stuck.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <boost/property_tree/ptree.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BWDeployment_Win2/AsyncTask.h"
#include "BWDeployment_Win2/ClientCalls.h"
#include "BWDeployment_Win2/Engine.h"
#include "BWDeployment_Win2/InstallerEngine.h"
#include "BWDeployment_Win2/Liveness.h"
#include "BWDeployment_Win2/LogForms.h"
#include "BWDeployment_Win2/ServiceMain.h"
#include "bmcore/transactional/StepHook.h"
#include "common/StillWorking.h"

namespace {

using namespace bw::bm::deployment_service;
using boost::property_tree::ptree;

std::mutex g_lock;

class FakeEngine final : public InstallEngine {
public:
    explicit FakeEngine(const ptree& config) : config_(config) {}

    void startTransaction(std::int64_t id) override {
        const std::string folder = config_.get<std::string>("deployment.transactions-path");
        step("start", std::to_string(id) + " " + folder);
    }
    void commitTransaction(std::int64_t id, const EngineProgress& progress) override {
        report(progress, "Committing transaction");
        step("commit", std::to_string(id));
    }
    void rollbackTransaction(std::int64_t id, const EngineProgress& progress) override {
        report(progress, "Rolling back transaction");
        step("rollback", std::to_string(id));
    }
    bool verifyPackage(int, std::uint64_t, const std::string& signature, const std::string&) override {
        return signature == "good-signature";
    }
    void installPackage(std::int64_t id, const std::filesystem::path& package, const std::string& signature,
                        const std::vector<std::string>& hosts, const StringMap& variables, const StringMap& extras,
                        const EngineProgress& progress) override {
        if (signature != "good-signature") throw std::runtime_error("Package verification failed");
        std::ifstream in(package, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        report(progress, "Installing package");
        step("install", std::to_string(id) + " bytes=" + bytes + " hosts=" + listForm(hosts) +
                            " vars=" + std::to_string(variables.size()) + " extras=" + std::to_string(extras.size()) +
                            " copy=" + package.parent_path().filename().string());
    }
    void uninstallPackage(std::int64_t id, const std::string& product, const std::vector<std::string>& hosts,
                          const StringMap& extras, const EngineProgress& progress) override {
        report(progress, "Uninstalling " + product);
        step("uninstall", std::to_string(id) + " " + product + " hosts=" + listForm(hosts) +
                              " extras=" + std::to_string(extras.size()));
    }

private:
    // One value above 32 bits: the service passes on its low half.
    static void report(const EngineProgress& progress, const std::string& text) {
        progress(bw::bm::deployment2::ReportKind::Progress, (std::uint64_t{1} << 32) + 50, text);
    }
    static void step(const std::string& op, const std::string& detail) {
        const char* fail = std::getenv("BM_FAKE_ENGINE_FAIL");
        if (fail && op == fail) throw std::runtime_error("fake " + op + " failure");
        if (const char* log = std::getenv("BM_FAKE_ENGINE_LOG")) {
            std::lock_guard g(g_lock);
            std::ofstream(log, std::ios::app) << op << " " << detail << "\n";
        }
    }
    ptree config_;
};

// The real engine, holding an install after its first progress report.
class HoldingEngine final : public InstallEngine {
public:
    HoldingEngine(std::unique_ptr<InstallEngine> inner, std::filesystem::path release)
            : inner_(std::move(inner)), release_(std::move(release)) {}

    void startTransaction(std::int64_t id) override { inner_->startTransaction(id); }
    bool verifyPackage(int fd, std::uint64_t size, const std::string& signature, const std::string& name) override {
        return inner_->verifyPackage(fd, size, signature, name);
    }
    void commitTransaction(std::int64_t id, const EngineProgress& progress) override {
        inner_->commitTransaction(id, progress);
    }
    void rollbackTransaction(std::int64_t id, const EngineProgress& progress) override {
        inner_->rollbackTransaction(id, progress);
    }
    void installPackage(std::int64_t id, const std::filesystem::path& package, const std::string& signature,
                        const std::vector<std::string>& hosts, const StringMap& variables, const StringMap& extras,
                        const EngineProgress& progress) override {
        bool held = false;
        const EngineProgress holding = [&](bw::bm::deployment2::ReportKind kind, std::uint64_t value,
                                           const std::string& text) {
            const bool result = progress(kind, value, text);
            if (!held) {
                held = true;
                // Bounded: a test that never releases must not leave the service behind for good.
                for (int i = 0; i < 12000 && !std::filesystem::exists(release_); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            return result;
        };
        inner_->installPackage(id, package, signature, hosts, variables, extras, holding);
    }
    void uninstallPackage(std::int64_t id, const std::string& product, const std::vector<std::string>& hosts,
                          const StringMap& extras, const EngineProgress& progress) override {
        inner_->uninstallPackage(id, product, hosts, extras, progress);
    }

private:
    std::unique_ptr<InstallEngine> inner_;
    std::filesystem::path release_;
};

struct StepGate {
    std::string where;
    long at = 0;
    std::string action;
    std::string fifo;
};

StepGate g_gate;
std::atomic<long> g_gateSeen{0};

void gateStep(const char* where) {
    if (g_gate.where != where) return;
    if (g_gate.action == "slow") {
        std::this_thread::sleep_for(std::chrono::milliseconds(g_gate.at));
        return;
    }
    if (++g_gateSeen != g_gate.at) return;
    if (g_gate.action == "kill") std::raise(SIGKILL);
    if (g_gate.action == "stop") std::raise(SIGSTOP);
    const int fd = ::open(g_gate.fifo.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char byte = 0;
    while (::read(fd, &byte, 1) < 0 && errno == EINTR) {}
    ::close(fd);
}

void installStepGate(const std::string& spec) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (int i = 0; i < 3; ++i) {
        const std::size_t colon = spec.find(':', start);
        if (colon == std::string::npos) return;
        parts.push_back(spec.substr(start, colon - start));
        start = colon + 1;
    }
    g_gate = StepGate{parts[0], std::stol(parts[1]), parts[2], spec.substr(start)};
    bw::bm::transactional::setStepHook(&gateStep);
    bw::bm::utils::setLifeTestHook(&gateStep);
}

}  // namespace

int main() {
    if (const char* gate = std::getenv("BM_TEST_STEP_GATE")) installStepGate(gate);
    if (const char* keyFile = std::getenv("BM_TEST_ENGINE_KEY")) {
        std::ifstream in(keyFile, std::ios::binary);
        const std::string pem((std::istreambuf_iterator<char>(in)), {});
        useInstallerEngine([pem](const std::string& id) { return id == "BMTEST1" ? pem : std::string(); });
        if (const char* hold = std::getenv("BM_TEST_ENGINE_HOLD")) {
            EngineFactory real = currentEngineFactory();
            setEngineFactory([real, release = std::filesystem::path(hold)](const ptree& config) {
                return std::make_unique<HoldingEngine>(real(config), release);
            });
        }
    } else {
        setEngineFactory([](const ptree& config) { return std::make_unique<FakeEngine>(config); });
    }
    if (const char* sddl = std::getenv("BM_TEST_SERVICE_SDDL")) setServiceSecurity(sddl);
    if (const char* limit = std::getenv("BM_TEST_CLIENT_ANSWER_MS"))
        setClientAnswerLimit(std::chrono::milliseconds(std::stoll(limit)));
    if (const char* hold = std::getenv("BM_TEST_FINISH_HOLD_MS"))
        setAsyncTaskFinishHold(std::chrono::milliseconds(std::stoll(hold)));
    if (const char* stuck = std::getenv("BM_TEST_WORKER_STUCK_MS"))
        setWorkerStuckBound(std::chrono::milliseconds(std::stoll(stuck)));
    return deploymentMain();
}
