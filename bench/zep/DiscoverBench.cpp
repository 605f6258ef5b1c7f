// Discovery of one "**" pattern over 10,000 files in nested folders, with another installed instance
// of 10,000 files in the ownership index, against a raw walk of the same tree with one status per
// entry. Prints, as JSON on stdout, the medians over alternating rounds of each time and of the
// per-round ratio.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <unistd.h>

#include "bmcore/config/Configuration.h"
#include "bmcore/zep/model/PatternExpansion.h"
#include "bmcore/zep/store/PackageStore.h"
#include "cli/ToolUsage.h"

namespace {

namespace fs = std::filesystem;
using namespace bw::bm;
using Clock = std::chrono::steady_clock;

constexpr int kTop = 10, kMiddle = 10, kFiles = 100;  // 10,000 files

// Builds paths such as top3/mid7/file42.dat. Each file holds only its own index as text, because
// the walks count entries and sizes play no part. The temporary stream closes at the end of its
// statement, so every file is complete before the next one starts.
void makeTree(const fs::path& root) {
    for (int t = 0; t < kTop; ++t) {
        for (int m = 0; m < kMiddle; ++m) {
            const fs::path folder = root / ("top" + std::to_string(t)) / ("mid" + std::to_string(m));
            fs::create_directories(folder);
            for (int f = 0; f < kFiles; ++f) std::ofstream(folder / ("file" + std::to_string(f) + ".dat")) << f;
        }
    }
}

// Folders are visited but not counted, so the result can be compared directly with the number of
// files the discovery returns.
std::size_t rawWalk(const fs::path& root) {
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (fs::is_regular_file(entry.status())) ++files;
    }
    return files;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Takes its own copy, so sorting leaves the caller's round order alone. The list must not be
// empty; nine values give the one at index 4.
double medianOf(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

// Printed for --help or -h, which starts nothing.
constexpr const char* kDiscoverBenchUsage =
    "Usage: discover_bench\n"
    "Discovery of one \"**\" pattern over 10,000 files against a raw walk of the same tree, made under\n"
    "$BM_BENCH_DIR (default /var/tmp); prints the medians as JSON. It takes no arguments.\n";

int main(int argc, char** argv) {
    if (bw::tools::toolHelpAsked(argc, argv)) return bw::tools::toolPrintHelp(kDiscoverBenchUsage);
    const char* base = std::getenv("BM_BENCH_DIR");
    // The process id in the name keeps runs that share a base folder apart.
    const fs::path work = fs::path(base ? base : "/var/tmp") / ("bm-discover-bench-" + std::to_string(::getpid()));
    fs::create_directories(work);
    const fs::path tree = work / "tree";
    makeTree(tree);

    Configuration configuration;
    configuration.putPath("zep.root_dir", work / "root");
    configuration.putPath("zep.temp_dir", work / "temp");
    std::vector<double> discoverTimes, walkTimes, ratios;
    std::size_t found = 0, walked = 0;
    {
        // The store lives in this inner block so that it is destroyed before its root and temp
        // folders are removed below.
        zep::PackageStore store(configuration, zep::ApplicationHost{});
        zep::InstalledPackageInstance other;
        other.package_id = "other";
        other.package_revision_id = "r1";
        // These files exist only in the manifest, never on disk: number 1234 becomes
        // ${place}/f12/file1234.dat. They give the ownership index as many entries as the tree has
        // files.
        other.environment.variables["place"] = {(work / "installed").string(), false};
        for (int i = 0; i < kTop * kMiddle * kFiles; ++i)
            other.manifest.files[zep::PatternSingular("${place}/f" + std::to_string(i / 100) + "/file" +
                                                      std::to_string(i) + ".dat")] = {};
        store.store(std::move(other));

        zep::InstallationEnvironment environment;
        environment.variables["src"] = {tree.string(), false};
        environment.variables["dst"] = {(work / "dst").string(), false};
        // The destination pattern is the key and its source patterns are the value.
        const zep::PatternMap patterns{
            {zep::PatternValue("${dst}/${expr:**}"), {zep::PatternValue("${src}/${expr:**}")}}};
        const zep::DiscoveryOptions options{zep::OSCompatibility::windows | zep::OSCompatibility::osx, 0, false};

        // Both measurements alternate within a round, so a slow spell of the machine tends to
        // touch both sides of that round's ratio.
        for (int round = 0; round < 9; ++round) {
            auto start = Clock::now();
            walked = rawWalk(tree);
            walkTimes.push_back(seconds(Clock::now() - start));
            start = Clock::now();
            found = store.discoverFiles(patterns, environment, options).files.size();
            discoverTimes.push_back(seconds(Clock::now() - start));
            ratios.push_back(discoverTimes.back() / walkTimes.back());
            // Optional breakdown on stderr, which leaves stdout a single JSON line. It runs after
            // this round's times are stored, so it adds nothing to them. The variable only has to
            // exist; its value is not read.
            if (std::getenv("BM_BENCH_PARTS")) {
                start = Clock::now();
                const auto foreign = zep::PackageStore::collectForeignFiles(options, store);
                const double collect = seconds(Clock::now() - start);
                start = Clock::now();
                zep::FileDiscoveryResult r;
                zep::DiscoveryState state(r, options, foreign);
                const double index = seconds(Clock::now() - start);
                start = Clock::now();
                const auto names = zep::expandPathExpression("**", tree.string());
                const double expand = seconds(Clock::now() - start);
                std::cerr << "collect " << collect * 1e3 << " index " << index * 1e3 << " expand " << expand * 1e3
                          << " (" << names.size() << ")\n";
            }
        }
    }
    fs::remove_all(work);
    // Compares the counts of the last round, after the cleanup, so a mismatch leaves no tree
    // behind.
    if (found != walked || found != static_cast<std::size_t>(kTop * kMiddle * kFiles)) {
        std::cerr << "found " << found << " files, walked " << walked << "\n";
        return 1;
    }
    // The ratio is the median of the per-round ratios, not the quotient of the two medians. With
    // walks 1, 2, 5 and discoveries 2, 6, 5 the ratios are 2, 3, 1 with median 2, while the
    // medians would give 5/2 = 2.5.
    std::printf("{\"discover_ms\": %.4f, \"walk_ms\": %.4f, \"ratio\": %.4f, \"files\": %zu}\n",
                medianOf(discoverTimes) * 1e3, medianOf(walkTimes) * 1e3, medianOf(ratios), found);
    return 0;
}
