// Install of a 1,000-file archive revision from a loopback package service, end to end, beside a
// plain download of the same archive with curl, tar -xJf and sync. "prepare" writes the service's
// files, "measure" prints the best times and their ratio as one JSON line, "once" installs once
// (for counting syscalls from outside).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "bmcore/config/Configuration.h"
#include "bmcore/network/Account.h"
#include "bmcore/network/Network.h"
#include "bmcore/transactional/Coordinator.h"
#include "bmcore/zep/deploy/Hash.h"
#include "bmcore/zep/deployment/DeploymentActor.h"
#include "bmcore/zep/operations/Operations.h"
#include "bmcore/zep/store/PackageStore.h"
#include "bmcore/zep/store/StoreRowActor.h"
#include "cli/ToolUsage.h"

namespace fs = std::filesystem;
namespace zep = bw::bm::zep;

namespace {

constexpr int kInstallBenchFiles = 1000;
constexpr std::size_t kInstallBenchFileSize = 4096;

double installBenchSeconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Runs the command through the shell and ends the whole program on a non-zero status, so a failed
// step never yields a time.
void installBenchRun(const std::string& command) {
    if (std::system(command.c_str()) != 0) {
        std::cerr << "failed: " << command << "\n";
        std::exit(1);
    }
}

// Writes the tree to be served from www: the reply at cpp/zep/packages/pkg/latest and the archive
// at r1/download beside it, the same path the curl command in main asks for.
void installBenchPrepare(const fs::path& work) {
    const fs::path staging = work / "staging";
    const fs::path packages = work / "www" / "cpp" / "zep" / "packages" / "pkg";
    fs::create_directories(packages / "r1");
    zep::Manifest manifest;
    zep::Hash hash("sha256");
    // The fixed seed makes the content the same on every run. Random bytes hardly compress, so the
    // archive stays near the 1000 * 4096 = 4,096,000 bytes of its files.
    std::mt19937 random(7);
    for (int i = 0; i < kInstallBenchFiles; ++i) {
        char relText[64];
        // File 123 becomes d1/f123.bin, which gives ten folders of 100 files.
        std::snprintf(relText, sizeof relText, "d%d/f%d.bin", i / 100, i);
        const std::string rel = relText;
        std::string content(kInstallBenchFileSize, '\0');
        for (char& c : content) c = static_cast<char>(random() & 0xff);
        // ${host_dir} is a literal folder name here, not an expanded variable, so the archive's
        // paths match the manifest's keys.
        fs::create_directories((staging / "${host_dir}" / rel).parent_path());
        std::ofstream(staging / "${host_dir}" / rel, std::ios::binary) << content;
        hash.update(content.data(), content.size());
        manifest.files[zep::PatternSingular("${host_dir}/" + rel)] = {{}, hash.finalise(), content.size()};
        // True for the first file of each folder, so d0 to d9 are each entered once; at 300, the
        // text before the slash is d3.
        if (i % 100 == 0)
            manifest.directories[zep::PatternSingular("${host_dir}/" + rel.substr(0, rel.find('/')))] = {};
    }
    manifest.templ.paths.insert(zep::PatternValue("${host_dir}/${expr:**}"));
    // The single quotes around ${host_dir} keep the shell from replacing it with a variable's
    // value. With -C, the archived names start at that folder instead of at the work path.
    installBenchRun("tar -cJf '" + (packages / "r1" / "download").string() + "' -C '" + staging.string() +
                    "' '${host_dir}'");
    nlohmann::json reply = {{"data", {{"id", "r1"}, {"revision_format", "archive"}}}, {"manifest", manifest}};
    std::ofstream(packages / "latest") << reply.dump();
}

// One install into a fresh store and host folder; returns its time.
double installBenchInstall(const fs::path& work, const std::string& origin, int round) {
    const fs::path base = work / ("install-" + std::to_string(round));
    const fs::path hostDir = base / "host";
    fs::create_directories(hostDir);
    auto configuration = bw::bm::Configuration::createDefault();
    configuration->putPath("zep.root_dir", base / "root");
    configuration->putPath("zep.temp_dir", base / "temp");
    configuration->putString("serverorigin.zep", origin);
    configuration->putString("zep.use-direct-deployment", "true");
    // The account function returns nothing, so the install runs without an account.
    bw::bm::Network::setup(*configuration, [] { return std::optional<bw::bm::Account>(); });

    bw::bm::transactional::Coordinator coordinator(base / "journals");
    // The host keeps a reference to the coordinator, which is therefore declared first and
    // destroyed last. Any requirements get the same host folder, and units of work run at once on
    // the calling thread.
    zep::ApplicationHost host([&coordinator] { return coordinator.startTransaction(); },
                              [hostDir](const zep::Requirements&) {
                                  return std::map<std::string, std::string>{{"host_dir", hostDir.string()}};
                              },
                              [](bw::bm::functional::unique_function<void()> unit) { unit(); });
    zep::PackageStore store(*configuration, std::move(host));
    store.initialise();
    auto rows = std::make_shared<zep::StoreRowActor>(base / "root" / "zep.sqlite", &store);
    // Each load makes a new deployment actor, but the row actor is one shared object, created
    // above with a pointer to the store.
    coordinator.setActorLoaders(
        {{zep::deploymentActorName, bw::bm::transactional::ActorLoader([&] {
              return std::make_shared<zep::DeploymentActor>(*configuration, base / "logs");
          })},
         {zep::storeRowActorName, bw::bm::transactional::ActorLoader([rows] { return rows; })}});

    zep::Install request;
    request.package_id = "pkg";
    request.requirements = {{"host.id", "bench"}};
    request.deployment_options.mode = zep::DeploymentMode::direct;
    // The clock starts only now, so opening the store and setting up the actors are not counted.
    const auto t0 = std::chrono::steady_clock::now();
    // get() blocks until the install has finished and rethrows its exception if it failed.
    const auto installed =
        store(std::move(request), [](const zep::Event<zep::Progress>&) { return true; }).future.get();
    const double seconds = installBenchSeconds(std::chrono::steady_clock::now() - t0);
    if (installed.manifest.files.size() != kInstallBenchFiles) {
        std::cerr << "install incomplete\n";
        std::exit(1);
    }
    // The coordinator's loader also holds the row actor, so the actor outlives the store, which is
    // destroyed earlier. Detaching it here keeps it from holding a dangling pointer.
    rows->attach(nullptr);
    return seconds;
}

}  // namespace

// Printed for --help or -h, which starts nothing.
constexpr const char* kStoreInstallBenchUsage =
    "Usage: store_install_bench prepare WORK | measure WORK ORIGIN [ROUNDS] | once WORK ORIGIN\n"
    "Installs a 1,000-file archive revision from a loopback package service, beside curl, tar -xJf\n"
    "and sync: prepare writes the service's files, measure prints the best times and their ratio as\n"
    "one JSON line, once installs once.\n";

int main(int argc, char** argv) {
    if (bw::tools::toolHelpAsked(argc, argv)) return bw::tools::toolPrintHelp(kStoreInstallBenchUsage);
    if (argc < 3) {
        std::cerr << "usage: store_install_bench prepare WORK | measure WORK ORIGIN [ROUNDS] | once WORK ORIGIN\n";
        return 2;
    }
    const std::string mode = argv[1];
    const fs::path work = argv[2];
    if (mode == "prepare") {
        installBenchPrepare(work);
        return 0;
    }
    const std::string origin = argc > 3 ? argv[3] : "";
    if (mode == "once") {
        // Round number 1000 only names the folder, install-1000, which stays in place afterwards,
        // unlike the folders of measure.
        installBenchInstall(work, origin, 1000);
        return 0;
    }
    const int rounds = argc > 4 ? std::atoi(argv[4]) : 5;
    // The starting values lie far above any real time, so the first round replaces both.
    double bestCurl = 1e9, bestInstall = 1e9;
    for (int round = 0; round < rounds; ++round) {
        const fs::path out = work / ("curl-" + std::to_string(round));
        fs::create_directories(out);
        // Flushes data left by earlier steps, so that the timed sync does not pay for it.
        installBenchRun("sync");
        auto t0 = std::chrono::steady_clock::now();
        // The && chain stops at the first failing step, and -f makes curl fail on an HTTP error
        // instead of saving the error page. The closing sync counts the writing to disk as part of
        // the time.
        installBenchRun("curl -sf -o '" + (out / "a.tar.xz").string() + "' '" + origin +
                        "/cpp/zep/packages/pkg/r1/download' && tar -xJf '" + (out / "a.tar.xz").string() + "' -C '" +
                        out.string() + "' && sync");
        bestCurl = std::min(bestCurl, installBenchSeconds(std::chrono::steady_clock::now() - t0));
        fs::remove_all(out);
        // Gives the install the same flushed start, now including the removal of the curl folder.
        installBenchRun("sync");
        bestInstall = std::min(bestInstall, installBenchInstall(work, origin, round));
        fs::remove_all(work / ("install-" + std::to_string(round)));
    }
    // The ratio divides the two best times, which may come from different rounds: 0.6 s against
    // 0.5 s gives 1.2, and a value above 1 means the install was slower.
    std::cout << nlohmann::json{{"curl_seconds", bestCurl},
                                {"install_seconds", bestInstall},
                                {"ratio", bestInstall / bestCurl}}
                     .dump()
              << "\n";
    return 0;
}
