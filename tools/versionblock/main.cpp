// versionblock: writes the version block that getFileVersion reads.
//   versionblock write <file> --file-version A[.B[.C[.D]]] [--product-version TEXT]
//                             [--set NAME=VALUE]... [--beside]
//   versionblock read <file>      prints NAME=VALUE lines; exit 1 without a block
//   versionblock remove <file>    removes the block (appended and beside); exit 1 without one
#include <unistd.h>

#include <boost/filesystem/operations.hpp>

#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bmcore/sysinfo/VersionBlock.h"
#include "cli/ToolUsage.h"
#include "common/FileIo.h"

namespace {

using namespace bw::bm::sysinfo;

constexpr const char* kVersionBlockUsage =
    "Usage: versionblock write FILE --file-version A[.B[.C[.D]]] [--product-version TEXT]\n"
    "                          [--set NAME=VALUE]... [--beside]\n"
    "       versionblock read FILE      prints NAME=VALUE lines; exit code 1 without a block\n"
    "       versionblock remove FILE    removes the block; exit code 1 without one\n";

// A word of the command line that cannot be used; the tool ends with the usage.
struct VersionBlockUsageError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// Collects all options into a block in memory and touches the file only in the last step, so a bad
// option leaves it unchanged. A VersionBlockUsageError makes main print the usage, while other
// exceptions print just their message.
int write(const boost::filesystem::path& file, const std::vector<std::string>& args) {
    VersionBlock block;
    auto placement = VersionBlockPlacement::appended;
    bool haveVersion = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Returns the word after the option and moves i onto it, so the loop does not read the
        // value as an option of its own. The reference stays valid because args is not changed.
        auto value = [&]() -> const std::string& {
            if (i + 1 >= args.size()) throw VersionBlockUsageError(arg + " needs a value");
            return args[++i];
        };
        if (arg == "--beside") {
            placement = VersionBlockPlacement::beside;
        } else if (arg == "--file-version") {
            const std::string& text = value();
            // A malformed number is thrown as plain std::invalid_argument, so main shows this
            // message without the usage and exits with 1.
            const auto parts = parseFileVersion(text);
            if (!parts)
                throw std::invalid_argument("'" + text + "' is not a version of up to four numbers of 0 to 65535.");
            block.setFileVersion(*parts);
            haveVersion = true;
        } else if (arg == "--product-version") {
            block.set("ProductVersion", value());
        } else if (arg == "--set") {
            const std::string& pair = value();
            // Splits at the first '=', so "Note=a=b" sets Note to "a=b", and "Note=" sets an empty
            // text.
            const auto eq = pair.find('=');
            if (eq == std::string::npos) throw VersionBlockUsageError("--set needs NAME=VALUE");
            block.set(pair.substr(0, eq), pair.substr(eq + 1));
        } else {
            throw VersionBlockUsageError("unknown option '" + arg + "'");
        }
    }
    // Checked after the loop, so --file-version may stand anywhere among the options.
    if (!haveVersion) throw VersionBlockUsageError("--file-version is required");
    writeVersionBlock(file, block, placement);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    namespace tools = bw::tools;
    if (tools::toolHelpAsked(argc, argv)) return tools::toolPrintHelp(kVersionBlockUsage);
    // Guarantees argv[1] and argv[2]. With argc at exactly 3, argv + 3 equals argv + argc and rest
    // is simply empty.
    if (argc < 3) return tools::toolUsageError("versionblock", "a command and a file are needed", kVersionBlockUsage);
    const std::string command = argv[1];
    const boost::filesystem::path file = argv[2];
    const std::vector<std::string> rest(argv + 3, argv + argc);
    try {
        if (command == "write") return write(file, rest);
        // The command is checked before the leftover words, so a mistyped command is reported as
        // such even when more words follow it.
        if (command != "read" && command != "remove")
            return tools::toolUsageError("versionblock", "unknown command '" + command + "'", kVersionBlockUsage);
        if (!rest.empty())
            return tools::toolUsageError("versionblock", "unexpected word '" + rest.front() + "'", kVersionBlockUsage);
        if (command == "read") {
            const auto block = readVersionBlock(file);
            // The notice goes to standard error, so a script reading standard output gets either
            // NAME=VALUE lines or nothing.
            if (!block) {
                bw::bm::utils::writeLine(STDERR_FILENO, "versionblock: " + file.string() + " has no version block.");
                return 1;
            }
            for (const auto& [name, value] : block->properties()) std::cout << name << "=" << value << "\n";
            return 0;
        }
        // Finding no block prints nothing here; the exit code alone tells.
        return removeVersionBlock(file) ? 0 : 1;
    } catch (const VersionBlockUsageError& e) {
        // Must stand before the std::exception handler: the type derives from it through
        // std::invalid_argument, and the first matching handler wins.
        return tools::toolUsageError("versionblock", e.what(), kVersionBlockUsage);
    } catch (const std::exception& e) {
        bw::bm::utils::writeLine(STDERR_FILENO, std::string("versionblock: ") + e.what());
        return 1;
    }
}
