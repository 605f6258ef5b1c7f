/*
 * Gives tests their file, process and waiting helpers. Child functions enter a name table during
 * static initialisation; spawnChild starts this same program again with the name on its command
 * line, and waitChild turns the end of a process into one number. Tools, descriptor counts and pid
 * namespaces build on that same wait. Temporary folders, tool output included, lie under the
 * sandbox path, which has to be set before they are asked for.
 */
#include "support/TestSupport.h"

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

extern char** environ;

namespace bw::test {

namespace detail {
std::filesystem::path& sandboxStorage() {
    static std::filesystem::path p;
    return p;
}
// Built on first use, because registrations in other source files may run before this file's own
// statics are initialised.
std::map<std::string, ChildMain>& children() {
    static std::map<std::string, ChildMain> m;
    return m;
}
}  // namespace detail

const std::filesystem::path& sandbox() { return detail::sandboxStorage(); }

std::filesystem::path makeTempDir(const std::string& hint) {
    static std::mutex m;
    static int counter = 0;
    std::lock_guard lock(m);
    for (;;) {
        auto p = sandbox() / "t" / (hint + "-" + std::to_string(++counter));
        std::error_code ec;
        std::filesystem::create_directories(p.parent_path(), ec);
        // False without an error means that the name is taken, so the loop tries the next number.
        // A parent that could not be made shows up as an error here.
        if (std::filesystem::create_directory(p, ec)) return p;
        if (ec) throw std::runtime_error("cannot create " + p.string() + ": " + ec.message());
    }
}

void writeFile(const std::filesystem::path& p, const std::string& content) {
    if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + p.string());
    out << content;
}

void swapFolderForLink(const std::filesystem::path& folder, const std::filesystem::path& target) {
    // The rename comes first because the link needs the folder's name to be free.
    std::filesystem::rename(folder, folder.string() + ".real");
    std::filesystem::create_directory_symlink(target, folder);
}

void swapLinkBack(const std::filesystem::path& folder) {
    // Removes the link itself, not the folder it points to; only then is the name free for the
    // real one.
    std::filesystem::remove(folder);
    std::filesystem::rename(folder.string() + ".real", folder);
}

std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + p.string());
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool isAlive(int pid) {
    std::string stat;
    try {
        stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    } catch (const std::runtime_error&) {
        return false;
    }
    // The program name stands in parentheses and may hold spaces or ")" itself, so the last ")" is
    // the one that counts. In "42 (my prog) Z 1" it is at index 11 and the state at 13.
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The condition is tested before the clock, so it runs at least once even with a zero timeout, and
// once more after the last sleep. Pauses double from 100 microseconds until they reach 12.8 ms, so
// the wait can overrun the deadline by about one pause.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    auto pause = std::chrono::microseconds(100);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(pause);
        if (pause < std::chrono::milliseconds(10)) pause *= 2;
    }
    return true;
}

// The result is of no interest: it lets BM_TEST_CHILD call this as the initialiser of a static,
// before main. A name registered twice keeps the later function.
int registerChild(const char* name, ChildMain fn) {
    detail::children()[name] = fn;
    return 0;
}

int runTool(const std::vector<std::string>& args, std::string* out, const std::filesystem::path& cwd) {
    // Output goes to a file rather than a pipe, so a tool that prints much cannot block while we
    // only wait for its end. Standard error stays the caller's.
    const std::filesystem::path outFile = makeTempDir("tool") / "out";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string_view v(*e);
        // The inherited locale is dropped so that the LC_ALL added below is the only one in the
        // list.
        if (v.rfind("LC_", 0) != 0 && v.rfind("LANG=", 0) != 0) env.emplace_back(v);
    }
    env.emplace_back("LC_ALL=C.UTF-8");
    // The pointers reach into the strings of env, which must not grow any more: a reallocation
    // could move them.
    std::vector<char*> envp, argv;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argsCopy = args;
    for (auto& a : argsCopy) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // When the tool could not be started, `out` is left untouched.
    if (rc != 0) return -1;
    const int code = waitChild(ChildProcess{pid});
    if (out) *out = readFile(outFile);
    return code;
}

std::filesystem::path selfExe() { return std::filesystem::read_symlink("/proc/self/exe"); }

namespace {
// Exits with the number of this process's descriptors that refer to args[0].
int countDescriptorsTo(const std::vector<std::string>& args) {
    int n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        // Compares link text, so args[0] has to be the absolute path with its links resolved. A
        // link that cannot be read gives an empty path and does not count.
        if (std::filesystem::read_symlink(e.path(), ec) == std::filesystem::path(args.at(0))) ++n;
    }
    return n;
}
// The child is this same program, so its own static initialisation registers the name again before
// main looks it up.
const int countDescriptorsToRegistered = registerChild("bm_count_descriptors_to", &countDescriptorsTo);
}  // namespace

int descriptorsInheritedTo(const std::filesystem::path& file) {
    (void)countDescriptorsToRegistered;
    return waitChild(spawnChild("bm_count_descriptors_to", {file.string()}));
}

ChildProcess spawnChild(const std::string& name, const std::vector<std::string>& args) {
    // The flag has to be argv[1], where main looks for it; the function receives what follows. The
    // environment is passed on, and with it the sandbox.
    std::vector<std::string> argv{selfExe().string(), "--bm-test-child=" + name};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, raw[0], nullptr, nullptr, raw.data(), environ);
    // posix_spawn returns the error number itself, hence rc and not errno.
    if (rc != 0) throw std::runtime_error(std::string("posix_spawn failed: ") + std::strerror(rc));
    return ChildProcess{pid};
}

std::vector<int> processesOfProgram(const std::filesystem::path& program) {
    const char* homeValue = ::getenv("HOME");
    const std::string home = std::string("HOME=") + (homeValue ? homeValue : "");
    std::vector<int> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code ec;
        // A process that has ended meanwhile, or whose link may not be read, yields an empty path
        // and is passed over.
        if (std::filesystem::read_symlink(entry.path() / "exe", ec) != program) continue;
        std::ifstream in(entry.path() / "environ", std::ios::binary);
        std::string variable;
        // Entries in environ end with a NUL. The whole entry is compared, so a HOME that merely
        // starts with ours does not match.
        while (std::getline(in, variable, '\0'))
            if (variable == home) {
                found.push_back(std::stoi(name));
                break;
            }
    }
    return found;
}

int runInNewPidNamespace(const std::function<int()>& body) {
    // The process that leaves its pid namespace for its children can make no child of its own once
    // that namespace's first process ended (the leak check at exit makes one): a child of ours does.
    const pid_t outer = ::fork();
    if (outer < 0) return kNoPidNamespace;
    if (outer == 0) {
        // unshare moves only later children into the new namespace, not the caller, so a second
        // fork is needed to get its first process. _Exit keeps the forked copies from running the
        // parent's exit handlers.
        if (::unshare(CLONE_NEWPID) != 0) std::_Exit(kNoPidNamespace);
        const pid_t first = ::fork();
        if (first < 0) std::_Exit(kNoPidNamespace);
        if (first == 0) {
            int code = 1;
            try {
                code = body();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "runInNewPidNamespace: %s\n", e.what());
            }
            // _Exit does not flush the stdio buffers, so what the body printed would be lost
            // without this.
            std::fflush(nullptr);
            std::_Exit(code);
        }
        // Passes the result up one level: a body that exits with 3 gives 3, one killed by signal 9
        // gives 137.
        std::_Exit(waitChild(ChildProcess{first}));
    }
    return waitChild(ChildProcess{outer});
}

bool setNextPid(long pid) {
    std::ofstream out("/proc/sys/kernel/ns_last_pid");
    // The kernel keeps the last id given out and goes on from the next: writing 41 makes 42 the
    // next candidate. The flush forces the write now, so that a refusal shows in the stream's
    // state.
    out << pid - 1;
    out.flush();
    return static_cast<bool>(out);
}

int waitChild(const ChildProcess& child) {
    int status = 0;
    // A signal may interrupt the wait, which is then simply repeated. Success reaps the child, so
    // wait only once for each.
    while (waitpid(child.pid, &status, 0) < 0) {
        if (errno != EINTR) throw std::runtime_error("waitpid failed");
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace bw::test
