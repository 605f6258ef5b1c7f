/*
 * Runs the built programs for a test inside a temporary folder and ends whatever they leave
 * behind. The constructor lays out the programs, registers the deployment service and starts a
 * sleeping process, whose pid becomes the process group that later starts join. leftovers searches
 * /proc for the run's processes, and the teardown kills from that list after killing the group. A
 * process's code field is set when it is reaped, and from then on its pid must not be waited for
 * or signalled. The JSON-lines functions at the end read files from the start on each call and
 * keep no state.
 */
#include "E2EHarness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "RealDeploymentService.h"
#include "bmcore/config/Configuration.h"
#include "deployment2/Interfaces.h"
#include "platform/Registry.h"
#include "platform/com/Guid.h"
#include "support/TestSupport.h"

extern char** environ;

namespace bw::test {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The programs of a run, as an installation lays them out (the UI beside the core program, the
// browser's helper beside the UI), and the stand-ins the run points at.
const std::pair<const char*, const char*> kE2EPrograms[] = {
    {"BrindleManager", BM_E2E_CORE_PROGRAM},      {"BrindleManagerUI", BM_E2E_UI_PROGRAM},
    {"bm_cef_helper", BM_E2E_HELPER_PROGRAM},     {"BWDeployment2", BM_E2E_DEPLOYMENT_PROGRAM},
    {"bm-webstandin", BM_E2E_WEBSTANDIN_PROGRAM}, {"bm-file-dialog-standin", BM_E2E_DIALOG_STANDIN_PROGRAM},
};

// A hard link avoids copying and keeps the program's path inside the run's folder, which leftovers
// compares with /proc/<pid>/exe; a symbolic link would show the built file's path there. The copy
// serves when linking fails, as it does across file systems.
void e2ePlaceProgram(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::create_hard_link(from, to, ec);
    if (ec) fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

// Gives an empty string when the file cannot be opened, as happens when the process ends after it
// was listed.
std::string e2eProcFile(int pid, const char* name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct E2EProcStat {
    char state = '?';
    int pgid = 0;
};

std::optional<E2EProcStat> e2eProcStat(int pid) {
    const std::string stat = e2eProcFile(pid, "stat");
    // The program name stands in parentheses and may itself hold spaces or parentheses, so fields
    // are counted from the last one. For "812 (my) app) S 1 700" the rest is "S 1 700": state S,
    // parent 1, group 700.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(stat.substr(close + 2));
    E2EProcStat s;
    int parent = 0;
    rest >> s.state >> parent >> s.pgid;
    if (!rest) return std::nullopt;
    return s;
}

std::vector<int> e2eAllPids() {
    std::vector<int> pids;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) pids.push_back(std::stoi(name));
    }
    return pids;
}

// The name becomes a folder name, so the slash of a parameterized test is replaced: Suite.Case/0
// gives Suite.Case_0.
std::string e2eTestName() {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    if (info == nullptr) return "run";
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    for (char& c : name)
        if (c == '/') c = '_';
    return name;
}

// With no current test the answer is true, so the artifacts are kept. Only failures recorded up to
// this moment count.
bool e2eTestFailed() {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    return info == nullptr || info->result()->Failed();
}

fs::path e2eLogGroupFolder() { return bw::bm::Configuration::createDefault()->getPath("log.group-folder"); }

}  // namespace

// The sleeping process must be the first start, because start takes the group from the first pid
// it gets.
E2EHarness::E2EHarness() : dir_(makeTempDir("e2e")) {
    fs::create_directories(dir_ / "programs");
    for (const auto& [name, built] : kE2EPrograms) e2ePlaceProgram(built, program(name));
    registerDeploymentService(program("BWDeployment2"));
    // The group's leader holds the group for the whole run, so that a later start can still join
    // it after the earlier ones ended.
    anchor_ = &start("group-leader", {"/bin/sleep", "100000"});
}

// Killing comes first so that the output files no longer change while they are copied.
E2EHarness::~E2EHarness() {
    killEverything();
    if (e2eTestFailed()) keepArtifacts();
}

// The name also names the output files, so a second start with the same name truncates the first
// one's output. The returned reference stays valid through later starts, as a deque does not move
// its elements on push_back.
E2EProcess& E2EHarness::start(const std::string& name, const std::vector<std::string>& argv,
                              const std::map<std::string, std::optional<std::string>>& env) {
    E2EProcess process;
    process.name = name;
    process.out = dir_ / (name + ".out");
    process.err = dir_ / (name + ".err");

    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        // Variables named in env are left out here and added below only if they have a value, so
        // no name appears twice and nullopt removes one.
        if (!env.count(entry.substr(0, entry.find('=')))) environment.push_back(entry);
    }
    for (const auto& [key, value] : env)
        if (value) environment.push_back(key + "=" + *value);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, process.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, process.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, group_);  // 0: the first process leads a new group
    // posix_spawn takes non-const pointers, hence the copy. rawArgs and rawEnv only point into
    // args and environment, which must stay unchanged until the call returns.
    std::vector<std::string> args = argv;
    std::vector<char*> rawArgs;
    for (auto& a : args) rawArgs.push_back(a.data());
    rawArgs.push_back(nullptr);
    std::vector<char*> rawEnv;
    for (auto& e : environment) rawEnv.push_back(e.data());
    rawEnv.push_back(nullptr);
    // argv[0] must be a path, since this call does not search PATH. The error number is the return
    // value, not errno.
    const int rc = posix_spawn(&process.pid, rawArgs[0], &actions, &attributes, rawArgs.data(), rawEnv.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + argv.at(0) + ": " + std::strerror(rc));
    // A group id of 0 made the child lead a group numbered by its own pid.
    if (group_ == 0) group_ = process.pid;
    processes_.push_back(std::move(process));
    return processes_.back();
}

// A process that was already reaped returns its stored code without another waitpid. An end by
// signal is reported as 128 plus its number, so SIGKILL gives 137. Even a zero timeout checks
// once.
std::optional<int> E2EHarness::waitExit(E2EProcess& process, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!process.code) {
        int status = 0;
        const pid_t r = ::waitpid(process.pid, &status, WNOHANG);
        if (r == process.pid) {
            process.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (r < 0 && errno != EINTR) break;
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(20ms);
    }
    return process.code;
}

// Works in two passes, because a process may be listed before the one that marks its group as the
// run's. If 900 in group 905 comes before 905, and only 905 runs from the program folder, the
// first pass notes the group and the second reports both.
std::vector<std::string> E2EHarness::leftovers() const {
    const std::string programs = (dir_ / "programs").string() + "/";
    const std::string sandboxPath = sandbox().string() + "/";
    struct Seen {
        int pid;
        int pgid;
        std::string what;
        bool ours;
    };
    std::vector<Seen> seen;
    std::set<int> groups;
    if (group_ > 0) groups.insert(group_);
    for (const int pid : e2eAllPids()) {
        if (pid == ::getpid() || (anchor_ != nullptr && pid == anchor_->pid)) continue;
        const auto stat = e2eProcStat(pid);
        if (!stat || stat->state == 'Z' || stat->state == 'X') continue;
        std::error_code ec;
        // The link cannot be read for some processes, such as those of other users; exe is then
        // empty and the command line is reported instead.
        const std::string exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
        std::string commandLine = e2eProcFile(pid, "cmdline");
        std::replace(commandLine.begin(), commandLine.end(), '\0', ' ');
        // Both paths end in a slash, so a sibling folder whose name merely begins the same way
        // does not match.
        const bool ours = exe.rfind(programs, 0) == 0 || commandLine.find(sandboxPath) != std::string::npos;
        // The group of such a process is the run's too (the browser's children need not name the
        // sandbox), unless it is the test program's own group.
        if (ours && stat->pgid != ::getpgrp()) groups.insert(stat->pgid);
        seen.push_back({pid, stat->pgid, exe.empty() ? commandLine : exe, ours});
    }
    std::vector<std::string> found;
    for (const auto& s : seen)
        if (s.ours || groups.count(s.pgid)) found.push_back(std::to_string(s.pid) + " " + s.what);
    return found;
}

// A root that is missing or fails during the walk ends its own listing without an exception; files
// found so far are kept.
std::vector<fs::path> E2EHarness::logFiles() const {
    std::vector<fs::path> files;
    for (const fs::path& root : {e2eLogGroupFolder(), dir_}) {
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            if (it->path() == dir_ / "programs")
                it.disable_recursion_pending();
            else if (it->is_regular_file())
                files.push_back(it->path());
        }
    }
    return files;
}

void E2EHarness::killEverything() noexcept {
    try {
        if (anchor_ != nullptr && !anchor_->code) ::kill(anchor_->pid, SIGKILL);
        // A negative pid addresses the whole group.
        if (group_ > 0) ::kill(-group_, SIGKILL);
        // The browser's group and the service's session are apart from ours: end them by pid.
        for (int round = 0; round < 3; ++round) {
            // The list is taken anew in each round, because processes can start between a listing
            // and its signals. Killed children of this program are zombies until reaped below, and
            // leftovers does not count those.
            const auto left = leftovers();
            if (left.empty()) break;
            // Entries begin with the pid, and stoi stops at the space after it.
            for (const auto& entry : left) ::kill(std::stoi(entry), SIGKILL);
            std::this_thread::sleep_for(100ms);
        }
        // Reaping comes last: until then the pids of the started processes, and with them the
        // group's number, cannot be given to others. This wait has no time limit and relies on the
        // signals above.
        for (auto& process : processes_) {
            if (process.code) continue;
            int status = 0;
            if (::waitpid(process.pid, &status, 0) == process.pid)
                process.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
    } catch (...) {}
}

void E2EHarness::keepArtifacts() const noexcept {
    try {
        const fs::path target = fs::path(BM_TEST_ARTIFACTS_DIR) / "e2e" / e2eTestName();
        // Removes what an earlier failure of the same test left, so that files of two runs do not
        // mix.
        fs::remove_all(target);
        fs::create_directories(target);
        const auto options = fs::copy_options::recursive | fs::copy_options::overwrite_existing;
        for (const auto& entry : fs::directory_iterator(dir_))
            if (entry.path().filename() != "programs")
                fs::copy(entry.path(), target / entry.path().filename(), options);
        std::error_code ec;
        // These copies report into ec, so a missing log folder does not stop the rest from being
        // kept.
        fs::copy(e2eLogGroupFolder(), target / "logs", options, ec);
        for (const auto& entry : fs::directory_iterator(std::getenv("HOME"), ec))
            if (entry.is_regular_file()) fs::copy(entry.path(), target / entry.path().filename(), options, ec);
        std::fprintf(stderr, "e2e artifacts kept in %s\n", target.c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "e2e artifacts could not be kept: %s\n", e.what());
    }
}

// A missing file gives an empty list. A line that does not parse is dropped from this result only;
// a later call sees it once it is complete.
std::vector<nlohmann::json> readJsonLines(const fs::path& file) {
    std::vector<nlohmann::json> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        auto parsed = nlohmann::json::parse(line, nullptr, false);
        if (!parsed.is_discarded()) lines.push_back(std::move(parsed));
    }
    return lines;
}

// Earlier lines are offered to match again on each attempt, so match must not count or remember
// what it has seen.
std::optional<nlohmann::json> waitForJsonLine(const fs::path& file,
                                              const std::function<bool(const nlohmann::json&)>& match,
                                              std::chrono::milliseconds timeout) {
    std::optional<nlohmann::json> found;
    waitFor(
        [&] {
            for (auto& line : readJsonLines(file))
                if (match(line)) {
                    found = std::move(line);
                    return true;
                }
            return false;
        },
        timeout);
    return found;
}

}  // namespace bw::test
