// bm-servicemanager: runs one service program and relays between it and the terminal.
//
//   bm-servicemanager [--systemd --socket PATH [--mode OCTAL]] -- PROGRAM [ARGS...]
//
// Commands on standard input, one a line: "stop", "interrogate", "control <code>", and in
// systemd mode "stop" only (it sends SIGTERM). Events on standard output, one a line:
//   STATUS state=<n> accepted=<n> exit=<n> specific=<n> checkpoint=<n> waithint=<n>
//   RESULT control=<n> code=<n>
//   REGISTER <name>
//   NOTIFY <assignments of one notify message, separated by spaces>      (systemd mode)
//   EXIT <exit code, or 128 + signal>
// The exit status of the manager is the service program's.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "cli/ToolUsage.h"

namespace {

// Flushes after the line because standard output is fully buffered when it is a pipe; a program
// reading the events would otherwise wait for them.
void emit(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

constexpr const char* kServiceManagerUsage =
    "Usage: bm-servicemanager [--systemd --socket PATH [--mode OCTAL]] -- PROGRAM [ARGS...]\n"
    "Runs one service program as the service manager (or, with --systemd, as systemd) would. Commands on\n"
    "standard input, one a line: stop, interrogate, control CODE. Events on standard output: REGISTER,\n"
    "STATUS, RESULT, NOTIFY and EXIT lines; see tools/README.md.\n";

// Gives a bound socket, or -1 with nothing left open. The type may carry flags such as
// SOCK_CLOEXEC.
int bindUnix(int type, const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must leave room for the terminating zero, which the zeroed address already holds:
    // with the 108 bytes of Linux, 107 characters fit and 108 are refused.
    if (path.size() >= sizeof addr.sun_path) return -1;
    std::memcpy(addr.sun_path, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, type, 0);
    if (fd < 0) return -1;
    ::unlink(path.c_str());
    // A socket file left from an earlier run would make this fail with "address in use", hence the
    // unlink before it.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Exit status 3 stays 3, and death by SIGTERM (15) becomes 143, as a shell reports it.
int exitCodeOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

// Sets up either a listening and a notify socket (systemd mode) or a socket pair, starts the
// program with its end, then relays in one poll loop until the program has ended and its last
// messages are read.
int main(int argc, char** argv) {
    bool systemd = false;
    std::string socketPath;
    // Applied with chmod after the bind, because the mode a bind gives the file is cut down by the
    // umask. The option is read as octal, so "660" means 0660.
    mode_t socketMode = 0666;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--") {
            // The break skips the loop's own increment, so i is moved here to the first word of
            // the program.
            ++i;
            break;
        }
        if (a == "--systemd") {
            systemd = true;
        } else if (a == "--socket" && i + 1 < argc) {
            socketPath = argv[++i];
        } else if (a == "--mode" && i + 1 < argc) {
            socketMode = static_cast<mode_t>(std::strtoul(argv[++i], nullptr, 8));
        } else if (a == "--help" || a == "-h") {
            return bw::tools::toolPrintHelp(kServiceManagerUsage);
        } else if (a == "--socket" || a == "--mode") {
            // Reached only when the option is the last word, since the branches above take it
            // whenever a value follows.
            return bw::tools::toolUsageError("bm-servicemanager", a + " needs a value", kServiceManagerUsage);
        } else {
            return bw::tools::toolUnknownOption("bm-servicemanager", a, kServiceManagerUsage);
        }
    }
    // Covers both a missing "--", where the loop ran to the end, and a "--" with nothing after it.
    if (i >= argc)
        return bw::tools::toolUsageError("bm-servicemanager", "no program to run after --", kServiceManagerUsage);
    if (systemd && socketPath.empty())
        return bw::tools::toolUsageError("bm-servicemanager", "--systemd needs --socket PATH", kServiceManagerUsage);
    // execv needs the list to end in a null pointer. It also does not search PATH, so the first
    // word must be a path to the program.
    std::vector<char*> program(argv + i, argv + argc);
    program.push_back(nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    int control[2] = {-1, -1};  // stand-in: our end, the service's end
    int listenFd = -1, notifyFd = -1;
    std::string notifyPath;
    if (systemd) {
        // Made without SOCK_CLOEXEC, unlike the notify socket below, because the program must
        // inherit it through exec.
        listenFd = bindUnix(SOCK_STREAM, socketPath);
        if (listenFd < 0 || ::chmod(socketPath.c_str(), socketMode) != 0 || ::listen(listenFd, 128) != 0) {
            std::perror("bm-servicemanager: listening socket");
            return 1;
        }
        // mkdtemp writes the final name into this array, so it cannot be a string literal.
        char dir[] = "/tmp/bm-notify-XXXXXX";
        if (!::mkdtemp(dir)) return 1;
        notifyPath = std::string(dir) + "/notify";
        // Being a datagram socket, it keeps message borders: one recv gives one notify message.
        notifyFd = bindUnix(SOCK_DGRAM | SOCK_CLOEXEC, notifyPath);
        if (notifyFd < 0) return 1;
    } else if (::socketpair(AF_UNIX, SOCK_STREAM, 0, control) != 0) {
        std::perror("bm-servicemanager: socketpair");
        return 1;
    }
    ::fcntl(control[0], F_SETFD, FD_CLOEXEC);

    const pid_t child = ::fork();
    if (child < 0) return 1;
    if (child == 0) {
        if (systemd) {
            // As systemd does: the socket is descriptor 3 and LISTEN_PID names this very process.
            if (listenFd != 3) {
                ::dup2(listenFd, 3);
                ::close(listenFd);
            }
            ::fcntl(3, F_SETFD, 0);
            ::setenv("LISTEN_FDS", "1", 1);
            ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
            ::setenv("NOTIFY_SOCKET", notifyPath.c_str(), 1);
            ::unsetenv("BM_SERVICE_MANAGER_FD");
        } else {
            ::setenv("BM_SERVICE_MANAGER_FD", std::to_string(control[1]).c_str(), 1);
            ::unsetenv("NOTIFY_SOCKET");
            ::unsetenv("LISTEN_PID");
        }
        ::execv(program[0], program.data());
        // Reached only if execv failed. 127 is the shell's code for a command not found, and _exit
        // keeps the child from flushing stdio buffers copied from the parent.
        std::perror("bm-servicemanager: exec");
        ::_exit(127);
    }
    // While the manager held this copy, control[0] would never report the end of the stream after
    // the service closed its own.
    if (control[1] >= 0) ::close(control[1]);
    // The descriptor becomes readable when the child ends, which lets poll wait for the end
    // together with the input.
    const int childFd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));

    unsigned long seq = 0;
    // Lets a RESULT line, which names only the sequence number, be reported with its control code.
    // Entries stay after use, so a second result for the same number is still resolved.
    std::map<unsigned long, unsigned long> sent;  // seq -> control code
    std::string fromService, fromStdin;
    bool stdinOpen = true, serviceOpen = !systemd;
    int status = 0;
    for (;;) {
        // Notify messages sent just before the end are read before the end is taken.
        pollfd fds[3] = {{stdinOpen ? 0 : -1, POLLIN, 0},
                         {systemd ? notifyFd : (serviceOpen ? control[0] : -1), POLLIN, 0},
                         {childFd, POLLIN, 0}};
        // Entries with descriptor -1 are skipped by poll. After EINTR the revents are zero, so the
        // pass does nothing and the loop polls again.
        if (::poll(fds, 3, -1) < 0 && errno != EINTR) break;
        // The end waits as long as there is input to read. In control mode the closed socket
        // itself counts as readable: one pass reads 0 and clears serviceOpen, and the next pass,
        // with that entry at -1, ends the loop.
        if (fds[2].revents && !(fds[1].revents & POLLIN)) {
            ::waitpid(child, &status, 0);
            break;
        }
        if (fds[0].revents) {
            char buf[256];
            const ssize_t n = ::read(0, buf, sizeof buf);
            if (n <= 0) {
                // The end of standard input does not stop the service; the manager only takes no
                // more commands. A last line without a newline is not carried out.
                stdinOpen = false;
            } else {
                fromStdin.append(buf, static_cast<std::size_t>(n));
            }
            std::size_t eol;
            // One read may hold several commands or part of one, so whole lines are cut off and
            // the rest waits for the next read.
            while ((eol = fromStdin.find('\n')) != std::string::npos) {
                const std::string cmd = fromStdin.substr(0, eol);
                fromStdin.erase(0, eol + 1);
                unsigned long code = 0;
                if (cmd == "stop") {
                    code = 1;
                } else if (cmd == "interrogate") {
                    code = 4;
                } else if (std::sscanf(cmd.c_str(), "control %lu", &code) != 1) {
                    emit("ERROR unknown command");
                    continue;
                }
                if (systemd) {
                    // The test is on the code, so "control 1" acts like "stop" here. Other codes
                    // are dropped without an event.
                    if (code == 1) ::kill(child, SIGTERM);
                    continue;
                }
                // Numbers start at 1. If the third command is "interrogate", the service gets
                // "CONTROL 3 4", and its "RESULT 3 0" is printed as "RESULT control=4 code=0".
                sent[++seq] = code;
                const std::string line = "CONTROL " + std::to_string(seq) + " " + std::to_string(code) + "\n";
                (void)::send(control[0], line.data(), line.size(), MSG_NOSIGNAL);
            }
        }
        if (fds[1].revents) {
            char buf[1024];
            if (systemd) {
                // Reads at most 1023 bytes; a datagram socket discards the rest of a longer
                // message.
                const ssize_t n = ::recv(notifyFd, buf, sizeof buf - 1, 0);
                if (n > 0) {
                    std::string msg(buf, static_cast<std::size_t>(n));
                    // Keeps an event on one line: "READY=1\nSTATUS=up" becomes "NOTIFY READY=1
                    // STATUS=up".
                    for (auto& c : msg)
                        if (c == '\n') c = ' ';
                    emit("NOTIFY " + msg);
                }
                continue;
            }
            const ssize_t n = ::recv(control[0], buf, sizeof buf, 0);
            if (n <= 0) {
                // The service has closed its end or the read failed. The entry leaves the poll,
                // which would otherwise report it at once on every pass, and the loop goes on
                // until the child ends.
                serviceOpen = false;
                continue;
            }
            fromService.append(buf, static_cast<std::size_t>(n));
            std::size_t eol;
            while ((eol = fromService.find('\n')) != std::string::npos) {
                const std::string line = fromService.substr(0, eol);
                fromService.erase(0, eol + 1);
                unsigned long v[6];
                unsigned long s = 0, r = 0;
                // Needs all six numbers. A line that fits none of the three forms below is dropped
                // without an event.
                if (std::sscanf(line.c_str(), "STATUS %lu %lu %lu %lu %lu %lu", &v[0], &v[1], &v[2], &v[3], &v[4],
                                &v[5]) == 6) {
                    emit("STATUS state=" + std::to_string(v[0]) + " accepted=" + std::to_string(v[1]) +
                         " exit=" + std::to_string(v[2]) + " specific=" + std::to_string(v[3]) +
                         " checkpoint=" + std::to_string(v[4]) + " waithint=" + std::to_string(v[5]));
                } else if (std::sscanf(line.c_str(), "RESULT %lu %lu", &s, &r) == 2) {
                    // A number that was never sent is printed as control=0, the value the map
                    // creates for it.
                    emit("RESULT control=" + std::to_string(sent[s]) + " code=" + std::to_string(r));
                } else if (line.rfind("REGISTER ", 0) == 0) {
                    emit(line);
                }
            }
        }
    }
    // The notify socket goes before its directory, because rmdir removes only an empty one.
    if (systemd) {
        ::unlink(notifyPath.c_str());
        ::rmdir(notifyPath.substr(0, notifyPath.rfind('/')).c_str());
        ::close(listenFd);
        ::unlink(socketPath.c_str());  // as systemd does when the socket unit stops
    }
    const int code = exitCodeOf(status);
    // The last event, printed after the files are removed, so a reader that sees it finds the
    // socket path gone.
    emit("EXIT " + std::to_string(code));
    return code;
}
