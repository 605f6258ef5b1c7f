// bm_update_download_tool <url> <base folder>
// One transaction of the transactional downloader: start, download <url> into the download
// cache under <base folder>, keep on commit, commit. Prints the kept file's path.
#include <exception>
#include <filesystem>
#include <iostream>

#include "bmcore/config/Configuration.h"
#include "bmcore/network/http/Session.h"
#include "bmcore/update/TransactionalDownloader.h"
#include "cli/ToolUsage.h"

// Printed for --help or -h, which starts nothing.
constexpr const char* kUpdateDownloadToolUsage =
    "Usage: bm_update_download_tool URL BASE_FOLDER\n"
    "One transaction of the transactional downloader: downloads URL into the download cache under\n"
    "BASE_FOLDER, keeps it on commit and prints the kept file's path.\n";

int main(int argc, char** argv) {
    if (bw::tools::toolHelpAsked(argc, argv)) return bw::tools::toolPrintHelp(kUpdateDownloadToolUsage);
    if (argc != 3) {
        std::cerr << "usage: " << argv[0] << " <url> <base folder>\n";
        return 2;
    }
    try {
        const std::filesystem::path base = argv[2];
        auto config = bw::bm::Configuration::createDefault();
        config->putPath("downloader.prefix", base / "downloader");
        config->putPath("downloader.cache", base / "downloader" / "cache");
        bw::bm::TransactionalDownloader downloader(*config);
        downloader.start(1);
        bw::bm::http::Session session;
        session.setUrl(argv[1]);
        const auto [file, response] = downloader.download(1, session, "body", {});
        downloader.setKeepOnCommit(1, true);
        downloader.commit(1);
        std::cout << file.string() << "\n";
    } catch (const std::exception& e) {
        std::cerr << "error: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
