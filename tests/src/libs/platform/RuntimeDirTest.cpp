/*
 * Checks where the runtime folders are placed and which ones are refused. The tests steer the
 * location through environment variables, then change mode, owner or kind of the folder behind the
 * library's back and ask again. A refusal arrives as a Win32Error, which a helper turns into a
 * plain code for comparison. Environment and folders outlast a single test, so changes to them are
 * undone before the next use.
 */
#include "platform/RuntimeDir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Win32Error.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;

namespace bw::platform {
namespace {

// Uses `lstat`, so a link would be measured itself and not its target. The mask drops the file
// type but keeps the sticky and set-id bits: 040700 becomes 0700.
mode_t runtimeDirMode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

// Points BM_RUNTIME_DIR elsewhere for one test and restores it.
struct RuntimeDirOverride {
    // Initialised before the constructor body runs, so it holds the old value. BM_RUNTIME_DIR must
    // already be set, since a string cannot be built from a null pointer.
    std::string saved = std::getenv("BM_RUNTIME_DIR");
    explicit RuntimeDirOverride(const fs::path& p) { ::setenv("BM_RUNTIME_DIR", p.c_str(), 1); }
    ~RuntimeDirOverride() { ::setenv("BM_RUNTIME_DIR", saved.c_str(), 1); }
};

// Returns the code of a Win32Error, or ERROR_SUCCESS when `f` returns normally. Other exceptions
// pass through and fail the test.
DWORD runtimeDirFailure(const std::function<void()>& f) {
    try {
        f();
    } catch (const Win32Error& e) {
        return e.code();
    }
    return ERROR_SUCCESS;
}

TEST(RuntimeDir, CreatedPrivateAndCheckedAtEveryUse) {
    auto dir = bw::test::makeTempDir("rt") / "nested/runtime";
    RuntimeDirOverride o(dir);
    ::umask(022);
    // Neither "nested" nor "runtime" exists yet, so the call has to create both. With this umask a
    // default mkdir would give 0755; 0700 must come from the library.
    EXPECT_EQ(runtimeDir(), dir);
    EXPECT_EQ(runtimeDirMode(dir), 0700u);

    // What counts is write access for group or others, that is mode & 022: 0750 gives 0 and
    // passes, 0770 gives 020 and is refused. The sticky bit does not excuse 01777.
    struct Case {
        const char* what;
        mode_t mode;
        bool refused;
    } cases[] = {
        {"private", 0700, false},       {"group readable", 0750, false},        {"group writable", 0770, true},
        {"world writable", 0707, true}, {"world writable sticky", 01777, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
        // The same folder was accepted before, so a refusal here shows that the check is repeated
        // on each call.
        EXPECT_EQ(runtimeDirFailure([] { runtimeDir(); }), c.refused ? ERROR_ACCESS_DENIED : ERROR_SUCCESS);
    }
    ::chmod(dir.c_str(), 0700);
}

TEST(RuntimeDir, RefusesLinksAndForeignOwners) {
    auto base = bw::test::makeTempDir("rt");
    fs::create_directory(base / "real");
    ::chmod((base / "real").c_str(), 0700);
    // The target is private and has the right owner, which leaves the link itself as the only
    // reason to refuse.
    fs::create_directory_symlink(base / "real", base / "link");
    {
        RuntimeDirOverride o(base / "link");
        EXPECT_EQ(runtimeDirFailure([] { runtimeDir(); }), ERROR_ACCESS_DENIED);
    }
    if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
    fs::create_directory(base / "foreign");
    ::chmod((base / "foreign").c_str(), 0700);
    // The mode is already 0700, so only the owner can cause the refusal.
    ASSERT_EQ(::chown((base / "foreign").c_str(), 65534, 65534), 0);
    RuntimeDirOverride o(base / "foreign");
    EXPECT_EQ(runtimeDirFailure([] { runtimeDir(); }), ERROR_ACCESS_DENIED);
}

TEST(RuntimeDir, FallsBackToXdgRuntimeDir) {
    auto xdg = bw::test::makeTempDir("xdg");
    std::string saved = std::getenv("BM_RUNTIME_DIR");
    ::unsetenv("BM_RUNTIME_DIR");
    ::setenv("XDG_RUNTIME_DIR", xdg.c_str(), 1);
    auto dir = runtimeDir();
    ::unsetenv("XDG_RUNTIME_DIR");
    ::setenv("BM_RUNTIME_DIR", saved.c_str(), 1);
    EXPECT_EQ(dir, xdg / "brindle-manager");
    EXPECT_EQ(runtimeDirMode(dir), 0700u);
}

// The machine folder holds the service's endpoint and one folder per user: nobody but its owner
// may write it (one left shared by an earlier version is closed by its owner).
TEST(RuntimeDir, MachineNamespaceIsClosedAndHoldsAFolderPerUser) {
    auto dir = machineNamespaceDir();
    EXPECT_EQ(dir, bw::test::sandbox() / "sys/run/brindle-manager");
    EXPECT_EQ(runtimeDirMode(dir), 0755u);
    // Unlike the runtime folder above, a machine folder with a too open mode is repaired when the
    // caller owns it: the next call puts 0755 back.
    ASSERT_EQ(::chmod(dir.c_str(), 01777), 0);
    EXPECT_EQ(machineNamespaceDir(), dir);
    EXPECT_EQ(runtimeDirMode(dir), 0755u);

    const auto mine = userObjectDir(::geteuid(), ::getegid());
    EXPECT_EQ(mine, dir / std::to_string(::geteuid()));
    EXPECT_EQ(runtimeDirMode(mine), 0700u);
    // The per-user folder is not repaired but refused, so the mode has to be restored by hand
    // afterwards.
    ASSERT_EQ(::chmod(mine.c_str(), 0770), 0);
    EXPECT_EQ(runtimeDirFailure([] { userObjectDir(::geteuid(), ::getegid()); }), ERROR_ACCESS_DENIED);
    ::chmod(mine.c_str(), 0700);
    // A link in place of a user's folder is refused, not followed.
    const uid_t other = ::geteuid() + 1;
    std::filesystem::create_directory_symlink(mine, dir / std::to_string(other));
    EXPECT_EQ(runtimeDirFailure([&] { userObjectDir(other, other); }), ERROR_ACCESS_DENIED);
    // The link must go before the next call, which needs this name free to create a real folder.
    std::filesystem::remove(dir / std::to_string(other));
    if (::geteuid() == 0) {
        // Root makes another user's folder, and gives it to that user.
        const auto made = userObjectDir(other, other);
        struct stat st {};
        ASSERT_EQ(::lstat(made.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, other);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        // A machine folder of another user is not used at all.
        ASSERT_EQ(::chown(dir.c_str(), other, other), 0);
        EXPECT_EQ(runtimeDirFailure([] { machineNamespaceDir(); }), ERROR_ACCESS_DENIED);
        // Root takes the folder back, because the machine folder is shared by whatever runs later
        // in this sandbox.
        ASSERT_EQ(::chown(dir.c_str(), 0, 0), 0);
    } else {
        // Another user's folder is made by root only.
        EXPECT_EQ(runtimeDirFailure([&] { userObjectDir(other, other); }), ERROR_PATH_NOT_FOUND);
    }

    // The prefix has to be the same on each call, so that names built from it match, and has no
    // slash, so it fits in a single path component.
    auto prefix = runtimeNamePrefix();
    EXPECT_EQ(prefix.rfind("bm-", 0), 0u);
    EXPECT_EQ(prefix.find('/'), std::string::npos);
    EXPECT_EQ(prefix, runtimeNamePrefix());
}

}  // namespace
}  // namespace bw::platform
