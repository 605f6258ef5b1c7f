#pragma once
// The end-to-end harness: the built programs laid out in a program folder of the test's sandbox,
// every process the test starts in one process group of its own, output in files, bounded waits,
// and a teardown that kills the group and whatever the run left elsewhere (the browser's own
// group, the deployment service's session). When the test failed, the run's outputs and logs are
// kept under build/test-artifacts/e2e/<test name>.
//
//     E2EHarness run;
//     auto& core = run.start("core", {run.program("BrindleManager")}, {{"DISPLAY", ":5"}});
//     ASSERT_EQ(run.waitExit(core, std::chrono::seconds(60)), 0);
#include <sys/types.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace bw::test {

struct E2EProcess {
    std::string name;
    pid_t pid = -1;
    std::filesystem::path out;  // standard output
    std::filesystem::path err;  // standard error
    std::optional<int> code;    // once reaped: the exit status, or 128 + signal
};

class E2EHarness {
public:
    // Lays out the programs: BrindleManager, BrindleManagerUI and bm_cef_helper side by side (as
    // installed), the deployment service registered as the user's local server, the stand-ins.
    E2EHarness();
    // Kills the group and every leftover of the run, reaps, and keeps the artifacts on failure.
    ~E2EHarness();
    E2EHarness(const E2EHarness&) = delete;
    E2EHarness& operator=(const E2EHarness&) = delete;

    // The run's folder (outputs, stand-in files) and the program folder inside it.
    const std::filesystem::path& dir() const noexcept { return dir_; }
    std::filesystem::path program(const std::string& name) const { return dir_ / "programs" / name; }

    // Starts `argv` in the run's process group (the first start makes the group) with this
    // process's environment changed by `env` (an empty value removes the variable); standard
    // input is /dev/null, output goes to <dir>/<name>.out and .err. Throws when it cannot start.
    E2EProcess& start(const std::string& name, const std::vector<std::string>& argv,
                      const std::map<std::string, std::optional<std::string>>& env = {});
    // The exit code once the process ended within `timeout`, else nullopt (it keeps running).
    std::optional<int> waitExit(E2EProcess& process, std::chrono::milliseconds timeout);

    // Processes of this run that are still alive (not zombies), as "pid name": members of the
    // group but its leader, programs from the program folder, and processes whose command line names the
    // sandbox (the browser's, which runs in a group of its own).
    std::vector<std::string> leftovers() const;

    // The run's log files: everything under the log group folder and the run's folder.
    std::vector<std::filesystem::path> logFiles() const;

private:
    void killEverything() noexcept;
    void keepArtifacts() const noexcept;

    std::filesystem::path dir_;
    pid_t group_ = 0;
    E2EProcess* anchor_ = nullptr;      // the group's leader
    std::deque<E2EProcess> processes_;  // stable addresses
};

// The first line of a JSON-lines file for which `match` holds, once it is there (nullopt at the
// time-out). Torn last lines are skipped.
std::optional<nlohmann::json> waitForJsonLine(const std::filesystem::path& file,
                                              const std::function<bool(const nlohmann::json&)>& match,
                                              std::chrono::milliseconds timeout);
// Every whole line of a JSON-lines file that parses.
std::vector<nlohmann::json> readJsonLines(const std::filesystem::path& file);

}  // namespace bw::test
