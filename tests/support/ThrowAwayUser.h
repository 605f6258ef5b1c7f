#pragma once
// Users and groups made for one test with useradd and groupadd and removed with userdel and
// groupdel when the object goes, also when the test fails; ones that a crashed test program left
// behind are removed by the next one that makes any. Only root may make them.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace bw::test {

class ThrowAwayGroup {
public:
    // Throws std::runtime_error when groupadd fails.
    ThrowAwayGroup();
    ~ThrowAwayGroup();
    ThrowAwayGroup(const ThrowAwayGroup&) = delete;
    ThrowAwayGroup& operator=(const ThrowAwayGroup&) = delete;

    const std::string& name() const noexcept { return name_; }
    gid_t gid() const noexcept { return gid_; }

private:
    std::string name_;
    gid_t gid_ = 0;
};

class ThrowAwayUser {
public:
    // Why no user can be made here; empty when one can.
    static std::string unavailableReason();

    // A user with a private group of its own and, as supplementary groups, `groups`. Its folders
    // (HOME, the XDG folders and the runtime folder) are made, owned by it, in a folder of its own
    // inside the test's sandbox, which it may pass through. Throws std::runtime_error.
    explicit ThrowAwayUser(const std::vector<std::string>& groups = {});
    ~ThrowAwayUser();
    ThrowAwayUser(const ThrowAwayUser&) = delete;
    ThrowAwayUser& operator=(const ThrowAwayUser&) = delete;

    const std::string& name() const noexcept { return name_; }
    uid_t uid() const noexcept { return uid_; }
    gid_t gid() const noexcept { return gid_; }
    // The folder holding the user's folders; its HOME is home() inside it.
    const std::filesystem::path& base() const noexcept { return base_; }
    std::filesystem::path home() const { return base_ / "home"; }

    // A copy of `program` that throw-away users can run: in a folder of the sandbox that they may
    // pass through and read, whatever the modes of the folders around the original (a checkout in
    // a 0700 home). Made once per sandbox and program; throws std::runtime_error naming what failed.
    static std::filesystem::path reachableCopy(const std::filesystem::path& program);

    // For a child process: takes the user's groups, gid and uid (no capability is left) and points
    // HOME, the XDG variables and BM_RUNTIME_DIR at the user's folders; BM_SYSTEM_ROOT stays, so
    // that the machine's folders are the test's. False when a step fails.
    static bool become(const std::string& name, const std::filesystem::path& base);

private:
    std::string name_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    std::filesystem::path base_;
};

}  // namespace bw::test

// Skips the test, saying why, where no throw-away user can be made.
#define BM_NEED_THROW_AWAY_USERS()                                                                  \
    do {                                                                                            \
        const std::string bmThrowAwayUsersMissing = ::bw::test::ThrowAwayUser::unavailableReason(); \
        if (!bmThrowAwayUsersMissing.empty()) GTEST_SKIP() << bmThrowAwayUsersMissing;              \
    } while (false)
