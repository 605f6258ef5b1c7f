// The page's file listing of 10,000 files in 1,000 folders (no depth limit), through the member's
// walk without the bridge, against a raw recursive walk of the same tree taking one status per
// entry. Prints the best time of each over several alternating rounds, as JSON, on stdout.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "BrindleManagerNext/BrindleManager/WebInterfaceImpl2.h"
#include "cli/ToolUsage.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kTop = 10, kFolders = 100, kFiles = 10;  // 1,000 folders of 10 files

void makeTree(const fs::path& root) {
    for (int t = 0; t < kTop; ++t) {
        for (int m = 0; m < kFolders; ++m) {
            const fs::path folder = root / ("top" + std::to_string(t)) / ("folder" + std::to_string(m));
            fs::create_directories(folder);
            for (int f = 0; f < kFiles; ++f) std::ofstream(folder / ("file" + std::to_string(f) + ".dat")) << f;
        }
    }
}

std::size_t rawWalk(const fs::path& root) {
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (fs::is_regular_file(fs::status(entry.path()))) ++files;
    }
    return files;
}

double milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

// Printed for --help or -h, which starts nothing.
constexpr const char* kFsListBenchUsage =
    "Usage: fslist_bench\n"
    "The page's file listing of 10,000 files in 1,000 folders against a raw recursive walk of the\n"
    "same tree, made under $BM_BENCH_DIR (default /var/tmp); prints the best times as JSON. It takes\n"
    "no arguments.\n";

int main(int argc, char** argv) {
    if (bw::tools::toolHelpAsked(argc, argv)) return bw::tools::toolPrintHelp(kFsListBenchUsage);
    const char* base = std::getenv("BM_BENCH_DIR");
    const fs::path work = fs::path(base ? base : "/var/tmp") / ("bm-fslist-bench-" + std::to_string(::getpid()));
    const fs::path tree = work / "tree";
    makeTree(tree);

    double listBest = 1e12, walkBest = 1e12;
    std::size_t listed = 0, walked = 0;
    for (int round = 0; round < 7; ++round) {
        auto start = Clock::now();
        listed = bw::bm::tray_agent::WebInterfaceImpl2::FSListTask({tree.string()}, -1).size();
        listBest = std::min(listBest, milliseconds(Clock::now() - start));
        start = Clock::now();
        walked = rawWalk(tree);
        walkBest = std::min(walkBest, milliseconds(Clock::now() - start));
    }
    fs::remove_all(work);
    // Every file, folder and the root are listed; the walk counts the files.
    if (listed != static_cast<std::size_t>(kTop * kFolders * (kFiles + 1) + kTop + 1) ||
        walked != static_cast<std::size_t>(kTop * kFolders * kFiles)) {
        std::fprintf(stderr, "unexpected counts: listed %zu, walked %zu\n", listed, walked);
        return 1;
    }
    std::printf("{\"fslist_ms\": %.4f, \"walk_ms\": %.4f}\n", listBest, walkBest);
    return 0;
}
