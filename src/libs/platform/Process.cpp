#include "platform/Process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "common/OwnedThreads.h"
#include "common/SequenceChecker.h"
#include "platform/FileRead.h"
#include "platform/Win32Error.h"

extern char** environ;

namespace fs = std::filesystem;

namespace bw::platform {

int currentProcessId() noexcept { return static_cast<int>(::getpid()); }
long currentThreadId() noexcept { return static_cast<long>(::syscall(SYS_gettid)); }

// One numbering for the whole process: the sequence checks and the run loops compare the same serials.
std::uint64_t currentThreadSerial() noexcept { return threadcheck::currentThreadSerial(); }

std::optional<fs::path> processImagePath(int pid) {
    std::error_code ec;
    fs::path target = fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", ec);
    if (ec) return std::nullopt;
    std::string s = target.string();
    // The kernel marks a replaced or removed executable; the path is still the one it ran from.
    const std::string deleted = " (deleted)";
    if (s.size() > deleted.size() && s.compare(s.size() - deleted.size(), deleted.size(), deleted) == 0) {
        s.erase(s.size() - deleted.size());
    }
    return fs::path(s);
}

namespace {

// /proc/<pid>/stat: "pid (comm) state ppid ..."; comm may hold spaces and parentheses.
bool readStat(int pid, std::string& comm, int& ppid) {
    std::string line;
    if (readWholeFile("/proc/" + std::to_string(pid) + "/stat", line) != 0 || line.empty()) return false;
    line = line.substr(0, line.find('\n'));
    auto open = line.find('(');
    auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return false;
    comm = line.substr(open + 1, close - open - 1);
    const char* rest = line.c_str() + close + 1;
    char state = 0;
    if (std::sscanf(rest, " %c %d", &state, &ppid) != 2) return false;
    return true;
}

}  // namespace

std::optional<int> parentProcessId(int pid) {
    std::string comm;
    int ppid = 0;
    if (!readStat(pid, comm, ppid)) return std::nullopt;
    return ppid;
}

fs::path currentExecutablePath() {
    auto p = processImagePath(currentProcessId());
    if (!p) throwErrno("Cannot read the path of this program", errno ? errno : ENOENT);
    return *p;
}

std::vector<ProcessInfo> enumerateProcesses() {
    std::vector<ProcessInfo> out;
    DIR* dir = ::opendir("/proc");
    if (!dir) throwErrno("Cannot enumerate processes", errno);
    while (dirent* e = ::readdir(dir)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (!end || *end != '\0' || pid <= 0) continue;
        ProcessInfo info;
        info.pid = static_cast<int>(pid);
        std::string comm;
        if (!readStat(info.pid, comm, info.parentPid)) continue;  // ended meanwhile
        if (auto image = processImagePath(info.pid)) {
            info.imagePath = *image;
            info.name = image->filename().string();
        } else {
            info.name = comm;
        }
        out.push_back(std::move(info));
    }
    ::closedir(dir);
    std::sort(out.begin(), out.end(), [](const ProcessInfo& a, const ProcessInfo& b) { return a.pid < b.pid; });
    return out;
}

std::optional<FileIdentity> fileIdentity(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

bool sameFile(const fs::path& a, const fs::path& b) {
    auto ia = fileIdentity(a);
    auto ib = fileIdentity(b);
    return ia && ib && *ia == *ib;
}

namespace {

int exitCodeFromStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// The same for what waitid reports.
int exitCodeFromSiginfo(const siginfo_t& info) {
    if (info.si_code == CLD_EXITED) return info.si_status;
    if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) return 128 + info.si_status;
    return -1;
}

struct FileActions {
    posix_spawn_file_actions_t fa;
    FileActions() { posix_spawn_file_actions_init(&fa); }
    ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};

struct PipePair {
    bw::bm::utils::UniqueFd fd[2];
    void make() {
        int raw[2];
        if (::pipe2(raw, O_CLOEXEC) != 0) throwErrno("Cannot create a pipe", errno);
        fd[0].reset(raw[0]);
        fd[1].reset(raw[1]);
    }
};

std::vector<std::string> buildEnvironment(const std::map<std::string, std::optional<std::string>>& changes) {
    std::vector<std::string> env;
    std::set<std::string> changed;
    for (const auto& [k, v] : changes) changed.insert(k);
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        std::string name = entry.substr(0, eq);
        if (changed.count(name)) continue;
        env.push_back(std::move(entry));
    }
    for (const auto& [k, v] : changes) {
        if (v) env.push_back(k + "=" + *v);
    }
    return env;
}

}  // namespace

Process Process::spawn(const SpawnOptions& options) {
    if (options.argv.empty() || options.argv[0].empty()) {
        throwWin32("Cannot start a program without a path", ERROR_INVALID_PARAMETER);
    }
    FileActions actions;
    PipePair in, out, err;
    auto setup = [&](StdioMode mode, int target, PipePair& pipe, bool childReads) {
        switch (mode) {
            case StdioMode::Inherit: break;
            case StdioMode::Null:
                posix_spawn_file_actions_addopen(&actions.fa, target, "/dev/null", childReads ? O_RDONLY : O_WRONLY, 0);
                break;
            case StdioMode::Pipe:
                pipe.make();
                posix_spawn_file_actions_adddup2(&actions.fa, pipe.fd[childReads ? 0 : 1].get(), target);
                break;
        }
    };
    setup(options.stdinMode, 0, in, true);
    setup(options.stdoutMode, 1, out, false);
    if (options.stderrToStdout) {
        posix_spawn_file_actions_adddup2(&actions.fa, 1, 2);
    } else {
        setup(options.stderrMode, 2, err, false);
    }
    // Copies above every target first, so that a target number never clobbers a later source.
    std::vector<int> extraCopies;
    struct CloseCopies {
        std::vector<int>& fds;
        ~CloseCopies() {
            for (int f : fds) ::close(f);
        }
    } closeCopies{extraCopies};
    for (const auto& [ours, theirs] : options.extraFds) {
        int copy = ::fcntl(ours, F_DUPFD_CLOEXEC, 64);
        if (copy < 0) throwErrno("Cannot pass a descriptor to a child", errno);
        extraCopies.push_back(copy);
        posix_spawn_file_actions_adddup2(&actions.fa, copy, theirs);
    }
    // Nothing else of this process reaches the child: a descriptor some library opened without
    // close-on-exec (log files, sockets) must not outlive us in an installer or an agent.
    int lowest = 3;
    for (const auto& fds : options.extraFds) lowest = std::max(lowest, fds.second + 1);
    for (int fd = 3; fd < lowest; ++fd) {
        const bool handedOver = std::any_of(options.extraFds.begin(), options.extraFds.end(),
                                            [fd](const auto& fds) { return fds.second == fd; });
        if (!handedOver) posix_spawn_file_actions_addclose(&actions.fa, fd);
    }
    posix_spawn_file_actions_addclosefrom_np(&actions.fa, lowest);
    if (options.workingDirectory) {
        posix_spawn_file_actions_addchdir_np(&actions.fa, options.workingDirectory->c_str());
    }

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child starts with default signal dispositions and an empty mask, whatever this process set.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (options.newProcessGroup) {
        posix_spawnattr_setpgroup(&attr, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    if (options.newSession) flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attr, flags);

    std::vector<char*> argv;
    for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> envStore;
    std::vector<char*> envp;
    char** envArg = environ;
    if (!options.environment.empty()) {
        envStore = buildEnvironment(options.environment);
        for (auto& e : envStore) envp.push_back(e.data());
        envp.push_back(nullptr);
        envArg = envp.data();
    }

    pid_t pid = -1;
    int rc = options.searchPath ? ::posix_spawnp(&pid, options.argv[0].c_str(), &actions.fa, &attr, argv.data(), envArg)
                                : ::posix_spawn(&pid, options.argv[0].c_str(), &actions.fa, &attr, argv.data(), envArg);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) throwErrno("Cannot start " + options.argv[0], rc);

    Process p;
    p.pid_ = pid;
    p.groupLeader_ = options.newProcessGroup;
    if (options.stdinMode == StdioMode::Pipe) p.stdin_ = std::move(in.fd[1]);
    if (options.stdoutMode == StdioMode::Pipe) p.stdout_ = std::move(out.fd[0]);
    if (options.stderrMode == StdioMode::Pipe && !options.stderrToStdout) p.stderr_ = std::move(err.fd[0]);
    return p;
}

namespace {

constexpr int kPidfdIdType = 3;  // P_PIDFD, which older headers lack

// One thread reaps every child that nobody waits for: each child's pidfd becomes readable when it
// ends. Made on first use; stopped and joined by processChildWatch's guard at exit.
class ChildWatch {
public:
    enum class Outcome {
        Watched,
        NotOurs,  // not a child of this process, or reaped already
        Exiting,  // the watch was stopped at exit
        Failed,   // an unreaped child that the watch could not take
    };

    Outcome watch(int pid, std::function<void(int)> onExit) {
        bw::bm::utils::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
        if (!pidfd) return unreapedChild(pid) ? Outcome::Failed : Outcome::NotOurs;
        // A pid of another process's child (after reuse) opens too, but is not ours to reap.
        siginfo_t info{};
        if (::waitid(static_cast<idtype_t>(kPidfdIdType), static_cast<id_t>(pidfd.get()), &info,
                     WEXITED | WNOHANG | WNOWAIT) != 0)
            return Outcome::NotOurs;
        std::lock_guard lock(mutex_);
        if (stopped_) return gaveUp_ ? Outcome::Failed : Outcome::Exiting;
        if (!thread_.joinable()) {
            try {
                start();
            } catch (const std::exception&) {
                return Outcome::Failed;
            }
        }
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = pidfd.get();
        if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, pidfd.get(), &ev) != 0) return Outcome::Failed;
        const int key = pidfd.get();
        children_.emplace(key, Child{pid, std::move(pidfd), std::move(onExit)});
        return Outcome::Watched;
    }

    void stop() noexcept {
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
            if (!thread_.joinable()) return;
        }
        wakeWatch();
        thread_.join();
    }

    void failNextWait(int error) noexcept {
        {
            std::lock_guard lock(mutex_);
            waitFailureForTests_ = error;
            if (!thread_.joinable()) return;
        }
        wakeWatch();
    }

private:
    // Whether `pid` names a child of this process that nobody reaped yet (no pidfd needed: no
    // descriptor may be left).
    static bool unreapedChild(int pid) noexcept {
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
    }

    struct Child {
        int pid;
        bw::bm::utils::UniqueFd pidfd;
        std::function<void(int)> onExit;
    };

    void start() {
        epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
        wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!epoll_ || !wake_) throwErrno("Cannot watch child processes", errno);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = wake_.get();
        if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &ev) != 0)
            throwErrno("Cannot watch child processes", errno);
        thread_ = std::thread([this] { run(); });
    }

    void wakeWatch() noexcept {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
    }

    void run() {
        epoll_event events[16];
        for (;;) {
            int injected = 0;
            {
                std::lock_guard lock(mutex_);
                if (stopped_) return;
                injected = std::exchange(waitFailureForTests_, 0);
            }
            int n = -1;
            if (injected != 0)
                errno = injected;
            else
                n = ::epoll_wait(epoll_.get(), events, 16, -1);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                giveUp();
                return;
            }
            for (int i = 0; i < n; ++i) {
                if (events[i].data.fd == wake_.get()) {
                    std::uint64_t count = 0;
                    [[maybe_unused]] auto r = ::read(wake_.get(), &count, sizeof count);
                    continue;  // stopping, or a test's request: the loop's head looks
                }
                reap(events[i].data.fd);
            }
        }
    }

    // The wait cannot go on: no child may be left waiting for a report that never comes.
    void giveUp() {
        std::map<int, Child> lost;
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
            gaveUp_ = true;
            lost.swap(children_);
        }
        for (auto& [key, child] : lost) report(child, -1);
    }

    static void report(Child& child, int code) {
        if (!child.onExit) return;
        try {
            child.onExit(code);
        } catch (...) {
            // A report that fails must not end the watch of the others.
        }
    }

    void reap(int key) {
        Child child;
        siginfo_t info{};
        {
            std::lock_guard lock(mutex_);
            auto it = children_.find(key);
            if (it == children_.end()) return;
            // By the pidfd: the pid may name another process by now, if the child was reaped elsewhere.
            int r;
            while ((r = ::waitid(static_cast<idtype_t>(kPidfdIdType), static_cast<id_t>(key), &info,
                                 WEXITED | WNOHANG)) < 0 &&
                   errno == EINTR) {}
            if (r == 0 && info.si_pid == 0) return;  // not ended after all
            ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, key, nullptr);
            child = std::move(it->second);
            children_.erase(it);
            if (r < 0) return;  // reaped elsewhere: no code to report
        }
        report(child, exitCodeFromSiginfo(info));
    }

    std::mutex mutex_;  // guards children_, stopped_, gaveUp_, waitFailureForTests_ and the start of thread_
    std::map<int, Child> children_;
    bool stopped_ = false;
    bool gaveUp_ = false;  // stopped because its wait failed, not by the exit
    int waitFailureForTests_ = 0;
    bw::bm::utils::UniqueFd epoll_;
    bw::bm::utils::UniqueFd wake_;
    std::thread thread_;
};

ChildWatch& processChildWatch() {
    // Never freed: a Process dropped during static destruction still finds a (stopped) watch.
    static auto* watch = new ChildWatch;
    struct Stopper {
        ~Stopper() { watch->stop(); }
    };
    static Stopper stopper;
    return *watch;
}

// One wait for the child `pid`, through `pidfd` (-1: by the pid); false when it is no unreaped
// child of this process.
bool processWaitForDroppedChild(int pidfd, int pid, int options, siginfo_t& info) noexcept {
    int r;
    while ((r = pidfd >= 0 ? ::waitid(static_cast<idtype_t>(kPidfdIdType), static_cast<id_t>(pidfd), &info, options)
                           : ::waitid(P_PID, static_cast<id_t>(pid), &info, options)) != 0 &&
           errno == EINTR) {}
    return r == 0;
}

}  // namespace

bool watchChild(int pid, std::function<void(int exitCode)> onExit) {
    return processChildWatch().watch(pid, std::move(onExit)) == ChildWatch::Outcome::Watched;
}

void reapChildWhenItEnds(int pid) noexcept {
    auto outcome = ChildWatch::Outcome::Failed;
    try {
        outcome = processChildWatch().watch(pid, {});
    } catch (...) {
        // The watch could not be asked: handled as one that cannot take the child.
    }
    if (outcome == ChildWatch::Outcome::Watched || outcome == ChildWatch::Outcome::NotOurs) return;
    // Without a pidfd (no descriptor left) the child goes by its pid: an unreaped child keeps it,
    // so it names no other process until it is reaped here.
    bw::bm::utils::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    siginfo_t info{};
    if (!processWaitForDroppedChild(pidfd.get(), pid, WEXITED | WNOHANG, info)) return;
    if (info.si_pid != 0) return;  // it had ended: reaped now
    if (outcome == ChildWatch::Outcome::Exiting) return;
    try {
        // Still running: a thread of its own waits for it.
        auto held = std::make_shared<bw::bm::utils::UniqueFd>(std::move(pidfd));
        if (bw::bm::utils::startOwnedThread([held, pid] {
                siginfo_t ended{};
                processWaitForDroppedChild(held->get(), pid, WEXITED, ended);
            }))
            return;
    } catch (...) {
        // No thread either: as below.
    }
    // The exit began (here or above): the init process takes the child when this process ends.
}

void failChildWatchWaitForTests(int error) { processChildWatch().failNextWait(error); }

Process::Process(Process&& other) noexcept { *this = std::move(other); }

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        release();
        pid_ = std::exchange(other.pid_, -1);
        exitCode_ = std::exchange(other.exitCode_, std::nullopt);
        endSignal_ = std::exchange(other.endSignal_, std::nullopt);
        stdin_ = std::move(other.stdin_);
        stdout_ = std::move(other.stdout_);
        stderr_ = std::move(other.stderr_);
        stderrBuffer_ = std::move(other.stderrBuffer_);
        groupLeader_ = std::exchange(other.groupLeader_, false);
    }
    return *this;
}

Process::~Process() { release(); }

void Process::release() noexcept {
    stdin_.reset();
    stdout_.reset();
    stderr_.reset();
    if (pid_ > 0 && !exitCode_) {
        // Not killed: the child keeps running, and is reaped when it ends (by the child watch, or
        // without one by a thread of its own), so that it leaves no zombie.
        reapChildWhenItEnds(pid_);
    }
    pid_ = -1;
    exitCode_.reset();
    endSignal_.reset();
    groupLeader_ = false;
}

bool Process::handToWatch(std::function<void(int exitCode)> onExit) {
    if (pid_ <= 0 || exitCode_) return false;
    if (!watchChild(pid_, std::move(onExit))) return false;
    stdin_.reset();
    stdout_.reset();
    stderr_.reset();
    pid_ = -1;
    groupLeader_ = false;
    return true;
}

int Process::wait() {
    if (exitCode_) return *exitCode_;
    if (pid_ <= 0) throwWin32("Cannot wait for a process that was not started", ERROR_INVALID_HANDLE);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
        if (errno != EINTR) throwErrno("Cannot wait for process " + std::to_string(pid_), errno);
    }
    exitCode_ = exitCodeFromStatus(status);
    if (WIFSIGNALED(status)) endSignal_ = WTERMSIG(status);
    return *exitCode_;
}

std::optional<int> Process::waitFor(std::chrono::milliseconds timeout) {
    if (exitCode_) return exitCode_;
    if (pid_ <= 0) throwWin32("Cannot wait for a process that was not started", ERROR_INVALID_HANDLE);
    // A pidfd turns the child's end into a descriptor event: no polling loop.
    bw::bm::utils::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
    if (pidfd) {
        pollfd p{pidfd.get(), POLLIN, 0};
        int rc;
        do {
            rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(timeout.count(), 0x7fffffff)));
        } while (rc < 0 && errno == EINTR);
    }
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        exitCode_ = exitCodeFromStatus(status);
        if (WIFSIGNALED(status)) endSignal_ = WTERMSIG(status);
        return exitCode_;
    }
    if (r < 0 && errno != EINTR) throwErrno("Cannot wait for process " + std::to_string(pid_), errno);
    return std::nullopt;
}

void Process::terminate(int signal) {
    if (pid_ > 0 && !exitCode_) ::kill(pid_, signal);
}

void Process::killGroup(int signal) {
    if (pid_ > 0 && groupLeader_) ::kill(-pid_, signal);
}

Process::BoundedOutput Process::readStdoutUntil(std::chrono::steady_clock::time_point deadline, std::size_t maxBytes) {
    BoundedOutput result;
    char buf[65536];
    while (stdout_) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.end = ReadEnd::Deadline;
            return result;
        }
        pollfd p{stdout_.get(), POLLIN, 0};
        // Rounded up so that the loop does not spin through the last millisecond.
        int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 0x7fffffff)));
        if (rc < 0) {
            if (errno == EINTR) continue;
            throwErrno("Cannot read the output of a process", errno);
        }
        if (rc == 0) continue;
        ssize_t got = ::read(stdout_.get(), buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throwErrno("Cannot read the output of a process", errno);
        if (got == 0) {
            stdout_.reset();
            break;
        }
        const auto n = static_cast<std::size_t>(got);
        if (result.data.size() + n > maxBytes) {
            result.data.append(buf, maxBytes - result.data.size());
            result.end = ReadEnd::TooLarge;
            return result;
        }
        result.data.append(buf, n);
    }
    result.end = ReadEnd::EndOfStream;
    return result;
}

void Process::closeStdin() noexcept { stdin_.reset(); }

std::string Process::readAllStdout() {
    std::string out;
    char buf[65536];
    while (stdout_ || stderr_) {
        pollfd fds[2];
        int n = 0;
        if (stdout_) fds[n++] = {stdout_.get(), POLLIN, 0};
        if (stderr_) fds[n++] = {stderr_.get(), POLLIN, 0};
        if (!stdout_) break;  // only stderr left: the caller reads it with readAllStderr
        if (::poll(fds, n, -1) < 0) {
            if (errno == EINTR) continue;
            throwErrno("Cannot read the output of a process", errno);
        }
        for (int i = 0; i < n; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) throwErrno("Cannot read the output of a process", errno);
            const bool fromStdout = fds[i].fd == stdout_.get();
            if (got == 0) {
                (fromStdout ? stdout_ : stderr_).reset();
                continue;
            }
            (fromStdout ? out : stderrBuffer_).append(buf, static_cast<std::size_t>(got));
        }
    }
    return out;
}

std::string Process::readAllStderr() {
    std::string out = std::move(stderrBuffer_);
    stderrBuffer_.clear();
    char buf[65536];
    while (stderr_) {
        ssize_t got = ::read(stderr_.get(), buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throwErrno("Cannot read the output of a process", errno);
        if (got == 0) {
            stderr_.reset();
            break;
        }
        out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
}

ProcessOutput runProcess(std::vector<std::string> argv, bool searchPath, bool joinStderr) {
    SpawnOptions o;
    o.argv = std::move(argv);
    o.searchPath = searchPath;
    o.stdinMode = StdioMode::Null;
    o.stdoutMode = StdioMode::Pipe;
    o.stderrToStdout = joinStderr;
    Process p = Process::spawn(o);
    ProcessOutput result;
    result.output = p.readAllStdout();
    result.exitCode = p.wait();
    return result;
}

}  // namespace bw::platform
