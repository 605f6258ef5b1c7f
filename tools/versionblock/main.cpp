// versionblock: writes the version block that getFileVersion reads.
//   versionblock write <file> --file-version A[.B[.C[.D]]] [--product-version TEXT]
//                             [--set NAME=VALUE]... [--beside]
//   versionblock read <file>      prints NAME=VALUE lines; exit 1 without a block
//   versionblock remove <file>    removes the block (appended and beside); exit 1 without one
#include <boost/filesystem/operations.hpp>

#include <iostream>
#include <string>
#include <vector>

#include "bmcore/sysinfo/VersionBlock.h"

namespace {

using namespace bw::bm::sysinfo;

int usage() {
    std::cerr << "usage: versionblock write <file> --file-version A[.B[.C[.D]]] [--product-version TEXT]\n"
                 "                          [--set NAME=VALUE]... [--beside]\n"
                 "       versionblock read <file>\n"
                 "       versionblock remove <file>\n";
    return 2;
}

int write(const boost::filesystem::path& file, const std::vector<std::string>& args) {
    VersionBlock block;
    auto placement = VersionBlockPlacement::appended;
    bool haveVersion = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        auto value = [&]() -> const std::string& {
            if (i + 1 >= args.size()) throw std::invalid_argument(arg + " needs a value.");
            return args[++i];
        };
        if (arg == "--beside") {
            placement = VersionBlockPlacement::beside;
        } else if (arg == "--file-version") {
            const std::string& text = value();
            const auto parts = parseFileVersion(text);
            if (!parts)
                throw std::invalid_argument("'" + text + "' is not a version of up to four numbers of 0 to 65535.");
            block.setFileVersion(*parts);
            haveVersion = true;
        } else if (arg == "--product-version") {
            block.set("ProductVersion", value());
        } else if (arg == "--set") {
            const std::string& pair = value();
            const auto eq = pair.find('=');
            if (eq == std::string::npos) throw std::invalid_argument("--set needs NAME=VALUE.");
            block.set(pair.substr(0, eq), pair.substr(eq + 1));
        } else {
            throw std::invalid_argument("Unknown option '" + arg + "'.");
        }
    }
    if (!haveVersion) throw std::invalid_argument("--file-version is required.");
    writeVersionBlock(file, block, placement);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string command = argv[1];
    const boost::filesystem::path file = argv[2];
    const std::vector<std::string> rest(argv + 3, argv + argc);
    try {
        if (command == "write") return write(file, rest);
        if (!rest.empty()) return usage();
        if (command == "read") {
            const auto block = readVersionBlock(file);
            if (!block) {
                std::cerr << "versionblock: " << file.string() << " has no version block.\n";
                return 1;
            }
            for (const auto& [name, value] : block->properties()) std::cout << name << "=" << value << "\n";
            return 0;
        }
        if (command == "remove") return removeVersionBlock(file) ? 0 : 1;
        return usage();
    } catch (const std::exception& e) {
        std::cerr << "versionblock: " << e.what() << "\n";
        return 1;
    }
}
