#pragma once
// Helpers shared by every test program: the per-test sandbox, waiting on conditions, and
// child processes that run a named function of the test program itself.
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace bw::test {

// The temporary folder that TestMain made for this test process. HOME, XDG_*, BM_SYSTEM_ROOT and
// BM_RUNTIME_DIR point inside it.
const std::filesystem::path& sandbox();

// A fresh empty folder inside the sandbox.
std::filesystem::path makeTempDir(const std::string& hint = "tmp");

void writeFile(const std::filesystem::path& p, const std::string& content);
std::string readFile(const std::filesystem::path& p);
// Whether process `pid` exists and is not a zombie waiting for its reaper.
bool isAlive(int pid);

// `folder` moves aside (to its name + ".real") and a link to `target` takes its place, as a user
// who owns its parent could do at any moment; swapLinkBack puts the folder back.
void swapFolderForLink(const std::filesystem::path& folder, const std::filesystem::path& target);
void swapLinkBack(const std::filesystem::path& folder);

// Polls `condition` until it holds or `timeout` passes; the time-out is only reached on failure.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Child processes running a function registered with BM_TEST_CHILD in the same test program.
using ChildMain = int (*)(const std::vector<std::string>& args);
int registerChild(const char* name, ChildMain fn);

struct ChildProcess {
    int pid = -1;
};

// Starts this test program as a child that runs the registered function `name` with `args`
// (posix_spawn of /proc/self/exe; no shell).
ChildProcess spawnChild(const std::string& name, const std::vector<std::string>& args = {});

// Waits for the child and returns its exit code, or 128 + signal number when a signal ended it.
int waitChild(const ChildProcess& child);

// Runs `body` in a grandchild that is the first process of a new pid namespace, where only it hands
// out process and thread ids, so that setNextPid can make an id that was used come again. Call it
// from a single-threaded process (a BM_TEST_CHILD); returns body's exit code, or kNoPidNamespace
// when no pid namespace can be made (not root).
inline constexpr int kNoPidNamespace = 77;
int runInNewPidNamespace(const std::function<int()>& body);
// In such a namespace: the next process or thread made gets `pid` when that one is free.
bool setNextPid(long pid);

// Runs a system tool (argv[0] looked up in PATH, no shell) in a UTF-8 locale and waits for it;
// returns its exit code (128 + signal when a signal ended it, -1 when it could not start) and
// fills `out` with its standard output.
int runTool(const std::vector<std::string>& args, std::string* out = nullptr, const std::filesystem::path& cwd = {});

// Starts a child of this test program (posix_spawn, as any program the code under test starts)
// and returns how many of its descriptors refer to `file`: a descriptor that lacks close-on-exec
// shows up here.
int descriptorsInheritedTo(const std::filesystem::path& file);

// Path of the running test program.
std::filesystem::path selfExe();

// The processes running `program` that carry this test's HOME (the sandbox): programs the code
// under test started, found so that none outlives the test.
std::vector<int> processesOfProgram(const std::filesystem::path& program);

// The text of the exception `f` throws, or "no failure".
template <typename F>
std::string failureOf(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no failure";
}

}  // namespace bw::test

#define BM_TEST_CHILD_CONCAT2(a, b) a##b
#define BM_TEST_CHILD_CONCAT(a, b) BM_TEST_CHILD_CONCAT2(a, b)
// Defines a function that a test can run in a child process with bw::test::spawnChild("name").
#define BM_TEST_CHILD(name)                                              \
    static int bmTestChild_##name(const std::vector<std::string>& args); \
    static const int BM_TEST_CHILD_CONCAT(bmTestChildReg_, name) =       \
        ::bw::test::registerChild(#name, &bmTestChild_##name);           \
    static int bmTestChild_##name([[maybe_unused]] const std::vector<std::string>& args)
