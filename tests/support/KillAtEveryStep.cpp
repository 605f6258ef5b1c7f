#include "support/KillAtEveryStep.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>

extern char** environ;

namespace bw::test {

namespace detail {
std::map<std::string, ChildMain>& children();
}  // namespace detail

namespace {

std::atomic<long> killStepTarget{0};
std::atomic<long> killStepsSeen{0};

// The helper's end of the socket is always this descriptor.
constexpr int kForkerDescriptor = 3;

// send with MSG_NOSIGNAL: a peer that ended is an error here, not a SIGPIPE that ends the program.
bool forkerWriteAll(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// False at the end of the stream or on an error.
bool forkerReadAll(int fd, void* data, std::size_t size) {
    char* p = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = ::read(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool forkerReadStrings(int fd, std::vector<std::string>& out) {
    std::uint32_t count = 0;
    if (!forkerReadAll(fd, &count, sizeof count)) return false;
    out.assign(count, {});
    for (auto& s : out) {
        std::uint32_t size = 0;
        if (!forkerReadAll(fd, &size, sizeof size)) return false;
        s.resize(size);
        if (size > 0 && !forkerReadAll(fd, s.data(), size)) return false;
    }
    return true;
}

bool forkerWriteStrings(int fd, const std::vector<std::string>& strings) {
    std::string message;
    const auto append = [&](std::uint32_t n) { message.append(reinterpret_cast<const char*>(&n), sizeof n); };
    append(static_cast<std::uint32_t>(strings.size()));
    for (const auto& s : strings) {
        append(static_cast<std::uint32_t>(s.size()));
        message += s;
    }
    return forkerWriteAll(fd, message.data(), message.size());
}

// The helper: for each request (the child's name, then its arguments) forks a child that runs the
// registered function and exits with its result as a started child would; answers with the child's
// pid, then with its wait status once it ended. Ends when the test closes its end.
int runChildForker(const std::vector<std::string>&) {
    const int fd = kForkerDescriptor;
    std::vector<std::string> request;
    while (forkerReadStrings(fd, request)) {
        const auto found = request.empty() ? detail::children().end() : detail::children().find(request[0]);
        std::int32_t answer = -1;
        if (found != detail::children().end()) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::close(fd);
                std::exit(found->second(std::vector<std::string>(request.begin() + 1, request.end())));
            }
            answer = pid;
        }
        if (!forkerWriteAll(fd, &answer, sizeof answer)) return 1;
        if (answer < 0) continue;
        int status = 0;
        while (::waitpid(answer, &status, 0) < 0) {
            if (errno != EINTR) return 1;
        }
        const std::int32_t raw = status;
        if (!forkerWriteAll(fd, &raw, sizeof raw)) return 1;
    }
    return 0;
}

const int childForkerRegistered = registerChild("bm_child_forker", &runChildForker);

}  // namespace

void setKillStep(long step) noexcept {
    killStepsSeen = 0;
    killStepTarget = step;
}

void killStepPoint(const char*) noexcept {
    const long seen = ++killStepsSeen;
    if (seen == killStepTarget.load()) std::raise(SIGKILL);
}

ChildForker::ChildForker() {
    (void)childForkerRegistered;
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        throw std::runtime_error(std::string("socketpair failed: ") + std::strerror(errno));
    // Moved above the helper's descriptor first, so that the dup2 below always clears close-on-exec.
    const int high = ::fcntl(ends[1], F_DUPFD_CLOEXEC, kForkerDescriptor + 1);
    ::close(ends[1]);
    if (high < 0) {
        ::close(ends[0]);
        throw std::runtime_error(std::string("fcntl failed: ") + std::strerror(errno));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, high, kForkerDescriptor);
    std::string exe = selfExe().string(), flag = "--bm-test-child=bm_child_forker";
    char* argv[] = {exe.data(), flag.data(), nullptr};
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(high);
    if (rc != 0) {
        ::close(ends[0]);
        throw std::runtime_error(std::string("posix_spawn failed: ") + std::strerror(rc));
    }
    helper_.pid = pid;
    socket_ = ends[0];
}

ChildForker::~ChildForker() {
    // The helper ends at the end of its stream, after any child still running.
    ::close(socket_);
    try {
        waitChild(helper_);
    } catch (...) {}
}

ChildProcess ChildForker::start(const std::string& name, const std::vector<std::string>& args) {
    if (running_) throw std::logic_error("a forked child is still running");
    std::vector<std::string> request{name};
    request.insert(request.end(), args.begin(), args.end());
    std::int32_t pid = -1;
    if (!forkerWriteStrings(socket_, request) || !forkerReadAll(socket_, &pid, sizeof pid))
        throw std::runtime_error("the child forker has ended");
    if (pid < 0) throw std::runtime_error("the child forker cannot start " + name);
    running_ = true;
    return ChildProcess{pid};
}

int ChildForker::wait() {
    if (!running_) throw std::logic_error("no forked child is running");
    std::int32_t status = 0;
    // A forker that ended has no child left to wait for: later calls report it, not a running child.
    running_ = false;
    if (!forkerReadAll(socket_, &status, sizeof status)) throw std::runtime_error("the child forker has ended");
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

long killAtEveryStep(const KillLoop& loop) {
    const bool failedBefore = ::testing::Test::HasFailure();
    const auto failedSince = [&] { return !failedBefore && ::testing::Test::HasFailure(); };
    ChildForker forker;
    for (long step = loop.firstStep; step < loop.firstStep + loop.limit; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        if (loop.prepare) loop.prepare(step);
        if (failedSince()) return 0;
        forker.start(loop.child, loop.args(step));
        const int status = forker.wait();
        if (status != 0 && status != 128 + SIGKILL) {
            ADD_FAILURE() << loop.child << " ended with " << status;
            return 0;
        }
        if (loop.check) loop.check(step, status);
        if (status == 0) return step;
        if (failedSince()) return 0;
    }
    ADD_FAILURE() << loop.child << " never finished within " << loop.limit << " steps";
    return 0;
}

}  // namespace bw::test
