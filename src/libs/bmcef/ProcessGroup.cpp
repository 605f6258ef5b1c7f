/*
 * Finds a group's processes by scanning /proc and ends them with rising force: a wait for the
 * leader, then signals while the scan still finds a live member, and last the reaping of the
 * leader.
 */
#include "bmcef/ProcessGroup.h"

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace bw::bmcef::detail {

namespace fs = std::filesystem;

std::vector<int> liveGroupMembers(int pgid) {
    std::vector<int> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        if (!std::getline(in, stat)) continue;  // it ended meanwhile
        // The command name in parentheses may itself hold spaces or ')', so the fields are read
        // after the last one: "7 (a) b) S 1 7" gives state S, parent 1, group 7.
        const auto paren = stat.rfind(')');
        if (paren == std::string::npos) continue;
        char state = 0;
        int ppid = 0, group = 0;
        if (std::sscanf(stat.c_str() + paren + 1, " %c %d %d", &state, &ppid, &group) != 3) continue;
        // A zombie stays listed until it is reaped; counting it would keep a group with an
        // unreaped leader from looking empty.
        if (group == pgid && state != 'Z' && state != 'X') out.push_back(std::stoi(name));
    }
    return out;
}

namespace {

// Bounded: the group's end cannot be waited for by a descriptor, so /proc is looked at again.
bool waitGroupEmpty(int pgid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (liveGroupMembers(pgid).empty()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

void endProcessGroup(bw::platform::Process& leader, int pgid, std::chrono::milliseconds grace) {
    if (leader.valid() && grace.count() > 0) leader.waitFor(grace);
    // A pgid of 0 must not reach kill, where it means the caller's own group.
    if (pgid > 0 && !liveGroupMembers(pgid).empty()) {
        ::kill(-pgid, SIGTERM);
        if (!waitGroupEmpty(pgid, std::chrono::seconds(3))) {
            ::kill(-pgid, SIGKILL);
            waitGroupEmpty(pgid, std::chrono::seconds(3));
        }
    }
    if (leader.valid()) leader.wait();
}

}  // namespace bw::bmcef::detail
