// bm_http_download_tool <url> <file>
// Downloads <url> into <file> through the HTTP layer, as the product's downloads do.
#include <exception>
#include <iostream>

#include "bmcore/network/http/Session.h"
#include "cli/ToolUsage.h"

// Printed for --help or -h, which starts nothing.
constexpr const char* kHttpDownloadToolUsage =
    "Usage: bm_http_download_tool URL FILE\n"
    "Downloads URL into FILE through the HTTP layer, as the program's downloads do.\n";

int main(int argc, char** argv) {
    if (bw::tools::toolHelpAsked(argc, argv)) return bw::tools::toolPrintHelp(kHttpDownloadToolUsage);
    if (argc != 3) {
        std::cerr << "usage: " << argv[0] << " <url> <file>\n";
        return 2;
    }
    try {
        bw::bm::http::Session session;
        session.setUrl(argv[1]);
        const bw::bm::http::Response r = session.Download(argv[2]);
        if (r.error) {
            std::cerr << "error " << r.error.code << ": " << r.error.message << "\n";
            return 1;
        }
        if (r.status_code != 200) {
            std::cerr << "status " << r.status_line << "\n";
            return 1;
        }
    } catch (const std::exception& e) {
        std::cerr << "error: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
