#pragma once
// The core program's command line: help, autostart, loglevel, page and args. Options the list does
// not name are collected and ignored, so an older or newer caller never stops the start.
#include <boost/program_options/options_description.hpp>
#include <boost/program_options/variables_map.hpp>

#include <string>
#include <vector>

namespace bw::bm {

// The options with the caption "Allowed options".
boost::program_options::options_description commandLineOptions();

// Parses `args` (without the program name) against commandLineOptions() with unregistered options
// allowed, stores and notifies. Malformed known options (--loglevel without a value) throw the
// options library's error.
boost::program_options::variables_map parseCommandLine(const std::vector<std::string>& args);

}  // namespace bw::bm
