#include "bmcore/config/StandardFolders.h"

#include "support/TestSupport.h"
#include "support/TreeSnapshot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using testing::HasSubstr;

namespace bw::bm {
namespace {

TEST(StandardFolders, EachFolderLiesWhereTheUsersFoldersPlaceIt) {
    const fs::path root = bw::test::sandbox();
    const struct {
        const char* name;
        std::function<fs::path()> fn;
        fs::path expected;
    } cases[] = {
        {"programDataFolder", programDataFolder, root / "sys/var/lib"},
        {"localAppDataFolder", localAppDataFolder, root / "home/.local/share"},
        {"defaultCompanyFolder", defaultCompanyFolder, root / "home/.local/state/Brindle Works"},
        {"defaultBaseFolder", defaultBaseFolder, root / "home/.local/state/Brindle Works/Brindle Manager"},
        {"localCompanyFolder", localCompanyFolder, root / "home/.local/share/Brindle Works"},
        {"localAppFolder", localAppFolder, root / "home/.local/share/Brindle Works/Brindle Manager"},
        {"cefCacheFolder", cefCacheFolder, root / "home/.local/share/Temp/Brindle Works/cache"},
        {"defaultLogGroupFolder", defaultLogGroupFolder, root / "home/Brindle Manager"},
        {"configurationOverridePath", configurationOverridePath, root / "home/com.bw.bmconfig"},
        {"defaultDeploymentFolder", defaultDeploymentFolder,
         root / "sys/var/lib/Brindle Works/Brindle Manager/deployment"},
    };
    const auto before = bw::test::snapshot(root);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.fn(), c.expected);
    }
    EXPECT_EQ(bw::test::snapshot(root), before) << "computing a folder creates nothing";
    EXPECT_EQ(companyFolderName(), "Brindle Works");
    EXPECT_EQ(&companyFolderName(), &companyFolderName());
    EXPECT_EQ(productFolderName(), "Brindle Manager");
}

TEST(StandardFolders, PerUserFoldersFollowTheUsersHome) {
    // Another user is another HOME with its own XDG folders; only the service's folder is shared.
    const fs::path other = bw::test::makeTempDir("otheruser");
    ::unsetenv("XDG_STATE_HOME");
    ::unsetenv("XDG_DATA_HOME");
    ::setenv("HOME", other.c_str(), 1);
    EXPECT_EQ(defaultBaseFolder(), other / ".local/state/Brindle Works/Brindle Manager");
    EXPECT_EQ(localAppFolder(), other / ".local/share/Brindle Works/Brindle Manager");
    EXPECT_EQ(defaultLogGroupFolder(), other / "Brindle Manager");
    EXPECT_EQ(defaultDeploymentFolder(), bw::test::sandbox() / "sys/var/lib/Brindle Works/Brindle Manager/deployment");
}

mode_t folderModeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

TEST(StandardFolders, PreparePrivateFolderMakesAPrivateFolderAndRefusesALink) {
    const fs::path folder = bw::test::sandbox() / "a/b/private";
    ::umask(022);  // the usual one, which would leave made parents open to reading
    preparePrivateFolder(folder);
    EXPECT_EQ(folderModeOf(folder), 0700u);
    // The missing parents it made (the company and product folders, for the journal) are private too.
    EXPECT_EQ(folderModeOf(bw::test::sandbox() / "a"), 0700u);
    EXPECT_EQ(folderModeOf(bw::test::sandbox() / "a/b"), 0700u);
    preparePrivateFolder(folder);  // an existing private folder is fine
    EXPECT_EQ(folderModeOf(folder), 0700u);

    // A link to a private folder is still not ours: it could be swapped for another at any time.
    const fs::path link = bw::test::sandbox() / "a/link";
    fs::create_directory_symlink(folder, link);
    try {
        preparePrivateFolder(link);
        FAIL() << "a link was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), HasSubstr("is a symbolic link"));
    }
}

}  // namespace
}  // namespace bw::bm
