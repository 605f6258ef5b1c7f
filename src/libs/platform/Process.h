#pragma once
// Processes: starting programs, enumerating running ones, and file identity.
//
// Keeps: CreateProcessW's "start a program with arguments" and its handle that outlives the child;
// process enumeration with image path and parent (Toolhelp), and "same file" tests by identity.
// Differs: a program is started with posix_spawn and an argv vector, never through a shell, so no
// argument can change what runs; a child gets its standard streams and the descriptors handed to it
// (`extraFds`) and nothing else, whether or not they were opened close-on-exec. Dropping a Process
// that still runs does not kill it (as closing a Windows process handle), but the one child watch
// (a thread of its own over pidfds, stopped and joined at exit) reaps it so that no zombie stays. Exit codes are the
// exit status, or 128 + signal number. Enumeration reads /proc; processes that end while it runs are skipped.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/UniqueFd.h"

namespace bw::platform {

int currentProcessId() noexcept;
long currentThreadId() noexcept;  // the kernel thread id (unique machine-wide while it lives)
// A number of the calling thread that no other thread of this process ever gets, unlike its id,
// which the system hands out again once the thread ended. Never 0.
std::uint64_t currentThreadSerial() noexcept;

// Reaps the child `pid` of this process when it ends, then calls `onExit` (when given) with its
// exit code on the watch's thread. One thread watches every such child through its pidfd and reaps
// it by that pidfd, never by the pid (which a new process may have taken once another waiter reaped
// the child: no exit is then reported). It is stopped and joined at exit, and children still running
// then are left to the init process. Should the watch itself fail, every child it watched gets
// `onExit(-1)`, unreaped, and the watch stops. False when the child cannot be watched (not a child,
// already reaped, or the watch has stopped).
bool watchChild(int pid, std::function<void(int exitCode)> onExit = {});
// Reaps the child `pid` of this process when it ends, without a report: through the watch, else
// (the watch cannot take it) at once when it has ended, or by a thread of its own that waits for it
// (common/OwnedThreads.h; the exit waits for that thread a bounded time). Nothing when `pid` is
// not an unreaped child; once the exit began, only an ended child is reaped.
void reapChildWhenItEnds(int pid) noexcept;
// For tests: the watch's next wait fails with `error`, as a broken wait would.
void failChildWatchWaitForTests(int error);

struct ProcessInfo {
    int pid = 0;
    int parentPid = 0;
    std::string name;                 // executable file name (from the image path, else "comm")
    std::filesystem::path imagePath;  // empty when it cannot be read (another user's process)
};

// Every process of the machine that could be examined, by ascending pid.
std::vector<ProcessInfo> enumerateProcesses();

// The running executable's path of `pid`; nullopt when it cannot be read.
std::optional<std::filesystem::path> processImagePath(int pid);
// The parent's pid; nullopt when the process does not exist.
std::optional<int> parentProcessId(int pid);
// The executable path of this process.
std::filesystem::path currentExecutablePath();

// A file's identity: device and inode, the same for every hard link and path spelling.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};
// Identity of the file at `path` (links followed); nullopt when it does not exist.
std::optional<FileIdentity> fileIdentity(const std::filesystem::path& path);
bool sameFile(const std::filesystem::path& a, const std::filesystem::path& b);

enum class StdioMode { Inherit, Null, Pipe };

struct SpawnOptions {
    // argv[0] is the program: an absolute or relative path, or a bare name looked up in PATH when
    // `searchPath` is set. The rest are the arguments, passed exactly as given.
    std::vector<std::string> argv;
    bool searchPath = false;
    std::optional<std::filesystem::path> workingDirectory;
    // Variables to set (or, with an empty optional, to remove) on top of this process's environment.
    std::map<std::string, std::optional<std::string>> environment;
    StdioMode stdinMode = StdioMode::Inherit;
    StdioMode stdoutMode = StdioMode::Inherit;
    StdioMode stderrMode = StdioMode::Inherit;
    bool stderrToStdout = false;  // stderr joins stdout's destination
    // Descriptors of this process handed to the child under the given numbers (ours -> child's),
    // applied after the standard streams; ours stay open here.
    std::vector<std::pair<int, int>> extraFds;
    // The child leads a new process group (group id = its pid), so that the group can be signalled.
    bool newProcessGroup = false;
    // The child leads a new session (setsid), apart from this process's terminal and group.
    bool newSession = false;
};

class Process {
public:
    // Starts the program. Throws Win32Error (ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ...).
    static Process spawn(const SpawnOptions& options);

    Process() = default;
    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process();

    int pid() const noexcept { return pid_; }
    bool valid() const noexcept { return pid_ > 0; }

    // Waits for the end; returns the exit code (128 + signal for a signal). Repeated calls return
    // the same code.
    int wait();
    // The exit code when the child has ended within `timeout`, else nullopt.
    std::optional<int> waitFor(std::chrono::milliseconds timeout);
    // The signal that ended the child, once a wait has seen its end; nullopt for an exit (an exit
    // code above 128 is no signal).
    std::optional<int> endSignal() const noexcept { return endSignal_; }
    // Sends SIGTERM (or `signal`) when still running.
    void terminate(int signal = 15);

    // Descriptors of the pipes (-1 when not piped). Owned by this object.
    int stdinFd() const noexcept { return stdin_.get(); }
    int stdoutFd() const noexcept { return stdout_.get(); }
    int stderrFd() const noexcept { return stderr_.get(); }
    void closeStdin() noexcept;
    // Reads the piped stdout to its end (stderr too when piped, interleaving avoided by reading both).
    std::string readAllStdout();
    std::string readAllStderr();

    // Reads the piped stdout until its end, `deadline` or more than `maxBytes` bytes, whichever
    // comes first; what was read is kept (at most `maxBytes`). Stdout stays open unless it ended.
    enum class ReadEnd { EndOfStream, Deadline, TooLarge };
    struct BoundedOutput {
        std::string data;
        ReadEnd end = ReadEnd::EndOfStream;
    };
    BoundedOutput readStdoutUntil(std::chrono::steady_clock::time_point deadline, std::size_t maxBytes);
    // Sends `signal` (default SIGKILL) to the child's whole process group; only for a child started
    // with `newProcessGroup`, also after the leader itself has ended.
    void killGroup(int signal = 9);
    // Hands the running child to the child watch (watchChild), which calls `onExit` at its end, and
    // lets go of it: true, and this object is empty. False, and nothing changed, when it has ended
    // already or the watch cannot take it.
    bool handToWatch(std::function<void(int exitCode)> onExit);

private:
    void release() noexcept;
    int pid_ = -1;
    std::optional<int> exitCode_;
    std::optional<int> endSignal_;
    bw::bm::utils::UniqueFd stdin_;
    bw::bm::utils::UniqueFd stdout_;
    bw::bm::utils::UniqueFd stderr_;
    std::string stderrBuffer_;  // stderr read while draining stdout
    bool groupLeader_ = false;
};

// Runs the program to its end and returns its exit code and standard output (stderr joined when
// `joinStderr`). Throws like Process::spawn.
struct ProcessOutput {
    int exitCode = 0;
    std::string output;
};
ProcessOutput runProcess(std::vector<std::string> argv, bool searchPath = true, bool joinStderr = false);

}  // namespace bw::platform
