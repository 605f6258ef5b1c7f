#include "IpcTestSupport.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "support/TestSupport.h"

extern char** environ;

namespace bw::bm::ipc::test {

std::size_t Recorder::count(const std::string& event) const {
    return static_cast<std::size_t>(std::count(events.begin(), events.end(), event));
}

ChildWithOutput spawnWithOutput(const std::string& name, const std::vector<std::string>& args) {
    int fds[2];
    int ins[2];
    if (::pipe2(fds, O_CLOEXEC) != 0 || ::pipe2(ins, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> argv{bw::test::selfExe().string(), "--bm-test-child=" + name};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, ins[0], 0);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    ::close(ins[0]);
    if (rc != 0) {
        ::close(fds[0]);
        ::close(ins[1]);
        throw std::runtime_error("posix_spawn failed");
    }
    return {pid, fds[0], ins[1]};
}

void writeInput(ChildWithOutput& child, const std::string& text) {
    if (::write(child.in, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        throw std::runtime_error("cannot write to the child");
    }
}

std::string readLine(ChildWithOutput& child) {
    std::string line;
    char c;
    while (::read(child.out, &c, 1) == 1) {
        line += c;
        if (c == '\n') break;
    }
    return line;
}

int finish(ChildWithOutput& child, std::string* rest) {
    if (child.in >= 0) ::close(child.in);
    child.in = -1;
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(child.out, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    ::close(child.out);
    child.out = -1;
    if (rest) *rest = text;
    return bw::test::waitChild(bw::test::ChildProcess{child.pid});
}

std::string patterned(std::size_t size, unsigned seed) {
    std::string s(size, '\0');
    unsigned v = seed * 2654435761u + 1;
    for (auto& c : s) {
        v = v * 1103515245u + 12345u;
        c = static_cast<char>(v >> 16);
    }
    return s;
}

}  // namespace bw::bm::ipc::test
