// tarxzer_bench_tool create <folder> <archive>   packs <folder> under its own name
// tarxzer_bench_tool extract <archive> <folder>  unpacks into <folder>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>

#include "cli/ToolUsage.h"
#include "common/tarxzer/ArchiveJob.h"
#include "common/tarxzer/SafeExtraction.h"

// Printed for --help or -h, which starts nothing.
constexpr const char* kTarxzerBenchUsage =
    "Usage: tarxzer_bench_tool create FOLDER ARCHIVE | extract ARCHIVE FOLDER\n"
    "create packs FOLDER under its own name into ARCHIVE; extract unpacks ARCHIVE into FOLDER.\n";

// Returns 0 on success, 1 when packing or unpacking throws a std::exception, and 2 for a wrong
// argument count or an unknown command.
int main(int argc, char** argv) {
    if (bw::tools::toolHelpAsked(argc, argv)) return bw::tools::toolPrintHelp(kTarxzerBenchUsage);
    namespace fs = std::filesystem;
    if (argc != 4) {
        std::cerr << "usage: " << argv[0] << " create <folder> <archive> | extract <archive> <folder>\n";
        return 2;
    }
    try {
        if (std::strcmp(argv[1], "create") == 0) {
            // Made absolute first because a bare name has an empty parent_path. Run in /data, "in"
            // becomes /data/in, and /data goes to ArchiveJob as the folder above it.
            // lexically_normal settles "." and ".." as text alone, without looking at the disk or
            // following links.
            const fs::path folder = fs::absolute(argv[2]).lexically_normal();
            bw::bm::tarxzer::ArchiveJob({folder}, folder.parent_path()).write(argv[3]);
        } else if (std::strcmp(argv[1], "extract") == 0) {
            bw::bm::tarxzer::extractArchive(argv[2], argv[3]);
        } else {
            std::cerr << "unknown command " << argv[1] << "\n";
            return 2;
        }
    } catch (const std::exception& e) {
        std::cerr << "error: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
