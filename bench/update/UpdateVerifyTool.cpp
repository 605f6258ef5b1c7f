// bm_update_verify_tool <update folder> <public key PEM file> <key id>
// The start-up examination of a downloaded client update (version, signature over the whole
// installer) with a key table that holds the given key. Exit 0 when the update is ready.
#include <exception>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "bmcore/config/Configuration.h"
#include "bmcore/update/ClientUpdater.h"
#include "cli/ToolUsage.h"

// Printed for --help or -h, which starts nothing.
constexpr const char* kUpdateVerifyToolUsage =
    "Usage: bm_update_verify_tool UPDATE_FOLDER PUBLIC_KEY_PEM_FILE KEY_ID\n"
    "The start-up examination of a downloaded client update in UPDATE_FOLDER with a key table that\n"
    "holds the given key. Exit code 0 when the update is ready.\n";

int main(int argc, char** argv) {
    if (bw::tools::toolHelpAsked(argc, argv)) return bw::tools::toolPrintHelp(kUpdateVerifyToolUsage);
    if (argc != 4) {
        std::cerr << "usage: " << argv[0] << " <update folder> <public key PEM file> <key id>\n";
        return 2;
    }
    try {
        std::ifstream in(argv[2], std::ios::binary);
        std::ostringstream pem;
        pem << in.rdbuf();
        const std::string keyId = argv[3], key = pem.str();
        auto config = bw::bm::Configuration::createDefault();
        config->putPath("clientupdate.folder", argv[1]);
        config->putString("application.version", "4.2.6");
        const auto pending = bw::bm::ClientUpdater::isClientUpdateReady(
            *config, [&](const std::string& id) { return id == keyId ? key : std::string(); });
        if (!pending) {
            std::cerr << "no update ready\n";
            return 1;
        }
    } catch (const std::exception& e) {
        std::cerr << "error: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
