// Acting on files as another user on one thread, and who owns a named mutex.
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/FsIdentity.h"
#include "platform/MutexOwner.h"
#include "platform/Synch.h"
#include "support/ForeignUser.h"
#include "support/TestSupport.h"

namespace bw::platform {
namespace {

constexpr uid_t kOtherUid = 65534;

TEST(FsIdentity, FilesMadeInTheScopeBelongToTheUserAndOtherThreadsKeepTheirRights) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    const auto dir = bw::test::sandbox() / "shared";
    std::filesystem::create_directory(dir);
    ::chmod(bw::test::sandbox().c_str(), 0711);
    ::chmod(dir.c_str(), 01777);
    const auto privateDir = bw::test::sandbox() / "root-only";
    std::filesystem::create_directory(privateDir);
    ::chmod(privateDir.c_str(), 0700);
    // A thread started before the switch (threads inherit the identity of the thread that starts them).
    std::promise<void> go;
    auto other = std::async(std::launch::async, [&, ready = go.get_future()]() mutable {
        ready.wait();
        return std::ofstream(privateDir / "yes").is_open();
    });
    {
        ScopedFsIdentity as(kOtherUid, kOtherUid);
        std::ofstream(dir / "made") << "x";
        // Root's folder is closed to the user here...
        EXPECT_FALSE(std::ofstream(privateDir / "nope").is_open());
        // ...but not to the other thread, which keeps root's rights meanwhile.
        go.set_value();
        EXPECT_TRUE(other.get());
    }
    struct stat st {};
    ASSERT_EQ(::stat((dir / "made").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kOtherUid);
    EXPECT_EQ(st.st_gid, kOtherUid);
    // Restored: root's folder is open again on this thread.
    EXPECT_TRUE(std::ofstream(privateDir / "again").is_open());
    EXPECT_EQ(static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))), 0u);
}

TEST(FsIdentity, OnlyRootMaySwitch) {
    // As another user, any switch fails and leaves the thread as it was.
    auto child = bw::test::spawnChild("fs_identity_unprivileged");
    EXPECT_EQ(bw::test::waitChild(child), ::geteuid() == 0 ? 0 : 10);
}

BM_TEST_CHILD(fs_identity_unprivileged) {
    if (!bw::test::becomeUserKeepingDacOverride(kOtherUid)) return 10;
    // Dropping every capability: the switch to root must fail.
    if (::setuid(kOtherUid) != 0) return 11;
    try {
        ScopedFsIdentity as(0, 0);
        return 12;
    } catch (const std::system_error&) {}
    return static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) == kOtherUid ? 0 : 13;
}

TEST(NamedMutexOwner, TellsTheCreatorOfANamedMutexAndRefusesOthers) {
    HANDLE named = createMutex(nullptr, false, "Global\\bm.test.owner");
    ASSERT_NE(named, nullptr);
    uid_t owner = 12345;
    EXPECT_TRUE(getNamedMutexOwner(named, &owner));
    EXPECT_EQ(owner, ::geteuid());
    HANDLE unnamed = createMutex(nullptr, false, nullptr);
    EXPECT_FALSE(getNamedMutexOwner(unnamed, &owner));
    HANDLE event = createEvent(nullptr, false, false, nullptr);
    EXPECT_FALSE(getNamedMutexOwner(event, &owner));
    closeHandle(named);
    closeHandle(unnamed);
    closeHandle(event);
}

}  // namespace
}  // namespace bw::platform
