#pragma once
// The process's command line as UTF-8 strings.
#include <string>
#include <vector>

namespace BW::Winsupport {

// The process's arguments, the program path (argv[0] as the program was started) first, each
// exactly as received. Throws std::range_error "bad conversion" when an argument is not valid
// UTF-8. Empty when the command line cannot be read.
std::vector<std::string> commandLineArguments();

}  // namespace BW::Winsupport
