/*
 * Launches a child process with redirected standard streams and a rebuilt environment, and joins
 * the contents of a folder tree into one string for searching.
 */
#include "UIProgramSpawn.h"

#include <fcntl.h>
#include <spawn.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace bw::test {

pid_t spawnUIProgram(const std::vector<std::string>& args, const std::filesystem::path& out,
                     const std::filesystem::path& err, const std::string& display) {
    // The runner's own display never reaches the program: the screen it draws on is the test's.
    std::vector<std::string> env;
    // The comparison covers the equals sign, so a variable such as DISPLAY_X=1 is kept.
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "DISPLAY=", 8) != 0) env.emplace_back(*e);
    if (!display.empty()) env.push_back("DISPLAY=" + display);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // These arrays only borrow pointers into args and env, so neither may change until posix_spawn
    // returns.
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns the error number itself and, unlike posix_spawnp, does not search PATH.
    const int rc = posix_spawn(&pid, args.at(0).c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + args.at(0));
    // The caller owns the child and has to wait for it.
    return pid;
}

std::string uiLogText(const std::filesystem::path& folder) {
    std::string text;
    std::error_code ec;
    // A folder that cannot be opened gives an empty text, and a failed increment ends the walk
    // with what was read so far.
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        std::ifstream in(it->path(), std::ios::binary);
        std::ostringstream content;
        // An empty file sets failbit on content, which is harmless because each file gets its own
        // stream.
        content << in.rdbuf();
        text += content.str();
    }
    return text;
}

}  // namespace bw::test
