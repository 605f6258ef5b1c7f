/*
 * Splits the contents of /proc/self/cmdline at the NUL bytes and checks each piece as UTF-8 before
 * keeping it.
 */
#include "winsupport/CommandLine.h"

#include <stdexcept>

#include <utf8.h>

#include "platform/FileRead.h"

namespace BW::Winsupport {

std::vector<std::string> commandLineArguments() {
    // /proc/self/cmdline: the arguments, each ended by a NUL byte.
    std::string all;
    if (bw::platform::readWholeFile("/proc/self/cmdline", all) != 0) return {};
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < all.size()) {
        auto end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        std::string arg = all.substr(start, end - start);
        if (!utf8::is_valid(arg.begin(), arg.end())) throw std::range_error("bad conversion");
        args.push_back(std::move(arg));
        // Stepping over exactly one NUL keeps empty arguments: "a", NUL, NUL, "b", NUL gives "a",
        // "" and "b".
        start = end + 1;
    }
    return args;
}

}  // namespace BW::Winsupport
