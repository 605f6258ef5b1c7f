// install_bench ZIP SIGFILE PUBKEY ROOT: installs the signed package into one host instance through
// the installer (start, install, commit) below ROOT, and times the engine's stages. The package's
// manifest puts its "files" folder at ${ProgramFiles}/Vendor/Bench for instance "h1"; its key id is
// "BMBENCH". Prints one JSON object of milliseconds.
#include "bmcore/config/Configuration.h"
#include "cli/ToolUsage.h"
#include "common/UniqueFd.h"
#include "install/InstallProc3.h"
#include "install/Installer2.h"
#include "install/SourceArchive.h"
#include "install/sigverifier/SigVerifier.h"
#include "platform/KnownFolders.h"

#include <fcntl.h>
#include <stdlib.h>

#include <boost/property_tree/ptree.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace {

namespace fs = std::filesystem;

// Reads the whole file in binary mode, so signature and key bytes arrive unchanged. A file that
// cannot be opened throws, which main turns into exit code 1; an empty file gives an empty string.
std::string benchFileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The steady clock cannot jump when the system time is set, and the double keeps fractions of a
// millisecond.
double benchMsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The folders the configuration names, below `root`, as a sandbox of the machine.
void benchUseRoot(const fs::path& root) {
    // The four XDG folders lie inside the new home, so the sandbox holds together whether a path
    // is looked up through HOME or through XDG.
    const std::pair<const char*, fs::path> vars[] = {
        {"HOME", root / "home"},
        {"XDG_DATA_HOME", root / "home/.local/share"},
        {"XDG_CONFIG_HOME", root / "home/.config"},
        {"XDG_CACHE_HOME", root / "home/.cache"},
        {"XDG_STATE_HOME", root / "home/.local/state"},
        {"BM_SYSTEM_ROOT", root / "sys"},
        {"BM_RUNTIME_DIR", root / "run"},
    };
    for (const auto& [name, path] : vars) {
        // The folder exists before its variable names it. The last argument of setenv, 1, replaces
        // a value inherited from the caller's shell, which would otherwise lead out of the
        // sandbox.
        fs::create_directories(path);
        ::setenv(name, path.c_str(), 1);
    }
    // Sets exactly mode 0700, whatever the umask or an earlier run left on the folder.
    fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace);
}

}  // namespace

// Printed for --help or -h, which starts nothing.
constexpr const char* kInstallBenchUsage =
    "Usage: install_bench ZIP SIGFILE PUBKEY ROOT\n"
    "Installs the signed package ZIP into one host instance below ROOT through the installer and\n"
    "times the engine's stages; prints one JSON object of milliseconds.\n";

int main(int argc, char** argv) {
    if (bw::tools::toolHelpAsked(argc, argv)) return bw::tools::toolPrintHelp(kInstallBenchUsage);
    if (argc != 5) {
        std::fprintf(stderr, "usage: install_bench ZIP SIGFILE PUBKEY ROOT\n");
        return 2;
    }
    try {
        const fs::path package = fs::absolute(argv[1]);
        const std::string signature = benchFileText(argv[2]);
        const std::string pem = benchFileText(argv[3]);
        // Has to come before the configuration and the known folder are asked for, since both are
        // meant to resolve below ROOT.
        benchUseRoot(fs::absolute(argv[4]));
        // Holds `pem` by reference, so `pem` must outlive both the direct check and the installer.
        // Any other key id gets an empty string.
        const bw::bm::sigverifier::KeyProvider keys = [&pem](const std::string& id) {
            return id == "BMBENCH" ? pem : std::string();
        };
        const auto config = bw::bm::Configuration::createDefault();
        boost::property_tree::ptree tree;
        // put() splits the key at its dots: "deployment.database-path" becomes the node
        // "database-path" under "deployment".
        for (const auto& [key, value] : config->entries()) tree.put(key, value);
        const fs::path programFiles = bw::platform::knownFolderPath(bw::platform::KnownFolder::ProgramFiles);
        fs::create_directories(programFiles / "Vendor");
        fs::create_directories(config->getPath("deployment.database-path"));
        fs::create_directories(config->getPath("deployment.transactions-path"));
        const std::map<std::string, std::string> variables{{"ProgramFiles", programFiles.string()}};

        // The stages on their own, without changing anything.
        const bw::bm::utils::UniqueFd fd(::open(package.c_str(), O_RDONLY | O_CLOEXEC));
        // The package is already open here, so opening it is not part of the check time.
        auto start = std::chrono::steady_clock::now();
        if (bw::bm::verifySignatureFd(fd.get(), signature, package.string(), keys) != bw::bm::kSignatureValid)
            throw std::runtime_error("the package's signature does not verify");
        const double check = benchMsSince(start);
        start = std::chrono::steady_clock::now();
        {
            // Uses the descriptor that was just verified. The block ends before the clock is read,
            // so planning also includes tearing down the archive and the plan.
            const auto archive = bw::bm::install::openSourceArchive(fd.get(), package);
            const auto manifestStream = archive->openStream("manifest");
            bw::bm::install::internal::InstallProc3 proc(bw::bm::install::readWholeStream(*manifestStream), archive);
            // The component is selected before the commands are grouped. The groups are built for
            // their cost and dropped; nothing here executes them.
            proc.selectComponent({"h1"}, variables);
            const auto groups = proc.getGroupedCommands();
        }
        const double planning = benchMsSince(start);

        // The whole install as the service runs it.
        bw::bm::install::Installer2 installer(tree, keys);
        // The number 1 ties start, install and commit to one transaction. `start` also serves the
        // total, which therefore covers these three calls but not the separate check and planning
        // above.
        start = std::chrono::steady_clock::now();
        installer.startTransaction(1);
        installer.installPackage(1, package, signature, {"h1"}, variables, {}, {});
        const double install = benchMsSince(start);
        const auto commitStart = std::chrono::steady_clock::now();
        installer.commitTransaction(1, {});
        const double commit = benchMsSince(commitStart);
        const double total = benchMsSince(start);
        // Execution is derived, not measured: the install time less the two stages timed on their
        // own. With install 120, check 15 and planning 5 it prints 100. The figures come from
        // separate runs, so noise in any of them shifts it.
        std::printf(
            "{\"check_ms\": %.3f, \"planning_ms\": %.3f, \"execution_ms\": %.3f, \"commit_ms\": %.3f, "
            "\"total_ms\": %.3f}\n",
            check, planning, install - check - planning, commit, total);
        return 0;
    } catch (const std::exception& e) {
        // Errors go to stderr, so stdout carries the JSON object or nothing.
        std::fprintf(stderr, "install_bench: %s\n", e.what());
        return 1;
    }
}
