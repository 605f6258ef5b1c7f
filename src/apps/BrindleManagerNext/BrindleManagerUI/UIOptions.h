#pragma once
// The user-interface program's command line and the Base64 form of the configuration that the core
// program hands it.
#include <boost/program_options/options_description.hpp>
#include <boost/program_options/variables_map.hpp>

#include <string>
#include <vector>

namespace bw::bm {

// "Allowed options": help, loggroup, loglevel, config, disable-gpu, page, args (in this order),
// lines of 80 with descriptions at least 40 wide.
boost::program_options::options_description uiCommandLineOptions();

// Parses `args` (without the program name) against uiCommandLineOptions(); unknown options are
// ignored, a value option without its value throws the options library's error.
boost::program_options::variables_map parseUICommandLine(const std::vector<std::string>& args);

// Standard Base64 (A-Z a-z 0-9 + /). Decoding stops at the first "="; a single leftover symbol gives
// nothing. Any other byte outside the alphabet before that point throws std::runtime_error naming
// its offset, except one line break ("\n" or "\r\n") that ends the text: a configuration cut short
// silently would start the program with the wrong folders.
std::string decodeConfigBase64(const std::string& text);

}  // namespace bw::bm
