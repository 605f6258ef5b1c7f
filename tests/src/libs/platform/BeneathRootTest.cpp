// Resolution beneath an opened folder, with openat2 and with the element walk that stands in for it
// on older kernels: refused texts, links at every element, and folders swapped for links between
// one operation and the next.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/BeneathRoot.h"
#include "support/TestSupport.h"
#include "support/TreeSnapshot.h"

namespace {

namespace fs = std::filesystem;
using bw::platform::BeneathRoot;
using bw::platform::UniqueFd;

// Both resolvers must satisfy the same expectations: each test body runs once with the parameter
// false and once with it true, and no expected errno depends on GetParam(). An expectation added
// here therefore has to hold for openat2 and for the element walk alike.
class BeneathRootResolution : public testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        // Chosen before BeneathRoot::open, so that opening the root already happens under the
        // resolver being tested.
        bw::platform::setBeneathWalkOnlyForTests(GetParam());
        base = bw::test::makeTempDir("beneath");
        root = base / "root";
        outside = base / "outside";
        fs::create_directories(root / "app" / "sub");
        fs::create_directories(outside / "sub");
        bw::test::writeFile(root / "app" / "sub" / "file.txt", "inside");
        bw::test::writeFile(outside / "secret.txt", "outside");
        bw::test::writeFile(outside / "sub" / "file.txt", "outside sub");
        ASSERT_EQ(BeneathRoot::open(root, beneath), 0);
        // Taken last, once the outside files are written, so that the setup's own writes do not
        // count as changes. If the ASSERT above fails, SetUp returns before this line and the
        // comparison in TearDown fails as well.
        outsideBefore = bw::test::snapshot(outside);
    }
    void TearDown() override {
        // The switch is not part of the fixture object and would outlive it, so it is put back for
        // whichever test runs next.
        bw::platform::setBeneathWalkOnlyForTests(false);
        // Nothing any operation did reached the folder the links point to.
        EXPECT_EQ(bw::test::snapshot(outside), outsideBefore);
    }

    fs::path base, root, outside;
    BeneathRoot beneath;
    bw::test::Tree outsideBefore;
};

TEST_P(BeneathRootResolution, RefusedTextsChangeNothing) {
    // The length is passed because the literal alone would end at the NUL and give the valid text
    // "app/a". With 7, the string keeps the NUL and the "b" behind it.
    const std::string nul("app/a\0b", 7);
    for (const std::string& text :
         {nul, std::string("/etc/passwd"), std::string("app/../../outside/secret.txt"), std::string("app/./sub"),
          std::string("app//sub"), std::string("app/sub/"), std::string("."), std::string("..")}) {
        SCOPED_TRACE(text);
        std::vector<std::string> elements;
        EXPECT_EQ(BeneathRoot::split(text, elements), EINVAL);
        EXPECT_EQ(beneath.makeFolder(fs::path(text), 0755), EINVAL);
        EXPECT_EQ(beneath.removeFile(fs::path(text)), EINVAL);
        UniqueFd fd;
        EXPECT_EQ(beneath.open(fs::path(text), O_WRONLY | O_CREAT, 0644, fd), EINVAL);
    }
    std::vector<std::string> elements;
    // Two dots are refused only as a whole element; "..b" merely begins with them and is an
    // ordinary name.
    EXPECT_EQ(BeneathRoot::split("a/..b/c.d", elements), 0);
    EXPECT_EQ(elements, (std::vector<std::string>{"a", "..b", "c.d"}));
    // Had the first text been cut at its NUL, makeFolder or the creating open would have left
    // "app/a" behind.
    EXPECT_FALSE(fs::exists(root / "app" / "a"));
}

TEST_P(BeneathRootResolution, ALinkAtAnyElementIsRefusedAndItsTargetUntouched) {
    fs::create_symlink(outside / "secret.txt", root / "app" / "leaf");
    bw::test::swapFolderForLink(root / "app" / "sub", outside);
    struct stat st {};
    UniqueFd fd;
    std::string name;
    // Through the link: every operation fails with ELOOP.
    EXPECT_EQ(beneath.status("app/sub/file.txt", st), ELOOP);
    EXPECT_EQ(beneath.open("app/sub/file.txt", O_RDONLY, 0, fd), ELOOP);
    // Following the link would create new.txt in the outside folder, which the snapshot in
    // TearDown would show.
    EXPECT_EQ(beneath.open("app/sub/new.txt", O_WRONLY | O_CREAT | O_EXCL, 0644, fd), ELOOP);
    EXPECT_EQ(beneath.makeFolder("app/sub/made", 0755), ELOOP);
    EXPECT_EQ(beneath.removeFile("app/sub/file.txt"), ELOOP);
    EXPECT_EQ(beneath.removeFolder("app/sub/sub"), ELOOP);
    EXPECT_EQ(beneath.rename("app/sub/file.txt", beneath, "app/taken.txt", true), ELOOP);
    // The link is the last element of the source but a middle element of the destination, so the
    // destination alone is reason enough for ELOOP.
    EXPECT_EQ(beneath.rename("app/sub", beneath, "app/sub/into", false), ELOOP);
    EXPECT_EQ(beneath.openFolder("app/sub", fd), ELOOP);
    EXPECT_EQ(beneath.openParent("app/sub/x", fd, name), ELOOP);
    // At the last element: the link itself, never its target.
    EXPECT_EQ(beneath.open("app/leaf", O_RDONLY, 0, fd), ELOOP);
    // On Linux, O_PATH with O_NOFOLLOW succeeds on a link and yields a descriptor for the link
    // itself, so that flag alone would not produce this ELOOP.
    EXPECT_EQ(beneath.open("app/leaf", O_PATH, 0, fd), ELOOP);
    EXPECT_EQ(beneath.open("app/leaf", O_WRONLY | O_TRUNC, 0, fd), ELOOP);
    ASSERT_EQ(beneath.status("app/leaf", st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(beneath.removeFile("app/leaf"), 0);
    // symlink_status looks at the entry itself. Plain fs::exists(path) would follow the link and
    // answer for secret.txt instead.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "app" / "leaf")));
    // The root's own path may hold links: it is the caller's to trust.
    fs::create_directory_symlink(root, base / "root-link");
    // Links are followed on the way to the root, while elements below it stay subject to the
    // refusals above.
    BeneathRoot viaLink;
    ASSERT_EQ(BeneathRoot::open(base / "root-link", viaLink), 0);
    EXPECT_EQ(viaLink.status("app", st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_P(BeneathRootResolution, OperationsInsideActOnTheEntriesThemselves) {
    UniqueFd file;
    ASSERT_EQ(beneath.makeFolder("app/new", 0700), 0);
    // An existing folder is reported, not taken as success, so callers that accept one must handle
    // EEXIST themselves.
    EXPECT_EQ(beneath.makeFolder("app/new", 0700), EEXIST);
    ASSERT_EQ(beneath.open("app/new/a.txt", O_WRONLY | O_CREAT | O_EXCL, 0600, file), 0);
    ASSERT_EQ(::write(file.get(), "bytes", 5), 5);
    EXPECT_EQ(bw::platform::setModeOf(file.get(), 0640), 0);
    file.reset();
    EXPECT_EQ(beneath.open("app/new/a.txt", O_WRONLY | O_CREAT | O_EXCL, 0600, file), EEXIST);
    UniqueFd path;
    // fchmod and fchown fail with EBADF on an O_PATH descriptor, so setModeOf and setOwnerOf must
    // reach the folder some other way. The mode of a.txt above goes through an ordinary
    // descriptor.
    ASSERT_EQ(beneath.open("app/new", O_PATH | O_DIRECTORY, 0, path), 0);
    EXPECT_EQ(bw::platform::setModeOf(path.get(), 0751), 0);
    // Setting the owner it already has lets this pass without root.
    EXPECT_EQ(bw::platform::setOwnerOf(path.get(), ::geteuid(), ::getegid()), 0);
    struct stat st {};
    ASSERT_EQ(beneath.status("app/new", st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0751u);
    ASSERT_EQ(beneath.status("app/new/a.txt", st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // The empty path stands for the root itself, whereas "." is refused with EINVAL.
    EXPECT_EQ(beneath.status("", st), 0);
    EXPECT_EQ(beneath.status("app/missing/x", st), ENOENT);
    EXPECT_EQ(beneath.status("app/sub/file.txt/x", st), ENOTDIR);

    // The last argument decides what happens to an existing target: true keeps it and returns
    // EEXIST, false replaces it. So file.txt still reads "inside" after this call and "bytes"
    // after the rename that passes false.
    EXPECT_EQ(beneath.rename("app/new/a.txt", beneath, "app/sub/file.txt", true), EEXIST);
    EXPECT_EQ(bw::test::readFile(root / "app" / "sub" / "file.txt"), "inside");
    EXPECT_EQ(beneath.rename("app/new/a.txt", beneath, "app/b.txt", true), 0);
    EXPECT_EQ(beneath.rename("app/b.txt", beneath, "app/sub/file.txt", false), 0);
    EXPECT_EQ(bw::test::readFile(root / "app" / "sub" / "file.txt"), "bytes");
    EXPECT_EQ(beneath.removeFolder("app/sub"), ENOTEMPTY);
    EXPECT_EQ(beneath.removeFile("app/sub/file.txt"), 0);
    EXPECT_EQ(beneath.removeFolder("app/sub"), 0);
    EXPECT_EQ(beneath.removeFolder("app/new"), 0);
    // Everything made above has been moved or removed by now, which leaves "app" as the only
    // entry.
    EXPECT_EQ(bw::test::snapshot(root), (bw::test::Tree{{"app", "d"}}));

    // Between two roots, the second opened elsewhere.
    BeneathRoot other;
    fs::create_directories(base / "other");
    ASSERT_EQ(BeneathRoot::open(base / "other", other), 0);
    ASSERT_EQ(beneath.open("app/c.txt", O_WRONLY | O_CREAT | O_EXCL, 0600, file), 0);
    // The second path is resolved beneath the other root, so "c.txt" lands directly in base/other.
    EXPECT_EQ(beneath.rename("app/c.txt", other, "c.txt", true), 0);
    EXPECT_TRUE(fs::exists(base / "other" / "c.txt"));
    BeneathRoot notAFolder;
    EXPECT_EQ(BeneathRoot::open(base / "other" / "c.txt", notAFolder), ENOTDIR);
}

// The generator's text becomes the suffix of the test name, so it must be unique per parameter and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Resolvers, BeneathRootResolution, testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "ElementWalk" : "Openat2"); });

}  // namespace
