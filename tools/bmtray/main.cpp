// bmtray: sends one request to the headless tray shell of a program of this user and prints the
// answer (one JSON line). Exit code 0 when the shell did it, 1 when it refused the request, 2 when
// it could not be reached or dropped the connection.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/ToolUsage.h"
#include "common/FileIo.h"
#include "platform/TrayShell.h"
#include "platform/UnixSocket.h"
#include "platform/Win32Error.h"

namespace bp = bw::platform;

namespace {

// Joins the words of the command line into one newline-ended request, sends it over a Unix socket
// and waits for a newline-ended answer. Usage mistakes are settled before any connection is made.
// After connecting, the peer's user is checked before a byte is sent. The answer line is printed
// as it came, and its "ok" member then picks between exit codes 0 and 1.
constexpr const char* kBmtrayUsage =
    "Usage: bmtray [--endpoint NAME] REQUEST\n"
    "  state                    the icon and the open menu\n"
    "  select X Y               a click on the icon\n"
    "  keyselect X Y            the icon chosen with the keyboard\n"
    "  contextmenu X Y [shift]  a right click, with Shift held or not\n"
    "  choose ID                the open menu (or the next one) returns ID; 0 dismisses\n"
    "  setting TEXT             a setting-change message with TEXT\n"
    "Exit code 0 when the tray shell did it, 1 when it refused, 2 when it could not be reached.\n";

// "-5" is a coordinate, not an option.
bool bmtrayLooksLikeOption(const std::string& word) {
    // A lone "-" is too short to be an option and passes as a word, as does "-5"; "-x" is taken
    // for an option and refused.
    return word.size() > 1 && word[0] == '-' && !(word[1] >= '0' && word[1] <= '9');
}

}  // namespace

int main(int argc, char** argv) {
    std::string endpoint(bp::kTrayShellEndpoint);
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the next word whatever it looks like. When --endpoint is the last word this test
        // fails, and the branch further down reports the missing name.
        if (a == "--endpoint" && i + 1 < argc) {
            endpoint = argv[++i];
        } else if (a == "--help" || a == "-h") {
            return bw::tools::toolPrintHelp(kBmtrayUsage);
        } else if (a == "--endpoint") {
            return bw::tools::toolUsageError("bmtray", "--endpoint needs a name", kBmtrayUsage);
        } else if (bmtrayLooksLikeOption(a)) {
            return bw::tools::toolUnknownOption("bmtray", a, kBmtrayUsage);
        } else {
            words.push_back(a);
        }
    }
    if (words.empty()) return bw::tools::toolUsageError("bmtray", "no request given", kBmtrayUsage);
    std::string line;
    for (const auto& w : words) {
        // The newline ends a request, so one inside a word would cut the request in two.
        if (w.find('\n') != std::string::npos) {
            std::cerr << "bmtray: a request is one line\n";
            return 2;
        }
        // The words select, 10 and 20 become "select 10 20"; the empty first separator keeps a
        // space from leading the line.
        line += (line.empty() ? "" : " ") + w;
    }
    line += '\n';

    try {
        auto path = bp::socketPathForName(endpoint, bp::SocketNamespace::User, false);
        bp::DWORD error = 0;
        auto fd = bp::connectUnixSocket(path, false, &error);
        if (!fd) {
            bw::bm::utils::writeLine(STDERR_FILENO,
                                     "bmtray: cannot reach the tray shell at " + path.string() + ": " +
                                         bp::formatMessage(error).value_or("error " + std::to_string(error)));
            return 2;
        }
        // The answer must come from a program of this user, as the shell demands of us.
        if (!bp::checkPeer(fd.get(), bp::PeerPolicy::SameUser)) {
            std::cerr << "bmtray: the endpoint belongs to another user\n";
            return 2;
        }
        bp::ConstBuffer b{line.data(), line.size()};
        if (!bp::sendAllSocket(fd.get(), &b, 1)) {
            std::cerr << "bmtray: the tray shell closed the connection\n";
            return 2;
        }
        std::string answer;
        char buf[4096];
        // One read may bring only part of the answer, so pieces are gathered until a newline shows
        // up. Zero (closed) or a negative count (error) before that ends the run with 2.
        while (answer.find('\n') == std::string::npos) {
            long n = bp::readSocket(fd.get(), buf, sizeof buf);
            if (n <= 0) {
                std::cerr << "bmtray: the tray shell closed the connection without an answer\n";
                return 2;
            }
            answer.append(buf, static_cast<std::size_t>(n));
        }
        answer.erase(answer.find('\n'));
        std::cout << answer << std::endl;
        // With exceptions off, text that is not JSON gives a discarded value. That is no object,
        // so the exit code is 1, as for an answer without "ok".
        auto j = nlohmann::json::parse(answer, nullptr, false);
        return j.is_object() && j.value("ok", false) ? 0 : 1;
    } catch (const std::exception& e) {
        bw::bm::utils::writeLine(STDERR_FILENO, std::string("bmtray: ") + e.what());
        return 2;
    }
}
