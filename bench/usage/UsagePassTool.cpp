// bm_usage_pass_tool <sessions folder> <archive folder> <upload address>
// One usage upload pass as the core program runs it: packs the finished session folders into one
// archive and uploads it; prints "<attempts> <uploaded>".
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>

#include "bmcore/config/Configuration.h"
#include "bmcore/network/Network.h"
#include "cli/ToolUsage.h"
#include "jsonroller/JsonRoller.h"
#include "jsonroller/usagedata/SessionFolder.h"

// Printed for --help or -h, which starts nothing.
constexpr const char* kUsagePassToolUsage =
    "Usage: bm_usage_pass_tool SESSIONS_FOLDER ARCHIVE_FOLDER UPLOAD_ADDRESS\n"
    "One usage upload pass as the core program runs it: packs the finished session folders into one\n"
    "archive and uploads it; prints \"<attempts> <uploaded>\".\n";

int main(int argc, char** argv) {
    if (bw::tools::toolHelpAsked(argc, argv)) return bw::tools::toolPrintHelp(kUsagePassToolUsage);
    namespace fs = std::filesystem;
    using namespace bw::bm;
    if (argc != 4) {
        std::cerr << "usage: " << argv[0] << " <sessions folder> <archive folder> <upload address>\n";
        return 2;
    }
    try {
        auto config = Configuration::createDefault();
        Network::setup(*config, [] { return std::optional<Account>(); });
        // The roller starts elsewhere, so the pass finds the finished folder as the latest one.
        const fs::path start = fs::path(argv[2]).parent_path() / "roller-start";
        auto roller = std::make_shared<JsonRoller>();
        roller->setup({start});

        usagedata::sessionfolder::UploadSettings settings;
        settings.sessionsFolder = argv[1];
        settings.archiveFolder = argv[2];
        settings.maxAttempts = 1;
        settings.url = argv[3];
        settings.roller = roller;
        const auto [attempts, uploaded] = usagedata::sessionfolder::packAndUpload(settings);
        std::cout << attempts << " " << uploaded << std::endl;
        return uploaded == 1 ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
}
