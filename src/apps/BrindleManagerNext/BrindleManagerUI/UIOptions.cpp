/*
 * Describes the program's command line, parses arguments against that description and decodes
 * Base64 text into bytes. Parsing builds a fresh description on each call, so no state is shared
 * between calls. The decoder is separate from parsing: it gathers four symbols of six bits into
 * three bytes, then settles a shorter last group by its symbol count.
 */
#include "BrindleManagerNext/BrindleManagerUI/UIOptions.h"

#include <boost/program_options/parsers.hpp>
#include <boost/program_options/value_semantic.hpp>

#include <cstdint>
#include <stdexcept>

namespace bw::bm {

namespace uiopts_po = boost::program_options;

uiopts_po::options_description uiCommandLineOptions() {
    uiopts_po::options_description options("Allowed options", 80, 40);
    options.add_options()("help,h", "Show usage.")("loggroup", uiopts_po::value<std::string>(),
                                                   "Path to loggroup directory for cef logging.")(
        "loglevel", uiopts_po::value<std::string>(),
        "LogLevel= [Default, Verbose, Debug, Info, Warning, Error, Fatal, Disable]")(
        "config", uiopts_po::value<std::string>(), "Base64-encoded configuration")(
        "disable-gpu", "Don't use the GPU in the web engine")("page", uiopts_po::value<std::string>(),
                                                              "Accepted for compatibility; has no effect")(
        "args", uiopts_po::value<std::string>(), "Accepted for compatibility; has no effect");
    return options;
}

uiopts_po::variables_map parseUICommandLine(const std::vector<std::string>& args) {
    // The parsed options point into the description: it must outlive store().
    const uiopts_po::options_description description = uiCommandLineOptions();
    const uiopts_po::parsed_options parsed =
        uiopts_po::command_line_parser(args).options(description).allow_unregistered().run();
    uiopts_po::variables_map map;
    // Unregistered options are passed over here, while a value option given twice throws.
    uiopts_po::store(parsed, map);
    uiopts_po::notify(map);
    return map;
}

namespace {

int uiopts_symbolValue(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Needs `at` inside the text. With "TWFu\n\n" the first break is not the last byte, so the decoder
// rejects it.
bool uiopts_isFinalLineBreak(const std::string& text, std::size_t at) {
    if (text[at] == '\n') return at + 1 == text.size();
    return text[at] == '\r' && at + 2 == text.size() && text[at + 1] == '\n';
}

}  // namespace

std::string decodeConfigBase64(const std::string& text) {
    std::string out;
    // Whole groups plus at most two bytes from a short one: 7 symbols reserve 7 / 4 * 3 + 2 = 5,
    // just what they decode to.
    out.reserve(text.size() / 4 * 3 + 2);
    std::uint32_t bits = 0;
    int count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Unsigned, so a byte above 127 appears in the error message as 128 to 255.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '=') break;
        const int value = uiopts_symbolValue(c);
        if (value < 0) {
            if (uiopts_isFinalLineBreak(text, i)) break;
            throw std::runtime_error("The configuration passed with --config is not valid Base64: byte " +
                                     std::to_string(static_cast<unsigned>(c)) + " at offset " + std::to_string(i));
        }
        // The first symbol ends up highest: "TWFu" is 19, 22, 5, 46, which makes 0x4D616E and so
        // "Man".
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        if (++count == 4) {
            out.push_back(static_cast<char>((bits >> 16) & 0xFF));
            out.push_back(static_cast<char>((bits >> 8) & 0xFF));
            out.push_back(static_cast<char>(bits & 0xFF));
            bits = 0;
            count = 0;
        }
    }
    // A short group carries spare low bits, which the shifts drop: two symbols hold 12 bits for
    // one byte ("TQ" gives "M"), three hold 18 for two ("TWE" gives "Ma").
    if (count == 2) {
        out.push_back(static_cast<char>((bits >> 4) & 0xFF));
    } else if (count == 3) {
        out.push_back(static_cast<char>((bits >> 10) & 0xFF));
        out.push_back(static_cast<char>((bits >> 2) & 0xFF));
    }
    return out;
}

}  // namespace bw::bm
