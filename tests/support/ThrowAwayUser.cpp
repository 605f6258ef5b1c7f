/*
 * Creates temporary system accounts for tests that run as root, prepares folders for them, and
 * lets a process turn into such a user. Names carry the pid of the test program, so each
 * constructor can first delete accounts whose maker has died. Destructors delete the account
 * again; a constructor that fails after creating one does so itself, since its destructor will not
 * run. One folder table serves both the constructor, which makes the folders, and become, which
 * points the environment at them.
 */
#include "support/ThrowAwayUser.h"

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <thread>

#include "support/TestSupport.h"

namespace bw::test {

namespace fs = std::filesystem;

namespace {

std::atomic<int> g_throwAwayCount{0};

// "bmt<pid>u<n>" and "bmt<pid>g<n>": the pid tells whether the test program that made it lives.
std::string throwAwayName(char kind) {
    return "bmt" + std::to_string(::getpid()) + kind + std::to_string(++g_throwAwayCount);
}

// Only names of our own pattern qualify, so other accounts are left alone. For "bmt123u1" signal 0
// merely asks whether process 123 exists: ESRCH means it is gone, while EPERM means it lives under
// another user.
bool throwAwayOwnerGone(const std::string& name) {
    static const std::regex pattern("^bmt([0-9]+)[ug][0-9]+$");
    std::smatch m;
    if (!std::regex_match(name, m, pattern)) return false;
    const pid_t pid = static_cast<pid_t>(std::stol(m[1]));
    return pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH;
}

// useradd and friends lock the account files; another test making a user at the same moment makes
// them fail for a while.
int runAccountTool(const std::vector<std::string>& argv) {
    int code = -1;
    // Pauses grow from 50 to 440 ms, about 9.8 seconds in all, before the last code is returned.
    // Any other code, success included, returns at once.
    for (int attempt = 0; attempt < 40; ++attempt) {
        code = runTool(argv);
        // 1: cannot lock or update the files; 10 (groupdel, userdel): the same.
        if (code != 1 && code != 10) return code;
        std::this_thread::sleep_for(std::chrono::milliseconds(50 + 10 * attempt));
    }
    return code;
}

std::vector<std::string> namesIn(const char* file) {
    std::vector<std::string> names;
    std::ifstream in(file);
    // "root:x:0:0" gives "root"; a line without a colon is taken whole, and a file that cannot be
    // opened gives no names.
    for (std::string line; std::getline(in, line);) names.push_back(line.substr(0, line.find(':')));
    return names;
}

// What a crashed test program left behind.
void removeLeftThrowAways() {
    // Users go before groups, because groupdel refuses a group that is still some user's primary
    // one. Names are read in full before the first deletion changes the file.
    for (const std::string& name : namesIn("/etc/passwd"))
        if (throwAwayOwnerGone(name)) runAccountTool({"/usr/sbin/userdel", "--force", name});
    for (const std::string& name : namesIn("/etc/group"))
        if (throwAwayOwnerGone(name)) runAccountTool({"/usr/sbin/groupdel", name});
}

// Only `p` itself changes hands; parents created on the way keep the owner they were made with.
void makeUserFolder(const fs::path& p, uid_t uid, gid_t gid) {
    fs::create_directories(p);
    if (::chown(p.c_str(), uid, gid) != 0 || ::chmod(p.c_str(), 0700) != 0)
        throw std::runtime_error("cannot give " + p.string() + " to the throw-away user");
}

// Environment variable and the folder below the user's base that it names. "home" comes before the
// folders inside it, so it is handed over by its own entry.
const char* const kUserFolders[][2] = {
    {"HOME", "home"},
    {"XDG_DATA_HOME", "home/.local/share"},
    {"XDG_CONFIG_HOME", "home/.config"},
    {"XDG_CACHE_HOME", "home/.cache"},
    {"XDG_STATE_HOME", "home/.local/state"},
    {"BM_RUNTIME_DIR", "run"},
};

}  // namespace

ThrowAwayGroup::ThrowAwayGroup() : name_(throwAwayName('g')) {
    removeLeftThrowAways();
    if (runAccountTool({"/usr/sbin/groupadd", name_}) != 0) throw std::runtime_error("groupadd " + name_ + " failed");
    const group* g = ::getgrnam(name_.c_str());
    if (!g) {
        runAccountTool({"/usr/sbin/groupdel", name_});
        throw std::runtime_error("the new group " + name_ + " cannot be found");
    }
    gid_ = g->gr_gid;
}

ThrowAwayGroup::~ThrowAwayGroup() { runAccountTool({"/usr/sbin/groupdel", name_}); }

// An empty text means that users can be made.
std::string ThrowAwayUser::unavailableReason() {
    if (::geteuid() != 0) return "needs root to make throw-away users (and to run the service as root)";
    for (const char* tool : {"/usr/sbin/useradd", "/usr/sbin/userdel", "/usr/sbin/groupadd"})
        if (::access(tool, X_OK) != 0) return std::string("needs ") + tool + " to make throw-away users";
    return {};
}

ThrowAwayUser::ThrowAwayUser(const std::vector<std::string>& groups) : name_(throwAwayName('u')) {
    removeLeftThrowAways();
    std::vector<std::string> argv{"/usr/sbin/useradd", "--no-create-home",  "--home-dir",  "/nonexistent",
                                  "--shell",           "/usr/sbin/nologin", "--user-group"};
    if (!groups.empty()) {
        std::string list;
        // Joins the names with commas and no leading one: "a" and "b" give "a,b".
        for (const auto& g : groups) list += (list.empty() ? "" : ",") + g;
        argv.insert(argv.end(), {"--groups", list});
    }
    argv.push_back(name_);
    if (runAccountTool(argv) != 0) throw std::runtime_error("useradd " + name_ + " failed");
    const passwd* pw = ::getpwnam(name_.c_str());
    if (!pw) {
        runAccountTool({"/usr/sbin/userdel", "--force", name_});
        throw std::runtime_error("the new user " + name_ + " cannot be found");
    }
    // Copied at once, since pw points to storage that a later account lookup may overwrite.
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    try {
        // The user passes through the sandbox to its own folders and to the machine's folders.
        ::chmod(sandbox().c_str(), 0711);
        base_ = sandbox() / name_;
        makeUserFolder(base_, uid_, gid_);
        for (const auto& folder : kUserFolders) makeUserFolder(base_ / folder[1], uid_, gid_);
    } catch (...) {
        runAccountTool({"/usr/sbin/userdel", "--force", name_});
        throw;
    }
}

// The account alone is removed here; its folders stay in the sandbox.
ThrowAwayUser::~ThrowAwayUser() { runAccountTool({"/usr/sbin/userdel", "--force", name_}); }

fs::path ThrowAwayUser::reachableCopy(const fs::path& program) {
    // The program's own folder may be closed to other users, so the copy goes where each step of
    // the path below the sandbox's parent can be passed.
    const fs::path folder = sandbox() / "programs-for-users";
    const fs::path copy = folder / program.filename();
    std::error_code ec;
    fs::create_directories(folder, ec);
    // The file name alone decides: a later call with the same name gets the copy already there,
    // and that is no error.
    if (!ec) fs::copy_file(program, copy, fs::copy_options::skip_existing, ec);
    if (ec || ::chmod(sandbox().c_str(), 0711) != 0 || ::chmod(folder.c_str(), 0755) != 0 ||
        ::chmod(copy.c_str(), 0755) != 0)
        throw std::runtime_error("cannot put a copy of " + program.string() + " where throw-away users reach it (" +
                                 folder.string() + "): " + (ec ? ec.message() : std::strerror(errno)));
    return copy;
}

// Changes the whole process for good, so call it in a child made for this. `base` is the folder
// that the constructor prepared for the user. On false the groups may have changed already, so the
// process should not carry on as if nothing had happened.
bool ThrowAwayUser::become(const std::string& name, const fs::path& base) {
    const passwd* pw = ::getpwnam(name.c_str());
    if (!pw) return false;
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    // The order matters: supplementary groups, then group, then user, because without root's user
    // id the groups can no longer be set.
    if (::initgroups(name.c_str(), gid) != 0) return false;
    // Real, effective and saved ids all change; a saved id of 0 would let the process become root
    // again.
    if (::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) return false;
    if (::geteuid() != uid || ::getegid() != gid) return false;
    for (const auto& folder : kUserFolders) ::setenv(folder[0], (base / folder[1]).c_str(), 1);
    return true;
}

}  // namespace bw::test
