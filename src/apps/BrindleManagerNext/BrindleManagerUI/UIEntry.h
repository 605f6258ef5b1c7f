#pragma once
// The body of the user-interface program's entry.
#include <string>
#include <vector>

namespace bw::bm {

// Sets the handler of SIGTERM, SIGHUP and SIGINT (and SIGQUIT): each asks the program to end as
// the end of the session does. Before any thread is started.
void installUISignalHandling();

// `arguments` with the program path first. --help (or -h) prints the usage and returns 0 at once.
// Otherwise makes the application object, runs it and destroys it;
// an exception on the way becomes the warning box "An error occurred in Brindle Manager UI: " and
// its text, caption "Brindle Manager", and exit code 1.
int uiProgramMain(const std::vector<std::string>& arguments);

}  // namespace bw::bm
