// Prints the configuration table the core program would build from the same command line, as INI
// text or, with --base64, in the Base64 form the user-interface program receives.
#include "bmcore/config/CommandLineOptions.h"
#include "bmcore/config/Configuration.h"
#include "bmcore/config/StandardFolders.h"
#include "common/FileIo.h"

#include <unistd.h>

#include <exception>
#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    bool base64 = false;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--base64")
            base64 = true;
        else
            args.push_back(arg);
    }
    try {
        const auto options = bw::bm::parseCommandLine(args);
        if (options.count("help")) {
            std::cout << "Usage: bmconfig [--base64] [options of the core program]\n"
                      << bw::bm::commandLineOptions() << "\n";
            return 0;
        }
        const auto config = bw::bm::Configuration::create(bw::bm::configurationOverridePath(), options);
        if (base64)
            std::cout << config->toBase64IniText() << "\n";
        else
            std::cout << config->toIniText();
        return std::cout.flush() ? 0 : 1;
    } catch (const std::exception& e) {
        bw::bm::utils::writeLine(STDERR_FILENO, std::string("bmconfig: ") + e.what());
        return 1;
    }
}
