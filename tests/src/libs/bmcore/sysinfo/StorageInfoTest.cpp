#include "bmcore/sysinfo/StorageInfo.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <cstdlib>
#include <set>
#include <sstream>

#include "support/TestSupport.h"

namespace fs = boost::filesystem;
using bw::bm::sysinfo::StorageInfo;

namespace {

// Mount points under a folder that exists on no machine, so that resolving links changes nothing.
// The second "/bmx/media/-x" sorts before "/bmx/media/" by name; it must still win for its files.
const char* kTable =
    "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "23 22 0:5 / /proc rw,nosuid shared:2 - proc proc rw\n"
    "30 22 8:2 / /bmx/mnt rw shared:3 - ext4 /dev/sdb1 rw\n"
    "31 30 8:3 / /bmx/mnt/data rw shared:4 - xfs /dev/sdc1 rw\n"
    "32 30 8:4 / /bmx/mnt/my\\040disk rw shared:5 - vfat /dev/sdd1 rw\n"
    "33 22 8:5 / /bmx/media rw - ext4 /dev/sde1 rw\n"
    "34 33 8:6 / /bmx/media/-x rw - ext4 /dev/sdf1 rw\n"
    "35 22 8:7 /sub /bmx/tab\\011and\\134slash rw - ext4 /dev/sdg1 rw\n"
    "36 31 8:8 / /bmx/mnt/data rw - xfs /dev/sdh1 rw\n"  // stacked over the same point
    "malformed line\n";

StorageInfo loaded(const std::string& table, const fs::path& systemFolder) {
    StorageInfo info;
    std::istringstream in(table);
    info.load(in, systemFolder);
    return info;
}

std::string failureText(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const fs::filesystem_error& e) {
        return e.what();
    }
    return "no error";
}

}  // namespace

TEST(StorageInfoTest, PicksTheMostSpecificMountFromAnInjectedTable) {
    StorageInfo info = loaded(kTable, "/bmx/mnt/data/sys");

    std::vector<std::string> order;
    for (const auto& m : info.mounts) order.push_back(m->path.string());
    EXPECT_EQ(order.size(), 8u) << "the stacked mount counts once and the malformed line not at all";
    EXPECT_EQ(order.back(), "/");

    struct Case {
        const char* path;
        const char* mount;
    } cases[] = {
        {"/bmx/mnt/data/x.txt", "/bmx/mnt/data/"},
        {"/bmx/mnt/other.txt", "/bmx/mnt/"},
        {"/bmx/mnt/data", "/bmx/mnt/data/"},
        {"/bmx/mnt/database/x", "/bmx/mnt/"},
        {"/bmx/mnt/my disk/a b.txt", "/bmx/mnt/my disk/"},
        {"/bmx/media/-x/f", "/bmx/media/-x/"},
        {"/bmx/media/f", "/bmx/media/"},
        {"/bmx/tab\tand\\slash/f", "/bmx/tab\tand\\slash/"},
        {"/bmx/mnt/data/../other.txt", "/bmx/mnt/"},
        {"/etc/hostname", "/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto mount = info.mountFor(c.path);
        ASSERT_TRUE(mount);
        EXPECT_EQ(mount->path.string(), c.mount);
        EXPECT_TRUE(mount->is_listed);
        EXPECT_EQ(mount->is_system_volume, std::string(c.mount) == "/bmx/mnt/data/");
    }
    EXPECT_TRUE(info.extra_mounts.empty());
}

TEST(StorageInfoTest, MakesAMountForARootTheTableDidNotList) {
    StorageInfo info = loaded("40 1 8:1 / /bmx/only rw - ext4 /dev/sda1 rw\n", "/bmx/only/sys");
    ASSERT_EQ(info.mounts.size(), 1u);
    EXPECT_TRUE(info.mounts[0]->is_system_volume);

    auto made = info.mountFor("/bmy/q/x");
    EXPECT_EQ(made->path.string(), "/");
    EXPECT_FALSE(made->is_listed);
    EXPECT_FALSE(made->is_system_volume);
    EXPECT_EQ(info.mountFor("/bmy/other"), made) << "asking again gives the same mount";
    EXPECT_EQ(info.extra_mounts.size(), 1u);
    EXPECT_EQ(info.mountFor("/bmx/only/f")->path.string(), "/bmx/only/");
}

TEST(StorageInfoTest, FailuresCarryTheirTexts) {
    StorageInfo info = loaded(kTable, "/");
    EXPECT_NE(failureText([&] { info.mountFor(""); }).find("Unable to determine mount for path."), std::string::npos);
    EXPECT_NE(failureText([] { loaded("garbage\n\n", "/"); }).find("Unable to load storage mounts."),
              std::string::npos);

    // A reload forgets the mounts made on demand.
    info.mountFor("/x");
    std::istringstream again("40 1 8:1 / /bmx/only rw - ext4 /dev/sda1 rw\n");
    info.load(again, "/");
    EXPECT_TRUE(info.extra_mounts.empty());
    EXPECT_EQ(info.mounts.size(), 1u);
}

TEST(StorageInfoTest, RealMountTableGivesTheMountOfEachPath) {
    StorageInfo info;
    info.load();
    ASSERT_FALSE(info.mounts.empty());

    const fs::path file = fs::path(bw::test::makeTempDir("mounts").string()) / "f.txt";
    bw::test::writeFile(file.string(), "x");
    auto mount = info.mountFor(file);
    struct stat a {
    }, b{};
    ASSERT_EQ(::stat(mount->path.c_str(), &a), 0);
    ASSERT_EQ(::stat(file.c_str(), &b), 0);
    EXPECT_EQ(a.st_dev, b.st_dev) << mount->path;

    // The one system volume is the mount that holds the system root.
    int systemVolumes = 0;
    for (const auto& m : info.mounts) systemVolumes += m->is_system_volume ? 1 : 0;
    EXPECT_EQ(systemVolumes, 1);
    EXPECT_TRUE(info.mountFor(std::getenv("BM_SYSTEM_ROOT"))->is_system_volume);

    // A link into another mount leads to that mount.
    const fs::path link = fs::path(bw::test::makeTempDir("links").string()) / "proc";
    fs::create_symlink("/proc/self", link);
    EXPECT_EQ(info.mountFor(link / "status")->path.string(), "/proc/");
    // A link itself is an entry of its folder, and moving it never leaves the folder's mount.
    const fs::path fileLink = link.parent_path() / "status";
    fs::create_symlink("/proc/self/status", fileLink);
    const std::string folderMount = info.mountFor(link.parent_path())->path.string();
    EXPECT_NE(folderMount, "/proc/");
    EXPECT_EQ(info.mountFor(fileLink)->path.string(), folderMount);
    EXPECT_EQ(info.mountFor(link)->path.string(), folderMount);
}

namespace {
constexpr int kCannotMount = 77;
}

// In a mount namespace of its own: a volume whose mount point holds a space, with another volume
// mounted inside it. Exit code 0 when every lookup gave the expected mount.
BM_TEST_CHILD(privateMounts) {
    const fs::path outer = fs::path(args.at(0)) / "vol with space";
    const fs::path inner = outer / "inner";
    fs::create_directories(outer);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("bmtest", outer.c_str(), "tmpfs", 0, nullptr) != 0)
        return kCannotMount;
    fs::create_directories(inner);
    if (::mount("bmtest", inner.c_str(), "tmpfs", 0, nullptr) != 0) return kCannotMount;

    StorageInfo info;
    info.load();
    int failures = 0;
    auto expect = [&](const fs::path& path, const fs::path& mount) {
        const auto m = info.mountFor(path);
        if (m->path.string() != mount.string() + "/" || !m->is_listed || m->is_system_volume) {
            std::fprintf(stderr, "%s lies on %s\n", path.c_str(), m->path.c_str());
            ++failures;
        }
    };
    expect(outer / "file.txt", outer);
    expect(outer / "sub" / "deeper" / "f", outer);
    expect(inner / "f", inner);
    expect(inner, inner);
    return failures;
}

TEST(StorageInfoTest, RealTableWithEscapedSpacesAndNestedMounts) {
    const auto dir = bw::test::makeTempDir("realmounts");
    const int code = bw::test::waitChild(bw::test::spawnChild("privateMounts", {dir.string()}));
    if (code == kCannotMount) GTEST_SKIP() << "this machine lets no test process mount a file system";
    EXPECT_EQ(code, 0);
}
