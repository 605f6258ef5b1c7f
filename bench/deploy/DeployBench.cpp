// Executes a plan that adds 1,000 new files of 4 KiB from a tar.xz archive, beside tar -xJf of the
// same archive followed by sync. Prints the best times of each and their ratio as one JSON line.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>

#include "bmcore/transactional/Journal.h"
#include "bmcore/zep/deploy/BundleDeploymentImpl.h"
#include "bmcore/zep/deploy/DeploymentPlan.h"
#include "bmcore/zep/deploy/Hash.h"
#include "cli/ToolUsage.h"

namespace fs = std::filesystem;

namespace {

// Writes files of random bytes with a matching manifest, packs them with tar, then times in each
// round how long tar and a DeploymentPlan take to unpack the same archive. Both write to new
// folders below the work folder, which are removed after their timing. A sync before each timing
// keeps earlier writes from being charged to it. The lowest time of each side is kept, so the
// ratio may join two different rounds.
constexpr int kBenchFiles = 1000;
constexpr std::size_t kBenchFileSize = 4096;

double benchSeconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Ends the whole process when the command fails, so callers need no check; the work folder then
// stays as it is.
int benchRun(const std::string& command) {
    const int rc = std::system(command.c_str());
    if (rc != 0) {
        std::cerr << "failed: " << command << "\n";
        std::exit(1);
    }
    return rc;
}

}  // namespace

// Printed for --help or -h, which starts nothing.
constexpr const char* kDeployBenchUsage =
    "Usage: deploy_bench WORK_FOLDER [ROUNDS]\n"
    "Executes a plan that adds 1,000 files of 4 KiB from a tar.xz archive in WORK_FOLDER, beside\n"
    "tar -xJf of the same archive followed by sync (ROUNDS times, default 5); prints the best times and\n"
    "their ratio as one JSON line.\n";

int main(int argc, char** argv) {
    if (bw::tools::toolHelpAsked(argc, argv)) return bw::tools::toolPrintHelp(kDeployBenchUsage);
    if (argc < 2) {
        std::cerr << "usage: deploy_bench WORK_FOLDER [ROUNDS]\n";
        return 2;
    }
    const fs::path work = argv[1];
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    const fs::path staging = work / "staging";
    const fs::path archive = work / "files.tar.xz";

    bw::bm::zep::Manifest manifest;
    bw::bm::zep::Hash hash("sha256");
    // The fixed seed gives the same contents in each run. Random bytes hardly compress, so the
    // archive stays near the files' 4,096,000 bytes.
    std::mt19937 random(42);
    std::string names;
    for (int i = 0; i < kBenchFiles; ++i) {
        char relText[64];
        // A hundred files go into each folder: number 257 becomes d2/f257.bin.
        std::snprintf(relText, sizeof relText, "d%d/f%d.bin", i / 100, i);
        const std::string rel = relText;
        std::string content(kBenchFileSize, '\0');
        for (char& c : content) c = static_cast<char>(random() & 0xff);
        fs::create_directories((staging / "${app}" / rel).parent_path());
        // The folder is literally named ${app}, like the manifest's patterns. The temporary stream
        // closes at the end of the statement, so the file is complete before tar reads it.
        std::ofstream(staging / "${app}" / rel, std::ios::binary) << content;
        hash.update(content.data(), content.size());
        manifest.files[bw::bm::zep::PatternSingular("${app}/" + rel)] = {{}, hash.finalise(), content.size()};
        // True for the first file of each hundred, so each folder is entered once: file 300 adds
        // d3.
        if (i % 100 == 0)
            manifest.directories[bw::bm::zep::PatternSingular("${app}/" + rel.substr(0, rel.find('/')))] = {};
    }
    // The single quotes keep the shell from expanding ${app}.
    benchRun("tar -cJf '" + archive.string() + "' -C '" + staging.string() + "' '${app}'");

    double bestTar = 1e9, bestDeploy = 1e9;
    for (int round = 0; round < rounds; ++round) {
        const fs::path tarOut = work / ("tar-" + std::to_string(round));
        fs::create_directories(tarOut);
        benchRun("sync");
        auto t0 = std::chrono::steady_clock::now();
        // The closing sync is inside the timed span, so tar is charged for getting its data to
        // disk.
        benchRun("tar -xJf '" + archive.string() + "' -C '" + tarOut.string() + "' && sync");
        bestTar = std::min(bestTar, benchSeconds(std::chrono::steady_clock::now() - t0));
        fs::remove_all(tarOut);

        const fs::path root = work / ("deploy-" + std::to_string(round));
        const fs::path journals = work / "journals";
        fs::create_directories(root);
        fs::create_directories(journals);
        bw::bm::zep::InstallationEnvironment env;
        env.variables["app"].value = (root / "app").string();
        bw::bm::zep::DeploymentPlan plan;
        plan.addArchive(env, manifest, archive);
        // The plan is built and checked before the clock starts, so only carrying it out is timed.
        plan.checkConflicts();
        benchRun("sync");
        t0 = std::chrono::steady_clock::now();
        {
            bw::bm::zep::BundleDeploymentImpl deployment(
                bw::bm::transactional::Journal(std::to_string(round), journals),
                bw::bm::zep::Emitter(std::make_shared<bw::bm::zep::EventSource>(), {}), "");
            deployment.execute(plan);
            // Read before commit, so the span covers setting up the deployment and its journal and
            // executing the plan, but not the commit.
            bestDeploy = std::min(bestDeploy, benchSeconds(std::chrono::steady_clock::now() - t0));
            deployment.commit();
        }
        fs::remove_all(root);
    }
    // Above 1 the deployment is the slower one: 0.6 s against 0.5 s gives 1.2.
    std::printf("{\"tar_seconds\": %.6f, \"deploy_seconds\": %.6f, \"ratio\": %.4f}\n", bestTar, bestDeploy,
                bestDeploy / bestTar);
    return 0;
}
