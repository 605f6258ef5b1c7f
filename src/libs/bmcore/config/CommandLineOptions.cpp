/*
 * Declares the options the core program knows and parses an argument list against them.
 * parseCommandLine() asks commandLineOptions() for a fresh description on each call, and
 * Configuration::create() takes the resulting map.
 */
#include "bmcore/config/CommandLineOptions.h"

#include <boost/program_options/parsers.hpp>
#include <boost/program_options/value_semantic.hpp>

namespace bw::bm {

namespace po = boost::program_options;

po::options_description commandLineOptions() {
    po::options_description options("Allowed options");
    // Options declared with a value hold std::string, the type that as<std::string>() must name
    // when they are read. The others are switches without text: their presence is told by count(),
    // which is 0 or 1.
    options.add_options()("help,h", "Show usage.")("autostart",
                                                   "Indicates to the application that it was automatically started")(
        "loglevel", po::value<std::string>(),
        "LogLevel= [Default, Verbose, Debug, Info, Warning, Error, Fatal, Disable]")(
        "page", po::value<std::string>(), "Accepted for compatibility; has no effect")(
        "args", po::value<std::string>(), "Accepted for compatibility; has no effect")(
        "set-aside-damaged-database",
        "When the package database (zep.sqlite) is damaged, rename it to zep.sqlite.damaged-<time> and start with an "
        "empty one; no plug-in file is removed");
    return options;
}

po::variables_map parseCommandLine(const std::vector<std::string>& args) {
    // The parsed options point into the description: it must outlive store().
    const po::options_description description = commandLineOptions();
    const po::parsed_options parsed = po::command_line_parser(args).options(description).allow_unregistered().run();
    po::variables_map map;
    po::store(parsed, map);
    po::notify(map);
    return map;
}

}  // namespace bw::bm
